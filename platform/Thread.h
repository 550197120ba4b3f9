// A thread that exists from its object's construction but runs its body only after the
// one Start(). Making the thread is the step that can fail, so it fails the construction
// and never a later start. The object owns the thread: it is joined by Join() or, at the
// latest, by the destructor; no thread is ever detached.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class Thread {
public:
    // A thread needs little stack here; many may run at once.
    static constexpr std::size_t kDefaultStackSize = 256 * 1024;

    // Makes the thread, parked until Start(), and returns once it has prepared its
    // per-thread storage (below). Throws std::system_error when the system cannot make it,
    // std::bad_alloc when the thread finds no memory for that storage (it has ended then). The body's exceptions end the body and are dropped: none may
    // leave a thread of a library.
    explicit Thread(std::function<void()> body, std::size_t stackSize = kDefaultStackSize);

    // Joins the thread; one never started ends without running the body. Must not run on
    // the thread itself.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Lets the body run; once per object (a second call throws std::logic_error).
    void Start();

    // Waits until the body has ended (at once when it never started), then releases the
    // thread; later calls return at once. Only the owner calls it, never the thread itself.
    void Join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes the C++ run time's per-thread storage (what a throw needs) exist for the calling
// thread now. For a run time that arrived with a library loaded at run time, the C library
// allocates that storage at the thread's first use of it, and ends the process when it
// cannot: met first at a throw of std::bad_alloc, a memory shortage would end the host.
// Done while memory is still at hand, a later shortage is an exception like any other.
// Every thread of the library does it first thing, and every export on entry.
void PrepareThreadStorage() noexcept;

}  // namespace platform
