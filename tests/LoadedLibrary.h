// The built libFernwick.so, loaded the way a host loads it. Tests that use it are given
// its path by the build (FW_FERNWICK_LIBRARY).
#pragma once

#include <dlfcn.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace fwtest {

#ifdef FW_FERNWICK_LIBRARY
inline constexpr const char* kFernwickLibrary = FW_FERNWICK_LIBRARY;
#endif

// One dlopen handle, closed when the owner ends (or earlier with Close).
class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    ~LoadedLibrary() { Close(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // The exported function `name`, with the type of its declaration, e.g.
    // Function<decltype(WriteHardWardID)>("WriteHardWardID").
    template <typename F>
    F* Function(const char* name) const {
        void* address = dlsym(handle_, name);
        if (address == nullptr) throw std::runtime_error(std::string("dlsym: ") + name);
        return reinterpret_cast<F*>(address);
    }

    // dlclose's result; 0 also when already closed.
    int Close() {
        return handle_ != nullptr ? dlclose(std::exchange(handle_, nullptr)) : 0;
    }

    // True when `path` is loaded in this process, by anyone.
    static bool IsLoaded(const std::string& path) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return false;
        dlclose(handle);  // RTLD_NOLOAD still counted a reference
        return true;
    }

private:
    void* handle_;
};

}  // namespace fwtest
