// Internal seams of the system monitor for its tests: one pass over the registrations, as the
// monitor thread makes it, and the module put back to its first state.
#ifndef SMON_INTERNAL_H
#define SMON_INTERNAL_H

#include "systypes.h"

// Looks at every registration once and logs those whose period has run out; what the monitor
// thread does between its 10 ms sleeps. Call it from one thread at a time.
void smoni_pass();

// Forgets every registration (releasing their timers) and the records count. Only while the
// monitor thread is not running.
void smoni_reset();

#endif  // SMON_INTERNAL_H
