// The registry: string values under the current user's root key.
//
// Here the registry is a per-user file store:
//   <config>/Fernwick/registry/HKEY_CURRENT_USER/<key path>/<value name>
// with <config> = $XDG_CONFIG_HOME when it is absolute, else $HOME/.config. Each key is a
// folder, each value a file holding exactly the bytes the value's data consists of. Names
// are matched ASCII-case-insensitively, as the registry does, and whatever the spelling of
// concurrent writers, a key or value exists once: writes take the store's lock file
// <config>/Fernwick/registry/.lock. The default value (empty name) is the file "@"; a name
// that begins with "@" is stored with one more "@" in front.
#pragma once

#include <string_view>

namespace platform {

enum class RegistryRoot { CurrentUser };

// Stores `text` plus its terminating zero byte as the string value `valueName` of the key
// `keyPath` under `root`, creating the key and any missing keys on its path; an existing
// value is replaced atomically. Both names are in the ANSI code page; "\" separates the
// key path's components. An empty key path is the root key, an empty value name the key's
// default value.
//
// A name that could leave the store (an empty component from a leading, trailing or doubled
// "\", "." or "..", a "/" or a zero byte in a name) is refused with EINVAL, and one whose
// entry name would be longer than 255 bytes in UTF-8 (the added "@" included) with
// ENAMETOOLONG, both before anything is written. Every failure throws std::system_error
// carrying the system's error code.
void SetRegistryString(RegistryRoot root, std::string_view keyPath, std::string_view valueName,
                       std::string_view text);

}  // namespace platform
