// POSIX implementation of the looks at files, their replacement and removal. Must work on any
// POSIX system; faccessat with AT_EACCESS is POSIX.1-2008.
#include "platform/Files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/PosixError.h"

namespace platform {
namespace {

using posix::LastOsError;

// Only regular files and symbolic links are told apart; a folder, device, pipe or socket is Other.
FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    return FileKind::Other;
}

// Lets a unique_ptr release what realpath allocated with malloc.
struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

}  // namespace

FileIdentity IdentifyFile(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link, so a link is identified itself, not its target; any failure
    // gives the value-initialised identity.
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {KindOf(st.st_mode), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> ResolvedPath(const std::string& path) {
    // With a null buffer realpath allocates one of the needed length, so no path is cut at a fixed
    // limit.
    const std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::error_code CheckWritable(const std::string& path) {
    // AT_EACCESS checks with the effective user and group, as opening the file would.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return {};
    return LastOsError();
}

std::error_code RemoveFile(const std::string& path) noexcept {
    if (::unlink(path.c_str()) == 0) return {};
    return LastOsError();
}

std::error_code ReplaceFile(const std::string& from, const std::string& to) {
    // rename replaces an existing target in one step, but fails with EXDEV across file systems.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return LastOsError();
}

// Only generic-category codes count here: a full disk (ENOSPC) or an exhausted quota (EDQUOT).
bool IsOutOfSpace(const std::error_code& ec) {
    return ec.category() == std::generic_category() && (ec.value() == ENOSPC || ec.value() == EDQUOT);
}

}  // namespace platform
