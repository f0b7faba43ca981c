/* Pooled memory: fixed-size buffers from three pools (small, mid, large) allocated once, so that a
 * time-critical caller takes and gives back buffers without touching the general allocator. A
 * request takes the first free element, searching round-robin from the pool's cursor, of the
 * smallest pool whose width fits, and falls through to the larger pools when that pool is full.
 * A NULL pool-set pointer names the module's global pool set.
 *
 *   static MMGR_HANDLE_t pools;
 *   mmgr_init(&pools);
 *   if (mmgr_open(&pools, 64, 100, 512, 20, 4096, 4) != MMGR_OK) ...;
 *   void *buf = mmgr_getMem(__FILE__, __LINE__, &pools, 48);   (from the small pool)
 *   mmgr_freeMem(__FILE__, __LINE__, &pools, buf);
 *
 * Buffers are aligned to 16 bytes. Operations return MMGR_OK (1) or MMGR_ERROR (2), with the
 * error line available through mmgr_error, except mmgr_getMem (a buffer or NULL). */
#ifndef MMGR_H
#define MMGR_H

#include <pthread.h>
#include <stddef.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MMGR_OK 1u
#define MMGR_ERROR 2u

/* Pool indexes. */
typedef enum { MMGR_SMALL_IDX = 0, MMGR_MID_IDX = 1, MMGR_LARGE_IDX = 2 } MMGR_SIZE_t;
#define MMGR_NUM_POOLS 3

/* An element: three UINT32 header words, then the buffer handed out. */
#define MMGR_FLAG_IDX 0 /* state: MMGR_ELEMENT_FREE or MMGR_ELEMENT_RESERVED */
#define MMGR_SIZE_IDX 1 /* 0 */
#define MMGR_IDX_IDX 2  /* the pool's index */
#define MMGR_DATA_IDX 3 /* the buffer begins here, MMGR_HEADER_LEN bytes into the element */
#define MMGR_HEADER_LEN 12u
#define MMGR_ELEMENT_FREE 0u
#define MMGR_ELEMENT_RESERVED 1u

/* One pool set. The mutex guards every field and every element; hold no other lock of this
 * module while taking it. */
typedef struct {
    UINT32 length[MMGR_NUM_POOLS];   /* elements per pool */
    UINT32 width[MMGR_NUM_POOLS];    /* usable bytes per element */
    UINT32 index[MMGR_NUM_POOLS];    /* the element most recently looked at (round-robin cursor) */
    pthread_mutex_t mutex;           /* guards the whole set */
    UINT32 highMark[MMGR_NUM_POOLS]; /* most elements found reserved at a release */
    UINT32 bufCount[MMGR_NUM_POOLS]; /* elements reserved now (free ones in MMGR_STAT_t) */
    UINT32 **data[MMGR_NUM_POOLS];   /* per pool, `length` element pointers */
    BOOL opened;                     /* the pools exist */
} MMGR_HANDLE_t;

/* Status of a pool set: length, width, index, highMark and opened copied; bufCount holds the
 * FREE elements per pool; mutex and data are not filled. All counts 0 for a set not open. */
typedef MMGR_HANDLE_t MMGR_STAT_t;

/* A pool set for static storage that needs no mmgr_init (the global set is one). */
#define MMGR_HANDLE_INITIALIZER                                                           \
    {                                                                                     \
        {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, PTHREAD_MUTEX_INITIALIZER, {0, 0, 0}, {0, 0, 0}, \
            {NULL, NULL, NULL}, 0                                                         \
    }

typedef enum {
    MMGR_CONTROL_HIGH_MARK_RESET = 0, /* the three high marks to 0 */
    MMGR_CONTROL_RESET = 1,           /* every element free, cursors and counts 0 */
    MMGR_CONTROL_DEBUG_ENABLE = 2,    /* open the debug file with the process's name */
    MMGR_CONTROL_DEBUG_DISABLE = 3    /* close it */
} MMGR_CONTROL_t;

/* MMGR_OK; puts the set's mutex in its initial state and marks it not open. For a set that is
 * not open and not in use. */
UINT32 mmgr_init(MMGR_HANDLE_t *set) SYS_NOEXCEPT;

/* Allocates the small, mid and large pools (mem_get), every element free. MMGR_ERROR when the
 * set is open already or a pool cannot be allocated (what was obtained is released again). */
UINT32 mmgr_open(MMGR_HANDLE_t *set, UINT32 smallWidth, UINT32 smallLength, UINT32 midWidth,
                 UINT32 midLength, UINT32 largeWidth, UINT32 largeLength) SYS_NOEXCEPT;

/* Releases the three pools (large, mid, small) and marks the set not open. Buffers handed out
 * are then invalid. */
UINT32 mmgr_close(MMGR_HANDLE_t *set) SYS_NOEXCEPT;

/* A buffer of at least `size` bytes, or NULL (set not open, size above the large width, every
 * fitting pool full). file and line name the caller in the debug file. */
void *mmgr_getMem(const CHAR *file, UINT32 line, MMGR_HANDLE_t *set, UINT32 size) SYS_NOEXCEPT;

/* Gives a buffer back. A pointer that is not a buffer of this set, or one that is not reserved
 * (released twice), is refused with MMGR_ERROR and changes nothing. */
UINT32 mmgr_freeMem(const CHAR *file, UINT32 line, MMGR_HANDLE_t *set, void *pBuf) SYS_NOEXCEPT;

/* Another name of mmgr_freeMem. */
UINT32 mmgr_releaseMem(const CHAR *file, UINT32 line, MMGR_HANDLE_t *set, void *pBuf) SYS_NOEXCEPT;

/* MMGR_OK; fills *stat (see MMGR_STAT_t). */
UINT32 mmgr_stat(MMGR_HANDLE_t *set, MMGR_STAT_t *stat) SYS_NOEXCEPT;

/* One of MMGR_CONTROL_t; MMGR_ERROR for a set not open, an unknown control or a failed debug
 * start. */
UINT32 mmgr_ctrl(MMGR_HANDLE_t *set, MMGR_CONTROL_t cmnd) SYS_NOEXCEPT;

/* Opens (creates or empties) the debug file "<LOGX logFilePath>/<pName>.mmgr", or "<pName>.mmgr"
 * in the working directory when "logx.cfg" has no folder; it is shared by all pool sets and
 * receives one record line per buffer handed out or given back. A file opened before is closed.
 * The file is never a symbolic link's target; it is created with mode 0644. */
UINT32 mmgr_debug(const CHAR *pName) SYS_NOEXCEPT;

/* MMGR_OK; the module's last code (when code is not NULL) and its last error line. */
UINT32 mmgr_error(UINT32 *code, CHAR **text) SYS_NOEXCEPT;

/* Build-information block of the pooled memory module. */
extern const CHAR mmgr_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* MMGR_H */
