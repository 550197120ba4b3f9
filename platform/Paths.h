// Where the running program lies, and the path handling built on "/" as separator.
// Paths are byte strings of any length; nothing here truncates one.
#pragma once

#include <string>

namespace platform {

// The full path of the process's executable (the host, never a library it loaded), with
// "/" as separator and no length limit; empty when the system does not tell.
std::string ExecutablePath();

// The path without its last component and the separator before it: "/a/b/c" gives
// "/a/b", "/a/b/" gives "/a/b". The root stays the root ("/c" and "/" give "/"); a
// bare name gives the empty text.
std::string RemoveFileSpec(const std::string& path);

// `more` appended to `path` with exactly one separator between them; an empty `path`
// gives `more` unchanged.
std::string AppendPath(const std::string& path, const std::string& more);

// Whether something (a file or a folder) exists at `path`.
bool PathExists(const std::string& path);

}  // namespace platform
