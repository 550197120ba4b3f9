// The library's locks in one table: what each guards, the order in which they may be taken,
// and which of them the fork handlers hold. Holds no code; each lock's declaration points here.
//
// A thread that holds a lock takes only locks with a higher number; "leaf" ones take none.
//
//  #  lock                      declared in                    guards; held for
//  1  replay lock               FWUserTraceThread.h            one replay per cache file, across processes;
//     (cross-process)           replayLock_                    a whole replay. Only tried, never waited for.
//  2  pool lock                 FWUserTraceThreadPool.h Lock   the pool's list against registrations and
//                                                              leavers; a whole WaitForAll. An abort never
//                                                              takes it. A worker sets Finished before it
//                                                              takes it, so a wait under it always ends.
//  3  pool list mutex           FWUserTraceThreadPool.h        the list of workers; one read or change, or
//                               listMutex_                     an abort of each listed worker.
//  4  pool owned mutex          FWUserTraceThreadPool.h        the workers owned and not joined yet (leaf).
//                               ownedMutex_
//  5  usage record lock         FWUserTrace.cpp                the one usage record; one event's filling and
//                               gUserTraceMutex                address building (takes 8, 10, 11 inside).
//  6  cache lock                NamedMutex "fernwk" in the     the cache file; one store operation (save,
//     (cross-process)           cache folder, one holder per   load, delete, replacement of a damaged file).
//                               accessor (FWDataOperate.h)     Waited for without a time-out.
//  7  cache range lock          first byte of the same file    shared: opening the file without 6;
//     (cross-process)           (NamedMutex::AcquireRange)     exclusive: a replacement, under 6. An opener
//                                                              gives it back before it waits for 6.
//  8  singleton mutex           FWUserTrace.cpp                the usage record's and the pool's pointers.
//                               gSingletonMutex
//  9  cache state mutexes       FWDataOperate.cpp, FWCache-    the class settings and cache lock holder; the
//     (four; never two held     Path.cpp, FWCacheSetUpMemo     entries awaiting deletion; the resolved
//     at once)                  .cpp                           folder; the files already set up.
// 10  settings mutex            FWSettings.cpp gSettingsMutex  the service address, key and vector.
// 11  code page mutexes         platform/posix/CodePage.cpp    the ANSI code page, then the idle converters.
// 12  platform leaves           Thread.cpp, NameResolver.cpp,  a thread's start; the abandoned name look-ups;
//                               DebugOutput.cpp, Registry.cpp  the debugger output; the registry store
//                                                              (cross-process, one write).
//
// Rules that bind more than one file:
// - An export's first statement is `ExportCall` (FWFork.h): it readies the thread's storage
//   before anything allocates, and counts the call before the export touches any lock or
//   state, so a fork on another thread sees it. InheritedBusyState() is read after it.
// - A library thread is counted (LibraryThreadMark) from before it is made until its last
//   step with the library's locks and memory.
// - The fork handlers (FWFork.cpp) take 8, 9, 10 and 11 in that order before a fork and give
//   them back after it, in parent and child: each is held only for short steps and no holder
//   takes an earlier one. They never take 1-7 or 12: a fork would wait as long as a wait or
//   a replay does. A child forked while a library thread or an export call was at work
//   touches none of the locks (InheritedBusyState); any other child finds them all free.
// - SQLite's own locks on the cache file are taken and given back under 6. No descriptor of
//   the file may be closed meanwhile: POSIX drops all of a process's locks on a file when any
//   of its descriptors on that file is closed.
#pragma once
