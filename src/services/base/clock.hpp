// The wall clock every reading of the services goes through: the timers (tmr_gettimeofday) and
// the memory trace's record lines read it here. Tests put a clock of their own in its place, for
// example one that stands just before the wrap of the 32-bit microsecond count.
#ifndef CLOCK_HPP
#define CLOCK_HPP

#include <sys/time.h>
#include <time.h>

// Reads the wall clock into *ts; 0 on success, -1 with errno set on failure.
using WallClockFn = int (*)(struct timespec *ts);

// Puts `clock` in place of the real-time clock; nullptr puts the real clock back.
void wallClockSet(WallClockFn clock);

// The wall clock in seconds and microseconds; false (and 0, 0, errno set) on failure. Takes no
// lock and stores no error, so the allocator may call it under its own lock.
bool wallClockRead(struct timeval *tv);

#endif  // CLOCK_HPP
