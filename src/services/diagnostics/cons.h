/* Console key dispatcher: an optional thread that puts the terminal on standard input into
 * single-key mode (no line editing, no echo) and calls the function registered for each key
 * typed, so that a developer at the terminal can trigger a diagnostic action with one keystroke.
 *
 *   static void dumpQueues(void) { ... }
 *   cons_init();                      // sys_init does this for "-console"
 *   cons_regFunc('q', dumpQueues);
 *
 * Keys are character codes 0..127; a registered function runs on the console thread, and further
 * keys wait until it returns. The terminal's settings are put back by cons_close, at process exit
 * and when the process ends on a signal that sys_init's handler takes. When standard input is not
 * a terminal, or reaches its end, the thread ends (registrations are kept; no key comes).
 * Operations return CONS_OK (1) or CONS_ERROR (2). */
#ifndef CONS_H
#define CONS_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONS_OK 1u
#define CONS_ERROR 2u

#define CONS_KEY_SLOTS 128
#define CONS_THREAD_NAME "consi_consoleThread"

/* A key's function. */
typedef void (*CONS_FUNC_t)(void);

typedef struct {
    BOOL init;         /* 1 once cons_init succeeded */
    BOOL running;      /* 1 while the console thread reads keys */
    BOOL ttyChanged;   /* 1 while the terminal is in single-key mode */
    UINT32 keys;       /* keys read */
    UINT32 dispatched; /* functions called */
} CONS_STAT_t;

/* Starts the thread CONS_THREAD_NAME. CONS_ERROR when it does not start; a second call after
 * success changes nothing and returns CONS_OK. */
UINT32 cons_init(void) SYS_NOEXCEPT;

/* Registers func for key (0..127), replacing an earlier one. CONS_ERROR before cons_init, for a
 * null func or a key outside 0..127. */
UINT32 cons_regFunc(UINT32 key, CONS_FUNC_t func) SYS_NOEXCEPT;

/* Frees the key's slot. CONS_ERROR before cons_init or when no function is registered for it. */
UINT32 cons_unregFunc(UINT32 key) SYS_NOEXCEPT;

/* Puts back the terminal settings standard input had before the thread changed them. CONS_ERROR
 * before cons_init. */
UINT32 cons_close(void) SYS_NOEXCEPT;

/* Copies the module's status. */
UINT32 cons_stat(CONS_STAT_t *stat) SYS_NOEXCEPT;

/* CONS_OK; the module's last code (when lastRetCode is not null) and its last error line. */
UINT32 cons_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the console module. */
extern const CHAR cons_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* CONS_H */
