// A library-wide value that the run time never destroys.
//
// Worker threads may still be running while a process ends and the run time destroys
// static objects, in an order between translation units that nobody chooses. Values those
// threads use are therefore kept in a NoDestroy and released explicitly by the library's
// unload, after it has joined every worker thread.
#pragma once

#include <new>
#include <utility>

namespace platform {

template <typename T>
class NoDestroy {
public:
    constexpr NoDestroy() : value_() {}
    ~NoDestroy() {}  // deliberately leaves value_ alone
    NoDestroy(const NoDestroy&) = delete;
    NoDestroy& operator=(const NoDestroy&) = delete;

    T& operator*() { return value_; }
    T* operator->() { return &value_; }

private:
    union {
        T value_;
    };
};

}  // namespace platform
