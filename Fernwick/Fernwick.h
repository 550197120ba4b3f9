/*
 * libFernwick.so: the usage-trace library's interface for host applications.
 *
 * Plain C. Texts are UTF-16, zero-terminated, as const char16_t* (wchar_t is 32 bits wide
 * here, so a host passes u"" literals); a null pointer counts as the empty text, and a
 * text ends at its first zero unit. Every function returns FERNWICK_OK on success and
 * FERNWICK_FAILED on any failure; nothing else reaches the host.
 *
 * Settings, read once when the library is loaded, from the environment:
 *   FERNWICK_SERVICE_URL  the collecting service, http://host[:port]
 *   FERNWICK_PAYLOAD_KEY  the payload key, 24 bytes of text (a secret shared with the service)
 *   FERNWICK_PAYLOAD_IV   the payload initialisation vector, 8 bytes of text (likewise)
 *
 * Calling order a host keeps:
 *   1. Load the library (dlopen); call nothing before the load has returned.
 *   2. Optionally SetCacheFileName and SetCacheItemMaxCount, before the uploads that are to
 *      use them: a setting takes effect at the next UploadUserTraceInfo.
 *   3. UploadUserTraceInfo once per usage event, from any thread; it does not wait for the
 *      upload, which runs on a thread of its own.
 *   4. Before unloading: TerminateUpLoadTraceLog when running uploads are to be cut short
 *      (an aborted upload that was not delivered stays in the offline cache), then
 *      WaitForUpLoadUserTraceLog after the last UploadUserTraceInfo has returned.
 *   5. Unload the library (dlclose). Should uploads still run then (or the process end
 *      while they do), the unload aborts them and waits for their threads.
 *   WriteHardWardID may be called at any time while the library is loaded, from any thread.
 */
#ifndef FERNWICK_H
#define FERNWICK_H

#include <stdint.h>
#include <uchar.h>

#if defined(__GNUC__)
#define FERNWICK_API __attribute__((visibility("default")))
#else
#define FERNWICK_API
#endif

#define FERNWICK_OK ((uint32_t)0)
#define FERNWICK_FAILED ((uint32_t)0x8000FFFFu)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stores this machine's identifier, a 38-character GUID-shaped text such as
 * "{1A2B3C4D-CDEF-89AB-6745-230100000000}", as a string value of the current user's
 * registry: under the key `keyPath` ("\" separates its components; empty is the root
 * key), as the value `valueName` (empty is the key's default value). Missing keys are
 * created; an existing value is overwritten. A key path or value name that could leave
 * the registry store (an empty component, ".", "..", or "/" in a name) is refused.
 *
 * Here the registry is the file store
 *   <config>/Fernwick/registry/HKEY_CURRENT_USER/<key path>/<value name>
 * with <config> = $XDG_CONFIG_HOME when absolute, else $HOME/.config; the default value
 * is the file "@".
 */
FERNWICK_API uint32_t WriteHardWardID(const char16_t* keyPath, const char16_t* valueName);

/*
 * Records one usage event and starts its upload: the event becomes a JSON record (with
 * this machine's identifier and name added), enciphered into an upload address that a
 * worker thread posts to the collecting service. What the service does not accept is kept
 * in the offline cache and posted again after the next accepted upload. Returns once the
 * worker has been started; FERNWICK_FAILED when the event could not even be prepared (bad
 * settings, an offline cache that cannot be opened), in which case it is dropped.
 */
FERNWICK_API uint32_t UploadUserTraceInfo(const char16_t* loginName, const char16_t* targetProduct,
                                          const char16_t* functionName, const char16_t* functionData,
                                          const char16_t* remarks, const char16_t* pcFurtherInfo,
                                          const char16_t* tags);

/* Returns when every upload started so far has finished. */
FERNWICK_API uint32_t WaitForUpLoadUserTraceLog(void);

/*
 * The offline cache's file name inside its folder (<data>/Quillon/FW, <data> being
 * $XDG_DATA_HOME or ~/.local/share); empty or null means "usertrace.db". A name with a
 * folder part makes later uploads fail.
 */
FERNWICK_API uint32_t SetCacheFileName(const char16_t* fileName);

/*
 * The offline cache's item limit: when an upload opens the cache and finds more entries
 * than this, the whole cache is emptied. 0 or less means no limit (the default).
 */
FERNWICK_API uint32_t SetCacheItemMaxCount(int32_t count);

/* Aborts every running upload and returns at once. */
FERNWICK_API uint32_t TerminateUpLoadTraceLog(void);

#ifdef __cplusplus
}
#endif

/*
 * The functions' pointer types, for a host that loads the library with dlopen and looks
 * the functions up with dlsym, e.g. in C (this form of the assignment is the one ISO C
 * accepts without a warning):
 *   PFN_UploadUserTraceInfo upload;
 *   *(void**)&upload = dlsym(library, "UploadUserTraceInfo");
 */
#ifdef __cplusplus
extern "C" {
#endif
typedef uint32_t (*PFN_WriteHardWardID)(const char16_t* keyPath, const char16_t* valueName);
typedef uint32_t (*PFN_UploadUserTraceInfo)(const char16_t* loginName, const char16_t* targetProduct,
                                            const char16_t* functionName, const char16_t* functionData,
                                            const char16_t* remarks, const char16_t* pcFurtherInfo,
                                            const char16_t* tags);
typedef uint32_t (*PFN_WaitForUpLoadUserTraceLog)(void);
typedef uint32_t (*PFN_SetCacheFileName)(const char16_t* fileName);
typedef uint32_t (*PFN_SetCacheItemMaxCount)(int32_t count);
typedef uint32_t (*PFN_TerminateUpLoadTraceLog)(void);
#ifdef __cplusplus
}
#endif

#endif /* FERNWICK_H */
