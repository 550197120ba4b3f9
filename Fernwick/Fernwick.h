/*
 * libFernwick.so: the usage-trace library's interface for host applications.
 *
 * Plain C. Texts are UTF-16, zero-terminated, as const char16_t* (wchar_t is 32 bits wide
 * here, so a host passes u"" literals); a null pointer counts as the empty text, and a
 * text ends at its first zero unit. Every function returns FERNWICK_OK on success and
 * FERNWICK_FAILED on any failure, with no reason given and nothing logged; the failures
 * each function can have are listed with it.
 *
 * Settings, read once when the library is loaded, from the environment:
 *   FERNWICK_SERVICE_URL  the collecting service, http://host[:port]
 *   FERNWICK_PAYLOAD_KEY  the payload key, 24 bytes of text (a secret shared with the service)
 *   FERNWICK_PAYLOAD_IV   the payload initialisation vector, 8 bytes of text (likewise)
 * A host linked directly against the library has it loaded before main() runs: setting
 * them with setenv() in main() is too late, and UploadUserTraceInfo then returns
 * FERNWICK_FAILED. Set them before the process starts, or load the library with dlopen()
 * after setting them. The other functions do not use the settings.
 *
 * Calling order a host keeps:
 *   1. Load the library (dlopen); call nothing before the load has returned.
 *   2. Optionally SetCacheFileName and SetCacheItemMaxCount, before the uploads that are to
 *      use them: a setting takes effect at the next UploadUserTraceInfo.
 *   3. UploadUserTraceInfo once per usage event, from any thread; it does not wait for the
 *      upload, which runs on a thread of its own.
 *   4. Before unloading: TerminateUpLoadTraceLog when running uploads are to be cut short,
 *      then WaitForUpLoadUserTraceLog after the last UploadUserTraceInfo has returned.
 *   5. Unload the library (dlclose). Should uploads still run then, the unload aborts them
 *      and waits for their threads.
 *   The end of the process (a return from main(), exit()) is an unload too, and the same
 *   rules hold for it. When the library is unloaded or the process ends, no call of this
 *   library may be in progress in another thread: a host ends or joins the threads that
 *   call it first. (exit() while other threads are inside these functions can crash in the
 *   cipher or hang in the allocator.)
 *   WriteHardWardID may be called at any time while the library is loaded, from any thread.
 *   A host whose memory may run short (e.g. under an address-space limit) makes its first
 *   call of this library on each of its threads while memory is still at hand: that call
 *   sets up what the C++ run time needs on the thread, and the C library ends the process
 *   when it cannot (this concerns hosts that load the library with dlopen and have no C++
 *   run time of their own, such as C hosts). Later shortages fail calls instead.
 *
 * What becomes of an aborted upload:
 *   - TerminateUpLoadTraceLog: an upload whose post is under way and not delivered is kept
 *     in the offline cache; one whose worker thread had not begun yet is dropped: neither
 *     posted nor stored.
 *   - The unload, or the process end, with uploads still running: every undelivered upload
 *     is kept in the offline cache, begun or not.
 *
 * Processes made by fork():
 *   - A child forked while no worker thread of the library was at work and no call of this
 *     library was under way in another thread uses the library as any process does, with
 *     uploads of its own. A worker thread is at work from the start of its upload until it
 *     has ended its work: it has delivered or cached its upload and let go of the library's
 *     locks and memory; no WaitForUpLoadUserTraceLog is needed for that (e.g. a child forked
 *     after WaitForUpLoadUserTraceLog has returned, or after the last upload was delivered
 *     and its thread ended).
 *   - In a child forked while a worker thread was at work or another thread was inside one
 *     of these functions, UploadUserTraceInfo returns FERNWICK_FAILED at once, and
 *     TerminateUpLoadTraceLog and WaitForUpLoadUserTraceLog return FERNWICK_OK at once: the
 *     parent's uploads are never aborted or awaited there. The child may end with exit(),
 *     which leaves the parent's uploads and locks alone. POSIX allows such a child only
 *     async-signal-safe calls until it calls exec(), and the other functions of this
 *     library are not such calls.
 *   A child that calls exec() at once (or posix_spawn) is not concerned.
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
 * created; an existing value is overwritten. Names are matched ignoring ASCII case, also
 * between threads and processes writing at the same time: a key or value exists once,
 * whatever the spelling.
 *
 * Here the registry is the file store
 *   <config>/Fernwick/registry/HKEY_CURRENT_USER/<key path>/<value name>
 * with <config> = $XDG_CONFIG_HOME when absolute, else $HOME/.config; writers take turns
 * by the lock file <config>/Fernwick/registry/.lock. The default value is the file "@";
 * a key or value name that begins with "@" is stored with one more "@" in front ("@x" in
 * the file "@@x"), so no two names share a file.
 *
 * Fails, writing nothing, for names that cannot be stored: an empty key path component
 * (a leading, trailing or doubled "\"), a component or value name that is "." or "..",
 * holds "/", or is longer than 255 bytes in UTF-8 (the added "@" included). Fails also
 * when the store cannot be written, and when a subkey and a value of one key would have
 * the same name (ignoring ASCII case): the one written second fails.
 */
