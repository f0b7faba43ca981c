// Internal seams of the timer module: the one clock every reading goes through (replaceable by
// tests, e.g. to stand just before the wrap of the 32-bit microsecond count), a reading that
// stores no error (for the allocator, which may take no other lock), and the sleep deadline.
#ifndef TMR_INTERNAL_H
#define TMR_INTERNAL_H

#include <sys/time.h>
#include <time.h>

#include "systypes.h"

// Reads the wall clock into *ts; 0 on success, -1 with errno set on failure.
using TmrClockFn = int (*)(struct timespec *ts);

// Puts `clock` in place of the real-time clock; nullptr puts the real clock back.
void tmriSetClock(TmrClockFn clock);

// The wall clock through the seam, in seconds and microseconds; false (and 0, 0) on failure.
bool tmriReadClock(struct timeval *tv);

// The absolute deadline of tmr_usleep: now + sleepUsec, nanoseconds below one second.
struct timespec tmriSleepDeadline(const struct timeval &now, UINT32 sleepUsec);

#endif  // TMR_INTERNAL_H
