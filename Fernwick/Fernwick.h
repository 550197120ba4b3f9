/*
 * libFernwick.so: the usage-trace library's interface for host applications.
 *
 * Plain C. Texts are UTF-16, zero-terminated, as const char16_t* (wchar_t is 32 bits wide
 * here, so a host passes u"" literals); a null pointer counts as the empty text, and a
 * text ends at its first zero unit. Every function returns FERNWICK_OK on success and
 * FERNWICK_FAILED on any failure; nothing else reaches the host.
 *
 * Calling order a host keeps:
 *   1. Load the library (dlopen).
 *   2. WriteHardWardID may be called at any time while the library is loaded, from any
 *      thread.
 *   3. Unload the library (dlclose).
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

#ifdef __cplusplus
}
#endif

#endif /* FERNWICK_H */
