// Linux: /proc/self/exe names the executable, with symbolic links resolved; paths use "/".
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::string ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);  // the link may have been cut: grow and ask again
    }
}

std::string RemoveFileSpec(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string AppendPath(const std::string& path, const std::string& more) {
    if (path.empty()) return more;
    const size_t skip = more.find_first_not_of('/');
    const std::string rest = skip == std::string::npos ? std::string() : more.substr(skip);
    if (path.back() == '/') return path + rest;
    return path + '/' + rest;
}

bool PathExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace platform