FERNWICK_API uint32_t WriteHardWardID(const char16_t* keyPath, const char16_t* valueName);

/*
 * Records one usage event and starts its upload: the event becomes a JSON record (with
 * this machine's identifier and name added), enciphered into an upload address that a
 * worker thread posts to the collecting service. What the service does not accept is kept
 * in the offline cache and posted again after the next accepted upload. Returns once the
 * worker has been started.
 *
 * Returns FERNWICK_FAILED, and the event is dropped (neither posted nor stored), when:
 *   - FERNWICK_SERVICE_URL is missing or not http://host[:port] (no path, no "/" at its
 *     end, no "?");
 *   - FERNWICK_PAYLOAD_KEY is not exactly 24 bytes, or FERNWICK_PAYLOAD_IV not exactly 8
 *     (a missing one counts as empty);
 *   - a folder from the data folder (or the executable's folder) down to the cache folder
 *     is owned by neither the user nor root, or others than the user and the user's own
 *     group can write it;
 *   - the offline cache cannot be opened: its folder cannot be made or written; something
 *     other than a file or a symbolic link stands at its path (a link is replaced by a
 *     fresh cache, never followed); a folder that is not empty stands at its journal's
 *     path (<cache file>-journal); this process cannot write the cache file (a read-only
 *     mount, a file it may read but not write); or SetCacheFileName set a name that is not
 *     a bare file name, that names another cache's files (it ends in "-journal", "-wal",
 *     "-shm", ".lock" or "-fresh"), or that is longer than 241 bytes as written to disk
 *     (in the code page);
 *   - another program holds the cache file locked for longer than the busy time-out (5 s):
 *     the call fails after waiting that long, once;
 *   - a descriptor cannot be had for the worker's lock files (the process is at its limit
 *     of open files);
 *   - no thread can be had for the upload, or memory is exhausted (also when the upload's
 *     thread finds no memory for what the C++ run time needs on it);
 *   - the process is a child forked while the library was busy (see above).
 */
FERNWICK_API uint32_t UploadUserTraceInfo(const char16_t* loginName, const char16_t* targetProduct,
                                          const char16_t* functionName, const char16_t* functionData,
                                          const char16_t* remarks, const char16_t* pcFurtherInfo,
                                          const char16_t* tags);

/*
 * Returns when every upload started so far has finished; a TerminateUpLoadTraceLog from
 * another thread cuts the wait short (it returns as soon as the aborted uploads end). Fails
 * only when the worker pool cannot be made (memory is exhausted). Before any upload it
 * returns at once and makes nothing.
 */
FERNWICK_API uint32_t WaitForUpLoadUserTraceLog(void);

/*
 * The offline cache's file name inside its folder (<data>/Quillon/FW, <data> being
 * $XDG_DATA_HOME or ~/.local/share); empty or null means "usertrace.db". A name with a
 * folder part, one that names another cache's files, or one longer than 241 bytes as
 * written to disk (after the conversion to the code page) makes later uploads fail.
 */
FERNWICK_API uint32_t SetCacheFileName(const char16_t* fileName);

/*
 * The offline cache's item limit: when an upload opens the cache and finds more entries
 * than this, the whole cache is emptied. 0 or less means no limit (the default).
 */
FERNWICK_API uint32_t SetCacheItemMaxCount(int32_t count);

/*
 * Aborts every running upload and returns at once, also while another thread is in
 * WaitForUpLoadUserTraceLog (see above for what becomes of them). Fails only when the
 * worker pool cannot be made (memory is exhausted).
 */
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
