// Files looked at, replaced and removed by path, for code that must know which file stands at
// a path and must never follow a link to another.
//
// Paths are file-system bytes, as in Folders.h. Failures are std::error_code values in the
// generic category, so callers compare them with std::errc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// What stands at a path, as a look that does not follow a link finds it.
enum class FileKind {
    None,          // nothing, or nothing the look could see
    Regular,       // a regular file
    SymbolicLink,  // a symbolic link, never followed
    Other,         // a folder, FIFO, socket or device
};

// One look at a path: what stands there and, for anything that does, which file it is.
struct FileIdentity {
    FileKind kind = FileKind::None;
    // Together they name the file while it exists; a file made later may reuse them.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t linkCount = 0;  // the names the file has in its file system
    std::uint64_t size = 0;       // in bytes

    bool Exists() const { return kind != FileKind::None; }
    bool IsRegularFile() const { return kind == FileKind::Regular; }
    bool IsSymbolicLink() const { return kind == FileKind::SymbolicLink; }
};

// Looks at `path` without following a link; kind None when nothing stands there or the
// look fails.
FileIdentity IdentifyFile(const std::string& path);

// `path` with every link, "." and ".." resolved, as an absolute path; nullopt when that
// fails (a missing part, a loop, a part that cannot be read).
std::optional<std::string> ResolvedPath(const std::string& path);

// Whether this process, with its effective ids, may write the file at `path`, asked without
// opening it; the error a writing open would meet otherwise (EACCES, EPERM, EROFS, ...).
std::error_code CheckWritable(const std::string& path);

// Removes the name `path` (never a folder); a link is removed, not followed.
std::error_code RemoveFile(const std::string& path) noexcept;

// Renames `from` to `to` in one step, replacing whatever file `to` named: no one ever finds
// `to` missing.
std::error_code ReplaceFile(const std::string& from, const std::string& to);

// Whether `ec` says the file system, or the user's share of it, is full (no std::errc value
// names the latter).
bool IsOutOfSpace(const std::error_code& ec);

}  // namespace platform
