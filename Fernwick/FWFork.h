// The library in a host that forks.
//
// A child made by fork has one thread, the one that called fork. Whatever another thread of
// the parent held at that instant stays held in the child for ever, and whatever it was in
// the middle of changing stays half changed. Two measures keep the library's child from
// blocking on that:
//
// - The mutexes the library holds only for short steps (the singletons', the settings', the
//   code page's, and the cache accessor's class settings and memos) are taken by the forking
//   thread just before the fork and given back just after it, in the parent and in the
//   child. A child finds each of them free, guarding a consistent value. Locks held for long
//   (the pool lock through a whole wait, the cache lock through a save, a replay's reading
//   or deletion, or a damaged file's replacement) are never taken: a fork would wait that
//   long. Fernwick/FWLocks.h lists which are which, and their order.
// - The handlers note whether, at the fork, a library thread was still at work or an export
//   call was under way on another thread. Such a child inherited state (the library's SQLite,
//   OpenSSL and iconv state) that a thread which does not exist there may hold: it uploads
//   nothing and never touches that state (InheritedBusyState). Any other child uploads as any
//   process does, with singletons of its own. A library thread is at work from before it is
//   made until its last step with the library's locks and memory (LibraryThreadMark): one
//   that has ended its work counts no more, joined or not.
//
// In every child, the singletons made by the parent (the usage record, the worker pool and
// with it the parent's workers) are set aside untouched and never released, and the cache
// lock made by the parent is let go without being unlocked: the child never waits for, aborts
// or unlocks anything of its parent's.
#pragma once

#include <atomic>
#include <cstddef>

namespace fw {

// Registers the handlers with the system (platform/Fork.h); once per loaded copy of the
// library (later calls do nothing). The system drops them when the library is unloaded.
void InstallForkHandlers();

// True in a process made by fork, directly or through several generations, while a library
// thread was at work or an export call was under way in its parent.
bool InheritedBusyState();

// One export call, from its entry to its return. Its entry first prepares the calling thread's
// per-thread storage, before the export allocates anything (platform/Thread.h). It is each
// export's first statement (Fernwick/FWLocks.h says why).
class ExportCall {
public:
    ExportCall() noexcept;
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
};

// One thread of the library at work: counted from the mark's making, before the thread is
// made, until Done(), which the thread calls as its last step with the library; or, for a
// thread that never ran its body, until the mark goes after the thread was joined.
class LibraryThreadMark {
public:
    LibraryThreadMark() noexcept;
    ~LibraryThreadMark();
    LibraryThreadMark(const LibraryThreadMark&) = delete;
    LibraryThreadMark& operator=(const LibraryThreadMark&) = delete;
    // Once; later calls, and the mark's end after it, change nothing.
    void Done() noexcept;

private:
    std::atomic<bool> counted_{true};
};

// The library threads at work now, as a fork would count them (for tests).
std::size_t LibraryThreadsAtWork() noexcept;

}  // namespace fw
