// The library's locks in one table: what each guards, in which order they may be taken, and
// which of them the fork handlers hold. Holds no code; every lock's declaration points here.
//
// Taken in this order (a thread holding one takes only locks further down; "leaf" takes none):
//
//  #  lock                               declared in                      guards; held for
//  1  replay lock (cross-process)        FWUserTraceThread.h replayLock_  one replay per cache file at a time; a whole
//                                                                         replay. Only ever tried, never waited for.
//  2  pool lock                          FWUserTraceThreadPool.h Lock     the list against registrations and leavers; a
//                                                                         whole WaitForAll. Never taken by an abort.
//  3  pool list mutex                    FWUserTraceThreadPool.h          the pool's list of workers; one read or change.
//                                        listMutex_                       An abort holds it while it aborts each worker.
//  4  pool owned mutex                   FWUserTraceThreadPool.h          the workers the pool owns and has not joined;
//                                        ownedMutex_                      one read or change (leaf).
//  5  usage record lock                  FWUserTrace.cpp gUserTraceMutex  the one usage record: one event's filling and
//                                                                         address building. Takes 8-12 inside.
//  6  cache lock (cross-process)         NamedMutex "fernwk" in the       the cache file and its replacement; one store
//                                        cache folder, a holder per       operation (save, load, delete, damage repair).
//                                        accessor (FWDataOperate.h)       Waits without a time-out; takes 7, 9 inside.
//  7  cache range lock (cross-process)   the same file's first byte       shared: an accessor opening the file without
//                                        (NamedMutex::AcquireRange)       the cache lock; exclusive: a replacement, under
//                                                                         6. An opener never waits for 6 while holding 7.
//  8  singleton mutex                    FWUserTrace.cpp gSingletonMutex  the usage record's and the pool's pointers.
//  9  cache settings mutexes             FWDataOperate.cpp                the cache name, count, folder memo, cache lock
//                                                                         holder; then the set-up memo and undeletable
//                                                                         entries (the second of the two).
// 10  settings mutex                     FWSettings.cpp gSettingsMutex    the service address, key and vector (leaf).
// 11  code page mutexes                  platform/posix/CodePage.cpp      the ANSI code page, then the idle converters.
// 12  leaves of the platform layer       Thread.cpp Impl::lock,           a thread's start state; the abandoned name
//                                        NameResolver.cpp AbandonedLookups, look-ups; the debugger output sink; the
//                                        DebugOutput.cpp gSinkMutex,      registry store (cross-process, one write).
//                                        StoreLock
//
// Rules that bind more than one file:
// - Every export's first statement is `ExportCall` (FWFork.h): it readies the thread's
//   storage before anything allocates and counts the call before any lock or state of the
//   library is touched, so a fork on another thread sees the call. InheritedBusyState() is
//   read after it.
// - A worker's thread is counted (LibraryThreadMark) from before it is made until its last
//   step with the library's locks and memory.
// - The fork handlers (FWFork.cpp) take 8, 9, 10 and 11 in that order before a fork and give
//   them back after it in parent and child: each is held only for short steps and no holder
//   takes one that comes earlier. 1-7 and 12 are never taken by them: a fork would wait as
//   long as a wait or a replay. A child forked while a library thread or an export call was
//   at work touches none of them (InheritedBusyState); any other child finds them all free.
// - SQLite's own file locks are taken under 6 and given back before 6 is; a second
//   descriptor on the cache file must never be closed while they are held (POSIX drops every
//   lock of a process on a file when any of its descriptors on it closes).
#pragma once
