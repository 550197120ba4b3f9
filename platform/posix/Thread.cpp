// POSIX threads (Linux, glibc): a parked thread waits on a condition variable for its
// start or its cancellation.
#include "platform/Thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

#include "platform/posix/PosixError.h"

namespace platform {

struct Thread::Impl {
    // Preparing until the new thread has its per-thread storage (Parked) or found no memory
    // for it (Unprepared, and it ends).
    enum class State { Preparing, Unprepared, Parked, Started, Cancelled };

    std::function<void()> body;
    std::mutex lock;  // a leaf: Fernwick/FWLocks.h (#12)
    std::condition_variable changed;
    State state = State::Preparing;  // guarded by lock
    pthread_t handle{};
    bool joined = false;  // only the owner's thread touches it

    void Become(State next) {
        std::lock_guard guard(lock);
        state = next;
        changed.notify_all();
    }

    static void* Run(void* self) {
        auto& impl = *static_cast<Impl*>(self);
        // A new thread's first allocation may fail where later ones would not (the C library
        // gives it a memory arena of its own at that moment), and the per-thread storage
        // below cannot fail without ending the process. So memory is asked for here first,
        // where a failure can be told: the creator then fails. Freed at once, the block
        // stays with this thread's arena, and the storage is made from it.
        void* probe = std::malloc(kStorageProbe);
        if (probe == nullptr) {
            impl.Become(State::Unprepared);
            return nullptr;
        }
        std::free(probe);
        PrepareThreadStorage();
        {
            std::unique_lock guard(impl.lock);
            impl.state = State::Parked;
            impl.changed.notify_all();
            impl.changed.wait(guard, [&] { return impl.state != State::Parked; });
            if (impl.state == State::Cancelled) return nullptr;
        }
        try {
            impl.body();
        } catch (...) {
        }
        return nullptr;
    }

    // More than the run time's per-thread storage and the C library's bookkeeping for it.
    static constexpr std::size_t kStorageProbe = 16 * 1024;
};

Thread::Thread(std::function<void()> body, std::size_t stackSize) : impl_(std::make_unique<Impl>()) {
    impl_->body = std::move(body);
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) posix::ThrowOsError(error, "pthread_attr_init");
    error = pthread_attr_setstacksize(&attributes, stackSize);
    if (error == 0) error = pthread_create(&impl_->handle, &attributes, &Impl::Run, impl_.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) posix::ThrowOsError(error, "pthread_create");
    std::unique_lock guard(impl_->lock);
    impl_->changed.wait(guard, [&] { return impl_->state != Impl::State::Preparing; });
    if (impl_->state == Impl::State::Unprepared) {
        guard.unlock();
        pthread_join(impl_->handle, nullptr);
        impl_->joined = true;
        throw std::bad_alloc();
    }
}

Thread::~Thread() { Join(); }

void Thread::Start() {
    // Notified under the lock: once the lock is given back, the started thread may run to
    // its end and its owner may join and destroy it on another thread before this call
    // returns, so nothing of it may be touched after that.
    std::lock_guard guard(impl_->lock);
    if (impl_->state != Impl::State::Parked) throw std::logic_error("thread started twice");
    impl_->state = Impl::State::Started;
    impl_->changed.notify_one();
}

void Thread::Join() {
    if (impl_->joined) return;
    {
        // A thread never started would wait for ever; it ends without its body instead.
        std::lock_guard guard(impl_->lock);
        if (impl_->state == Impl::State::Parked) impl_->state = Impl::State::Cancelled;
    }
    impl_->changed.notify_one();
    pthread_join(impl_->handle, nullptr);
    impl_->joined = true;
}

void PrepareThreadStorage() noexcept {
    // The exception globals live in the run time's thread-local storage: asking for them
    // allocates that storage for this thread, all of it at once. The run time declares the
    // call free of effects, so its result is kept where the compiler cannot drop it.
    abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
    (void)globals;
}

}  // namespace platform
