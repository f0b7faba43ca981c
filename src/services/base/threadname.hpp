// The calling thread's name for what the layers below the thread framework write (the memory
// trace's record lines). The thread framework puts its registry's lookup in place when a
// process starts (sys_init); until then, and in a program without it, every thread is
// "Unknown".
#ifndef THREADNAME_HPP
#define THREADNAME_HPP

#include "systypes.h"

// Gives the calling thread's registered name, or null when it has none. Must be safe in a
// signal handler and take no lock that the allocator may hold.
using ThreadNameFn = CHAR *(*)() noexcept;

// Puts `lookup` in place; nullptr goes back to "Unknown" for every thread.
void threadNameSet(ThreadNameFn lookup) noexcept;

// The calling thread's name; "Unknown" when the lookup gives none. Never null.
const CHAR *threadName() noexcept;

#endif  // THREADNAME_HPP
