// How the POSIX side of the platform layer reports a failed call: a std::system_error or a
// std::error_code in the generic category, so that callers can compare it with std::errc.
// Internal.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace platform::posix {

[[noreturn]] inline void ThrowOsError(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// For the line right after the failed call, before anything else can change errno.
[[noreturn]] inline void ThrowLastOsError(const std::string& what) { ThrowOsError(errno, what); }

// The same failure as a value, for the calls that report rather than throw.
inline std::error_code LastOsError() { return {errno, std::generic_category()}; }

}  // namespace platform::posix
