/* Process start-up and threads: sys_init brings a station process up in a fixed order
 * (versions, command line, configuration database, conduits, logging, timers, signal handling,
 * the optional diagnostic facilities); sys_setupThreads starts a thread list with scheduling
 * attributes from the configuration database and keeps the threads in a registry; the system
 * control messages (ping, shutdown, log status and levels) are answered by sys_msgHandler.
 *
 *   static SYS_THREAD_t threads[] = {
 *       {"vamtdi_exec", vamtdi_exec, NULL, NULL},
 *       {"vamtcm_exec", vamtcm_exec, NULL, NULL},
 *       {SYS_END_LIST_NAME, NULL, NULL, NULL},
 *   };
 *   CLP_INFO_t clp;
 *   if (sys_init("vamtx", __LINE__, argc, argv, &clp, NULL, 1, NULL) != SYS_OK) exit(1);
 *   sys_setupThreads(threads);
 *   sys_joinThreads(threads);
 *
 * Operations return SYS_OK (1) on success and SYS_ERROR (2) on failure unless said otherwise. */
#ifndef SYS_H
#define SYS_H

#include <pthread.h>

#include "clp.h"
#include "ipc.h"
#include "itc.h"
#include "systhread.h"
#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_OK 1u
#define SYS_ERROR 2u

/* Threads the registry holds; a thread beyond them is refused and not started. */
#define SYS_MAX_THREADS 25u
/* Where the per-thread marker files "<folder>/<kernel thread id>.<name>" go. */
#define SYS_MARKER_DIR "/tmp/iboc-proc"

typedef enum {
    SYS_CTRL_REG_SIG_HANDLER = 0,  /* install the module's handler for the signal */
    SYS_CTRL_UNREG_SIG_HANDLER = 1 /* put back the handler in place before sys_init */
} SYS_CTRL_t;

/* Scheduling policies of sys_setSchedule / sys_getSchedule. */
#define SYS_SCHED_TIME_SLICE 0
#define SYS_SCHED_FIFO 1
#define SYS_SCHED_RR 2

/* Called by the shutdown message before it answers. */
typedef void (*SYS_SHUTDOWN_FUNC_t)(void);

typedef struct {
    BOOL init;          /* 1 once sys_init has succeeded */
    UINT32 threadCount; /* threads in the registry */
} SYS_STAT_t;

/* Start-up, in order: ver_init; clp_init and clp_parse; cfg_init with "-config" (default
 * "olmo.cfg"); ipc_init with the process name; open "admxLogRspIn"; log_init with "-log" and
 * "-verbose" when initLogCsu is 1; tmr_init; signal handlers for signals 1..31; the exit hook;
 * the marker folder; the optional facilities the command line asks for; then the threads of
 * `list` when it is not NULL. fileName and lineNum name the caller in every failure line. */
UINT32 sys_init(const CHAR *fileName, UINT32 lineNum, SINT32 argc, CHAR **argv, CLP_INFO_t *clpInfo,
                CLP_USAGE_FUNC_t usageFuncPtr, BOOL initLogCsu, SYS_THREAD_t *list) SYS_NOEXCEPT;

/* Initialises the list's queues, then starts its threads with their scheduling attributes.
 * SYS_ERROR for a NULL list or when the registry is full; failures that leave the process
 * unusable (a queue, attributes, an unknown policy word, thread creation) end it with status 1. */
UINT32 sys_setupThreads(SYS_THREAD_t *list) SYS_NOEXCEPT;

/* Waits for each thread of the list in order; SYS_ERROR when the last join failed. */
UINT32 sys_joinThreads(SYS_THREAD_t *list) SYS_NOEXCEPT;

/* Sends SIGKILL to each thread of the list in turn (which ends the process); SYS_ERROR when the
 * last one failed; SYS_OK for a NULL list. */
UINT32 sys_stopThreads(SYS_THREAD_t *list) SYS_NOEXCEPT;

/* Answers a system control message. oMsg holds a copy of iMsg's header and a body of at least
 * SYSMSG_CTRL_MAX_RSP_LEN bytes; the response is built there. Handled requests leave iMsg's rsp
 * cleared. The shutdown message never returns. Always SYS_OK. */
UINT32 sys_msgHandler(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg,
                      SYS_SHUTDOWN_FUNC_t shutdownFunction) SYS_NOEXCEPT;

/* 0 when iMsg's id is outside SYSMSG_CTRL_FIRST_ID..SYSMSG_CTRL_LAST_ID; otherwise
 * sys_msgHandler and 1. */
UINT32 sys_ctrlMsgHandler(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg,
                          SYS_SHUTDOWN_FUNC_t shutdownFunction) SYS_NOEXCEPT;

/* Installs (SYS_CTRL_REG_SIG_HANDLER) or removes the module's handler for *sigNum (1..31; other
 * numbers and controls: SYS_OK, nothing done). */
UINT32 sys_ctrl(SYS_CTRL_t ctrl, SINT32 *sigNum) SYS_NOEXCEPT;

/* The calling thread's registered name, or "Unknown". Safe in a signal handler. */
CHAR *sys_getThreadName(void) SYS_NOEXCEPT;

/* The handle of the "admxLogRspIn" conduit that sys_init opened. */
IPC_CONDUIT_t *sys_getLogRspIn(void) SYS_NOEXCEPT;

/* Scheduling of the registered thread named threadName (policy SYS_SCHED_*); SYS_OK also when no
 * thread has that name (sys_getSchedule then leaves the outputs untouched). */
UINT32 sys_setSchedule(const CHAR *threadName, SINT32 policy, SINT32 priority) SYS_NOEXCEPT;
UINT32 sys_getSchedule(const CHAR *threadName, SINT32 *policy, SINT32 *priority) SYS_NOEXCEPT;

UINT32 sys_stat(SYS_STAT_t *stat) SYS_NOEXCEPT;

/* SYS_OK; the module's last code (when lastRetCode is not null) and its last error line. */
UINT32 sys_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the start-up module. */
extern const CHAR sys_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* SYS_H */
