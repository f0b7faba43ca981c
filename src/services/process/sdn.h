/* The service manager's readiness and watchdog protocol (systemd's sd_notify): a process started
 * by a unit of Type=notify tells the manager when it is ready, how it is doing, that it is still
 * alive, and that it is stopping, with one datagram each to the unix socket NOTIFY_SOCKET names
 * (a path, or an abstract name written with a leading '@').
 *
 *   if (sdn_watchdogUsec() != 0) ... wake at least every sdn_watchdogUsec() / 2 ...
 *   sdn_notify("READY=1");
 *   sdn_notify("WATCHDOG=1");
 *   sdn_notify("STOPPING=1");
 *
 * Without NOTIFY_SOCKET every call does nothing. The environment is read once, at the first
 * call of any of these functions. No library is needed. */
#ifndef SDN_H
#define SDN_H

#include <stdint.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when NOTIFY_SOCKET names a socket this process may notify, else 0. */
UINT32 sdn_enabled(void) SYS_NOEXCEPT;

/* Sends state (lines "NAME=value" separated by newlines) as one datagram. 1 when it was sent,
 * 0 without a socket to send to, 2 when the send failed (the manager then misses it; nothing
 * else changes). Safe from any thread. */
UINT32 sdn_notify(const CHAR *state) SYS_NOEXCEPT;

/* The watchdog period the manager asks of this process in microseconds (WATCHDOG_USEC, when
 * WATCHDOG_PID is absent or names this process), 0 when it asks for none or cannot be told. */
uint64_t sdn_watchdogUsec(void) SYS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* SDN_H */
