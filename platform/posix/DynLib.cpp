// POSIX implementation of run-time library loading, on dlopen. Must work on any system
// with <dlfcn.h>.
#include "platform/DynLib.h"

#include <dlfcn.h>
#include <utility>

namespace platform {

DynLib::~DynLib() { Free(); }

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
    if (this != &other) {
        Free();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynLib DynLib::Load(const std::string& path) {
    // dlopen treats a name without "/" as something to search for, and an empty name as
    // the main program: neither is the file the caller named.
    if (path.find('/') == std::string::npos) return DynLib();
    return DynLib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void* DynLib::Symbol(const char* name) const noexcept {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return dlsym(handle_, name);
}

void DynLib::Free() noexcept {
    // Ignore the result: there is nothing a caller could do about a failed unload.
    if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace platform
