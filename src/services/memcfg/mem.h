/* Tracked allocation: every block of the services and the station processes comes from mem_get
 * and goes back through mem_release, behind one process-wide mutex, with the caller's site so
 * that the memory trace can name it. */
#ifndef MEM_H
#define MEM_H

#include <stddef.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MEM_CONTROL_LOCK = 0,         /* take the allocation mutex and keep it */
    MEM_CONTROL_UNLOCK = 1,       /* give it back */
    MEM_CONTROL_DEBUG_ENABLE = 2, /* start writing trace records */
    MEM_CONTROL_DEBUG_DISABLE = 3 /* stop writing them */
} MEM_CONTROL_t;

/* A new block of nbytes bytes (contents undefined), or NULL when the allocator fails. line and
 * file name the call site (file: the caller's source name without extension). */
void *mem_get(UINT32 line, const CHAR *file, UINT32 nbytes) SYS_NOEXCEPT;

/* Frees ap and returns it; NULL (and nothing done) when ap is NULL. */
void *mem_release(UINT32 line, const CHAR *file, void *ap) SYS_NOEXCEPT;

/* 1 on success, 2 on failure or an unknown control. */
UINT32 mem_ctrl(MEM_CONTROL_t ctrl) SYS_NOEXCEPT;

/* The memory analyser ("-mema timeout"): opens (creates or empties) the record file
 * "<LOGX logFilePath>/<pname>.mem", or "<pname>.mem" in the working directory when "logx.cfg"
 * has no folder, and starts the thread "memi_monThread", which turns tracing on after `timeout`
 * seconds. From then on every mem_get and mem_release appends one record line:
 *   alloc:<address>:<size>:<file>:<line>:<seconds>:<microseconds>:<thread>
 *   free:<address>:<file>:<line>:<seconds>:<microseconds>:<thread>
 * The file is never a symbolic link's target; it is created with mode 0644. Records are
 * buffered and reach the file as the buffer fills and at process exit. Runs once per process.
 * 1 on success, 2 on failure (logged). */
UINT32 mem_init(const CHAR *pname, FLOAT32 timeout) SYS_NOEXCEPT;

/* Build-information block of the allocation module. */
extern const CHAR mem_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* MEM_H */
