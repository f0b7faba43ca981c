// Internal seams of the queue module: the deadline arithmetic that every timed wait shares.
#ifndef ITC_INTERNAL_H
#define ITC_INTERNAL_H

#include <time.h>

#include "systypes.h"

// now + ms, whole seconds carried out of the nanoseconds (tv_nsec stays below one second).
struct timespec itci_deadline(const struct timespec &now, UINT32 ms);

// The clock every wait of the queue module measures against (steady, so that a step of the
// wall clock neither shortens nor stretches a wait).
constexpr clockid_t kItcClock = CLOCK_MONOTONIC;

#endif  // ITC_INTERNAL_H
