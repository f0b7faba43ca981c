// The wall clock of the services, replaceable by tests.
#include "clock.hpp"

#include <atomic>

namespace {

int realClock(struct timespec *ts) {
    return clock_gettime(CLOCK_REALTIME, ts);
}

// Atomic so that a test's wallClockSet and any reading thread's load need no lock; it starts on
// the real clock.
constinit std::atomic<WallClockFn> clockSource{realClock};

}  // namespace

void wallClockSet(WallClockFn clock) {
    clockSource.store(clock != nullptr ? clock : realClock);
}

bool wallClockRead(struct timeval *tv) {
    struct timespec ts {};
    if (clockSource.load()(&ts) != 0) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return false;
    }
    tv->tv_sec = ts.tv_sec;
    // Nanoseconds are cut, not rounded, to microseconds: 999999999 ns gives 999999 us, never a
    // full second.
    tv->tv_usec = ts.tv_nsec / 1000;
    return true;
}
