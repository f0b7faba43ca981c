// Internal seams of the timer module for its tests: the sleep deadline.
#ifndef TMR_INTERNAL_H
#define TMR_INTERNAL_H

#include <sys/time.h>
#include <time.h>

#include "systypes.h"

// The absolute deadline of tmr_usleep: now + sleepUsec, nanoseconds below one second.
struct timespec tmri_sleepDeadline(const struct timeval &now, UINT32 sleepUsec);

#endif  // TMR_INTERNAL_H
