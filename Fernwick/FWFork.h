// The library in a host that forks.
//
// A child made by fork has one thread, the one that called fork. Whatever another thread of
// the parent held at that instant stays held in the child for ever, and whatever it was in
// the middle of changing stays half changed. Two measures keep the library's child from
// blocking on that:
//
// - The mutexes the library holds only for short steps (the singletons', the settings', the
//   code page's and the cache settings') are taken by the forking thread just before the
//   fork and given back just after it, in the parent and in the child. A child finds each of
//   them free, guarding a consistent value. Locks held for long (the pool lock through a
//   whole wait, a worker's cache transaction) are never taken: a fork would wait that long.
// - The handlers note whether, at the fork, a library thread existed or an export call was
//   under way on another thread. Such a child inherited state (the library's SQLite, OpenSSL
//   and iconv state) that a thread which does not exist there may hold: it uploads nothing
//   and never touches that state (InheritedBusyState). Any other child uploads as any process
//   does, with singletons of its own.
//
// In every child, the singletons made by the parent (the usage record, the worker pool and
// with it the parent's workers) are set aside untouched and never released, and the cache
// lock made by the parent is let go without being unlocked: the child never waits for, aborts
// or unlocks anything of its parent's.
#pragma once

#include <cstddef>

namespace fw {

// Registers the handlers with pthread_atfork; once per loaded copy of the library (later
// calls do nothing). The run time drops them when the library is unloaded.
void InstallForkHandlers();

// True in a process made by fork, directly or through several generations, while a library
// thread existed or an export call was under way in its parent.
bool InheritedBusyState();

// One export call, from its entry to its return.
class ExportCall {
public:
    ExportCall() noexcept;
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
};

// How many threads of the library may still exist, counted by the export that last made or
// joined one, before that export returns.
void NoteLibraryThreads(std::size_t count) noexcept;

}  // namespace fw
