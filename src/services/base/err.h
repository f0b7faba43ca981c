/* Error store: turns a failure into the one-line form "file:line: [message]" that every services
 * module keeps in its last-error buffer and hands out through its own error operation. */
#ifndef ERR_H
#define ERR_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every module's last-error buffer, terminating NUL included. */
#define ERR_STR_LEN 1024

typedef struct {
    BOOL init; /* 1 once err_init has run */
} ERR_STAT_t;

/* Overwrites errorStr (a last-error buffer of ERR_STR_LEN bytes) with
 * "<file>:<line>: [<formatted message>]", cut to fit the buffer. Always returns 0. */
UINT32 err_store(UINT32 line, const CHAR *file, CHAR *errorStr, const CHAR *format,
                 ...) SYS_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

UINT32 err_init(void) SYS_NOEXCEPT;
UINT32 err_stat(ERR_STAT_t *stat) SYS_NOEXCEPT;

/* Hands out the module's last code (when lastRetCode is not null) and always the address of its
 * last-error text, a static buffer the caller reads but never frees. Returns 0. */
UINT32 err_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the error store. */
extern const CHAR err_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* ERR_H */
