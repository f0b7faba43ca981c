/* System monitor: an optional thread that logs, once per period, the state of the handles that
 * modules register with it: an inter-thread queue (its figures from itc_stat), a pooled memory
 * set (mmgr_stat), or a function that returns a status text.
 *
 *   smon_init();                                              // sys_init does this for "-smon"
 *   smon_regHandle(SMON_HANDLE_TYPE_ITC, &queue, "relay queue", 5000);
 *   smon_regFunc(myStatusText, "relay counters", 60000);      // SMON_HANDLE_TYPE_FUNC
 *
 * Each period gives one log record (source "smon", file and display level 2):
 *   "relay queue"[ stat:OPENED, mode = PTR_COPY, length = 20, width = 8, highMark = 0, ... ]
 * Registrations may come from any thread, before or after smon_init; they are kept for the life
 * of the process (SMON_MAX_HANDLES at most). Operations return SMON_OK (1) or SMON_ERROR (2). */
#ifndef SMON_H
#define SMON_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMON_OK 1u
#define SMON_ERROR 2u

#define SMON_MAX_HANDLES 150
#define SMON_DESC_LEN 50  /* description buffer; at most 49 characters are kept */
#define SMON_MSG_LEN 2048 /* status text buffer of one record */
#define SMON_THREAD_NAME "smoni_monThread"

typedef enum {
    SMON_HANDLE_TYPE_INVALID = 0,
    SMON_HANDLE_TYPE_ITC = 1,  /* handle: an ITC_QUE_HANDLE_t * */
    SMON_HANDLE_TYPE_MMGR = 2, /* handle: an MMGR_HANDLE_t * */
    SMON_HANDLE_TYPE_FUNC = 3  /* handle: an SMON_FUNC_t, cast to void * */
} SMON_HANDLE_TYPE_t;

/* A status function: called on the monitor thread once per period; the text it returns is
 * copied (cut to SMON_MSG_LEN - 1 characters) before the next call. NULL logs an empty text. */
typedef CHAR *(*SMON_FUNC_t)(void);

typedef struct {
    BOOL init;          /* 1 once the monitor thread runs */
    UINT32 handleCount; /* registrations kept */
    UINT32 records;     /* status records logged */
} SMON_STAT_t;

/* Starts the thread SMON_THREAD_NAME. SMON_ERROR (and "sys_setupThreads failed" logged) when it
 * does not start; a second call after success changes nothing and returns SMON_OK. */
UINT32 smon_init(void) SYS_NOEXCEPT;

/* Registers a handle of the given type (an SMON_HANDLE_TYPE_t; any other value is refused) with its
 * description (cut to 49 characters) and period in milliseconds; its first record comes one period
 * after registration. SMON_ERROR when SMON_MAX_HANDLES are registered or its timer cannot be made.
 * The handle (a queue or pool set) must stay valid for the life of the process. */
UINT32 smon_regHandle(UINT32 type, void *handle, const CHAR *desc, UINT32 timeout) SYS_NOEXCEPT;

/* smon_regHandle for a status function, without casting it to a data pointer. */
UINT32 smon_regFunc(SMON_FUNC_t func, const CHAR *desc, UINT32 timeout) SYS_NOEXCEPT;

/* Copies the module's status. SMON_ERROR for a NULL stat. */
UINT32 smon_stat(SMON_STAT_t *stat) SYS_NOEXCEPT;

/* SMON_OK; the module's last code (when lastRetCode is not null) and its last error line. */
UINT32 smon_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the system monitor module. */
extern const CHAR smon_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* SMON_H */
