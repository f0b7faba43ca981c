/* Timers: the framework's wall clock in microseconds and one-shot deadline timers that the caller
 * polls (no callback, no timer thread).
 *
 *   TMR_HANDLE_t *t;
 *   tmr_create(&t);
 *   tmr_setup(t, 2000000);              // deadline in 2 s
 *   while (!tmr_check(t, &left)) ...    // left: microseconds to go, negative once passed
 *   tmr_destroy(t);
 */
#ifndef TMR_H
#define TMR_H

#include <sys/time.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque timer; callers hold a pointer to it. */
typedef struct TMRi_HANDLE_t TMR_HANDLE_t;

/* All operations return 1 on success and 2 on failure, except tmr_check and tmr_checkL. */
UINT32 tmr_init(void) SYS_NOEXCEPT;

/* A new, unarmed timer (from mem_get) in *handle; 2 when memory is short. */
UINT32 tmr_create(TMR_HANDLE_t **handle) SYS_NOEXCEPT;

/* Arms the deadline at now + timeoutInUSec. */
UINT32 tmr_setup(TMR_HANDLE_t *handle, UINT32 timeoutInUSec) SYS_NOEXCEPT;

/* 1 once the deadline has passed, else 0; *timeDiffInUSec (when not null) gets the time left,
 * negative once passed. tmr_check works on the microsecond count modulo 2^32 and is right across
 * its wrap for time-outs below 2^31 us; tmr_checkL works on the full 64-bit count. A timer that
 * was never armed has the deadline 0. */
UINT32 tmr_check(TMR_HANDLE_t *handle, SINT32 *timeDiffInUSec) SYS_NOEXCEPT;
UINT32 tmr_checkL(TMR_HANDLE_t *handle, SINT64 *timeDiffInUSec) SYS_NOEXCEPT;

/* Releases the timer. */
UINT32 tmr_destroy(TMR_HANDLE_t *handle) SYS_NOEXCEPT;

/* Blocks the caller until now + sleep_time_usec on the wall clock. */
UINT32 tmr_usleep(TMR_HANDLE_t *handle, UINT32 sleep_time_usec) SYS_NOEXCEPT;

/* The wall-clock time; 2 (and 0 s, 0 us) when the clock cannot be read. Safe from any thread. */
UINT32 tmr_gettimeofday(struct timeval *tv) SYS_NOEXCEPT;

/* 1; the module's last code (when lastRetCode is not null) and its last-error text. */
UINT32 tmr_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the timer module. */
extern const CHAR tmr_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* TMR_H */
