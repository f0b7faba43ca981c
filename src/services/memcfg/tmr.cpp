// Timers: the framework's wall clock and polled one-shot deadline timers.
#include "tmr.h"

#include <pthread.h>

#include <cerrno>
#include <new>

#include "clock.hpp"
#include "err.hpp"
#include "mem.h"
#include "tmr_internal.h"

// Keeps the deadline twice: tmr_setup writes both fields, tmr_check reads only the 32-bit copy and
// tmr_checkL only the 64-bit one. tmr_create value-initialises the struct, so an unarmed timer has
// deadline 0 in both.
struct TMRi_HANDLE_t {
    UINT64 expireInUSec;    // deadline modulo 2^32 (upper half always 0)
    SINT64 expireInUSecL;   // the same deadline on 64 bits
    pthread_mutex_t mutex;  // used by tmr_usleep only
    pthread_cond_t cond;    // nothing signals it; tmr_usleep waits on it until its deadline
};

namespace {

constexpr UINT32 kTmrOk = 1;
constexpr UINT32 kTmrFail = 2;
constexpr SINT64 kUsecPerSec = 1000000;
constexpr long kNsecPerSec = 1000000000L;

constinit ModuleError TMRi_error{"tmr"};

// Example: 3 s and 250000 us give 3250000 us.
SINT64 toUsec(const struct timeval &tv) {
    return static_cast<SINT64>(tv.tv_sec) * kUsecPerSec + tv.tv_usec;
}

// The wall clock in microseconds; a failed reading counts as time 0.
SINT64 nowUsec() {
    struct timeval tv {};
    tmr_gettimeofday(&tv);
    return toUsec(tv);
}

}  // namespace

// Example: now 10 s 900000 us, sleep 2300000 us gives 12 s, then nsec = (300000 + 900000) * 1000 =
// 1200000000, which carries one second, so 13 s 200000000 ns. The sum stays below 2000000000, so
// the carry is at most one second and fits a 32-bit long.
struct timespec tmri_sleepDeadline(const struct timeval &now, UINT32 sleepUsec) {
    struct timespec deadline {};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(sleepUsec / kUsecPerSec);
    long nsec = (static_cast<long>(sleepUsec % kUsecPerSec) + now.tv_usec) * 1000L;
    deadline.tv_sec += nsec / kNsecPerSec;
    deadline.tv_nsec = nsec % kNsecPerSec;
    return deadline;
}

UINT32 tmr_init(void) SYS_NOEXCEPT {
    return kTmrOk;
}

UINT32 tmr_create(TMR_HANDLE_t **handle) SYS_NOEXCEPT {
    // The block comes from mem_get, so it must go back through tmr_destroy, which ends the object
    // and calls mem_release.
    void *block = mem_get(__LINE__, "tmr", sizeof(TMR_HANDLE_t));
    if (block == nullptr) return TMRi_error.fail(__LINE__, kTmrFail, "could not allocate memory");
    auto *timer = new (block) TMR_HANDLE_t{};
    pthread_mutex_init(&timer->mutex, nullptr);
    pthread_cond_init(&timer->cond, nullptr);
    *handle = timer;
    return kTmrOk;
}

UINT32 tmr_setup(TMR_HANDLE_t *handle, UINT32 timeoutInUSec) SYS_NOEXCEPT {
    // The timeout is at most 2^32 - 1 us and is added on 64 bits.
    SINT64 deadline = nowUsec() + timeoutInUSec;
    handle->expireInUSec = static_cast<UINT32>(deadline);
    handle->expireInUSecL = deadline;
    return kTmrOk;
}

UINT32 tmr_check(TMR_HANDLE_t *handle, SINT32 *timeDiffInUSec) SYS_NOEXCEPT {
    auto now32 = static_cast<UINT32>(nowUsec());
    // The subtraction is modulo 2^32 and is read as signed. Example: deadline 100 after the wrap
    // and now 2^32 - 100 give 200 us left; now 300 gives -200, so the timer has expired. Gaps of
    // 2^31 us or more read with the wrong sign.
    auto left = static_cast<SINT32>(static_cast<UINT32>(handle->expireInUSec) - now32);
    if (timeDiffInUSec != nullptr) *timeDiffInUSec = left;
    // At exactly 0 us left the deadline has not yet passed; the timer expires only once the value
    // is negative.
    return left < 0 ? 1 : 0;
}

UINT32 tmr_checkL(TMR_HANDLE_t *handle, SINT64 *timeDiffInUSec) SYS_NOEXCEPT {
    // An unarmed timer has deadline 0, so left is minus the current time and the timer counts as
    // expired at once.
    SINT64 left = handle->expireInUSecL - nowUsec();
    if (timeDiffInUSec != nullptr) *timeDiffInUSec = left;
    return left < 0 ? 1 : 0;
}

UINT32 tmr_destroy(TMR_HANDLE_t *handle) SYS_NOEXCEPT {
    if (handle == nullptr) return kTmrOk;
    pthread_cond_destroy(&handle->cond);
    pthread_mutex_destroy(&handle->mutex);
    // Ends the object made by the placement new before its block is released.
    handle->~TMRi_HANDLE_t();
    mem_release(__LINE__, "tmr", handle);
    return kTmrOk;
}

UINT32 tmr_usleep(TMR_HANDLE_t *handle, UINT32 sleep_time_usec) SYS_NOEXCEPT {
    pthread_mutex_lock(&handle->mutex);
    struct timeval now {};
    tmr_gettimeofday(&now);
    // The condition has default attributes, so pthread_cond_timedwait measures this absolute
    // deadline on the realtime clock, the same clock read just above.
    const struct timespec deadline = tmri_sleepDeadline(now, sleep_time_usec);
    // Nothing signals the condition; a spurious wake-up waits again so that the caller never
    // returns before its deadline.
    int rc;
    do {
        rc = pthread_cond_timedwait(&handle->cond, &handle->mutex, &deadline);
    } while (rc == 0);
    pthread_mutex_unlock(&handle->mutex);
    return kTmrOk;
}

UINT32 tmr_gettimeofday(struct timeval *tv) SYS_NOEXCEPT {
    // On failure, records the errno text and returns kTmrFail. nowUsec ignores this result.
    if (wallClockRead(tv)) return kTmrOk;
    CHAR buf[kErrnoTextLen];
    TMRi_error.note(__LINE__, "clock_gettime failed %s", errnoText(errno, buf));
    return kTmrFail;
}

UINT32 tmr_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    TMRi_error.handOut(lastRetCode, lastErrorStr);
    return kTmrOk;
}
