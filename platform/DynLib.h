// Shared libraries loaded by path at run time, and look-up of their exports.
#pragma once

#include <string>

namespace platform {

// Owns one loaded library. Every symbol resolves at load, so a library whose
// dependencies are missing fails to load rather than failing later at a call. The
// library is unloaded when its owner goes, unless the owner was told to keep it.
class DynLib {
public:
    DynLib() noexcept = default;  // owns nothing
    ~DynLib();
    DynLib(DynLib&& other) noexcept;
    DynLib& operator=(DynLib&& other) noexcept;
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    // Loads the library file at `path`. The path must name the file: an empty path or
    // a bare name (no "/") loads nothing, so no search path can substitute another
    // file. On failure the owner is empty.
    static DynLib Load(const std::string& path);

    bool Loaded() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return Loaded(); }

    // The address of the export `name`, or null when the library has none by that name
    // (or nothing is loaded).
    void* Symbol(const char* name) const noexcept;

    // The export `name` as a function of type `Fn`; the caller vouches for the type.
    template <typename Fn>
    Fn* Function(const char* name) const noexcept {
        return reinterpret_cast<Fn*>(Symbol(name));
    }

    // Unloads the library now; the owner is empty afterwards.
    void Free() noexcept;

    // Gives up ownership without unloading: the library stays loaded until the process
    // ends.
    void KeepLoaded() noexcept { handle_ = nullptr; }

private:
    explicit DynLib(void* handle) noexcept : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace platform
