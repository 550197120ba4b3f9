// POSIX: statvfs for the volume, gethostname for the computer name, getenv for the
// environment. Must work on any Linux file system, including those whose f_fsid is 0.
#include "platform/SystemInfo.h"

#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

std::uint32_t SystemVolumeSerial() {
    struct statvfs info;
    if (statvfs("/", &info) != 0) return 0;
    return static_cast<std::uint32_t>(info.f_fsid & 0xFFFFFFFFu);
}

std::string ComputerName() {
    // Larger than any host name Linux allows (HOST_NAME_MAX is 64); the last byte stays
    // zero, so a name cut short by the buffer is still terminated.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return std::string(name, strnlen(name, sizeof name));
}

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace platform
