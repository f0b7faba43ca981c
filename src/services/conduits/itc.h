/* Inter-thread queues: a fixed ring of elements that carries buffers from producer threads to a
 * consumer thread of one process, behind one mutex and one condition variable per queue.
 *
 * Three modes, chosen at open:
 *   copy       itc_send(q, bytes, n);  itc_recv(q, &mybuf, &n, ms) copies into mybuf (>= width)
 *   zero-copy  itc_getbuf(q, &p, n); fill p; itc_send(q, p, n);
 *              itc_recv(q, &p, &n, ms); use p; itc_freebuf(q, p)
 *   pointer    itc_send(q, ptr, n);    itc_recv(q, &ptr, &n, ms) hands the same pointer back
 *
 *   ITC_QUE_HANDLE_t q;
 *   itc_init(&q);                                  // once per handle
 *   itc_open(&q, 20, 4, ITC_QUE_MODE_PTR_COPY);
 *   ...
 *   itc_close(&q);                                 // may be opened again afterwards
 *
 * Every operation returns ITC_OK (0), ITC_FAIL (0xbad00001) or ITC_TIMEOUT (0xbad00002: the
 * queue's mutex or a message did not come in time); itc_error hands out the last error line. */
#ifndef ITC_H
#define ITC_H

#include <pthread.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ITC_OK 0u
#define ITC_FAIL 0xbad00001u
#define ITC_TIMEOUT 0xbad00002u

/* Time-out value of itc_recv that waits without limit. */
#define ITC_WAIT_FOREVER 0xFFFFFFFFu

/* Bytes of the header in front of every element's payload (state, size). */
#define ITC_ELEMENT_HEADER_SIZE 8u

typedef enum {
    ITC_QUE_MODE_COPY = 0,      /* the caller's bytes are copied in and out */
    ITC_QUE_MODE_ZERO_COPY = 1, /* the element's own payload is lent to the producer */
    ITC_QUE_MODE_PTR_COPY = 2   /* the caller's pointer travels; the data stays where it is */
} ITC_QUE_MODE_t;

typedef enum {
    QUE_ELEMENT_FREE = 0,
    QUE_ELEMENT_FULL = 1,
    QUE_ELEMENT_WRITE_RESERVED = 2, /* zero-copy: lent to a producer */
    QUE_ELEMENT_READ_RESERVED = 3   /* zero-copy: handed to a receiver */
} ITC_QUE_STATE_t;

typedef enum { ITC_CONTROL_HIGH_MARK_RESET = 0, ITC_CONTROL_RESET = 1 } ITC_CONTROL_t;

typedef enum { ITC_HANDLE_NOT_OPENED = 0, ITC_HANDLE_OPENED = 1 } ITC_HANDLE_OPEN_t;

/* A queue, owned by the caller (often inside a larger record). Positions run from 0 to
 * length - 1; every index names the position last used. `mutex` guards every other field; the
 * operations take it, callers never touch the fields directly. */
typedef struct {
    UINT32 length;        /* elements in the ring */
    UINT32 width;         /* payload bytes per element */
    UINT32 mode;          /* an ITC_QUE_MODE_t */
    UINT32 inIndex;       /* copy: last element written; zero-copy: last element lent */
    UINT32 outIndex;      /* copy: last element read */
    UINT32 outBlockIndex; /* zero-copy, pointer: last message taken */
    UINT32 inBlockIndex;  /* zero-copy, pointer: last message put */
    UINT32 numBuffUsed;   /* elements full or lent out */
    pthread_mutex_t mutex;
    pthread_cond_t cond; /* signalled once per message put */
    UINT32 signal;       /* messages put and not yet taken */
    UINT32 highMark;     /* most messages left waiting after a receive */
    UINT8 **data;        /* `length` elements: 8-byte header (state, size), then the payload */
    void **queBlock;     /* zero-copy, pointer: message pointers in the order put */
    BOOL opened;         /* ITC_HANDLE_OPENED while open */
} ITC_QUE_HANDLE_t;

/* The copy of a queue's figures that itc_stat hands out. */
typedef struct {
    UINT32 length;
    UINT32 width;
    UINT32 mode;
    UINT32 inIndex;
    UINT32 outIndex;
    UINT32 outBlockIndex;
    UINT32 inBlockIndex;
    UINT32 numBuffUsed;
    UINT32 highMark;
    BOOL opened;
} ITC_QUE_STAT_t;

/* Prepares the mutex and the condition variable and marks the handle not open. Called once per
 * handle, before any other operation (never on an open queue). */
UINT32 itc_init(ITC_QUE_HANDLE_t *msgQueHandle) SYS_NOEXCEPT;

/* Allocates the ring (queLength elements of queWidth payload bytes) and opens the queue in `mode`
 * (an ITC_QUE_MODE_t). A length of 0, an unknown mode or an open queue is refused; a failed open
 * releases whatever it had allocated. */
UINT32 itc_open(ITC_QUE_HANDLE_t *itcQueHandle, UINT32 queLength, UINT32 queWidth,
                UINT32 mode) SYS_NOEXCEPT;

/* Zero-copy mode: lends a free element's payload (*outQueMsg) for a message of outMsgSize bytes
 * (at most the width). */
UINT32 itc_getbuf(ITC_QUE_HANDLE_t *itcQueHandle, void **outQueMsg, UINT32 outMsgSize) SYS_NOEXCEPT;

/* Puts a message: copy mode copies inMsgSize bytes; zero-copy mode queues a payload lent by
 * itc_getbuf; pointer mode queues the pointer itself. Fails when the ring is full. */
UINT32 itc_send(ITC_QUE_HANDLE_t *itcQueHandle, void *inQueMsg, UINT32 inMsgSize) SYS_NOEXCEPT;

/* Takes the oldest message, waiting up to timeout_msec milliseconds for one (0: no wait,
 * ITC_WAIT_FOREVER: no limit). Copy mode copies the message to *outQueMsg, a buffer of at least
 * `width` bytes; zero-copy mode sets *outQueMsg to the element's payload (given back with
 * itc_freebuf); pointer mode sets it to the pointer sent. *outMsgSize gets the size sent. */
UINT32 itc_recv(ITC_QUE_HANDLE_t *itcQueHandle, void **outQueMsg, UINT32 *outMsgSize,
                UINT32 timeout_msec) SYS_NOEXCEPT;

/* Zero-copy mode: gives back a payload that was lent and not sent, or that was received. */
UINT32 itc_freebuf(ITC_QUE_HANDLE_t *itcQueHandle, void *inQueMsg) SYS_NOEXCEPT;

/* Copies the queue's figures into *status (also of a queue that is not open). */
UINT32 itc_stat(ITC_QUE_HANDLE_t *itcQueHandle, ITC_QUE_STAT_t *status) SYS_NOEXCEPT;

/* ITC_CONTROL_HIGH_MARK_RESET sets highMark to 0; any other command does nothing. */
UINT32 itc_ctrl(ITC_QUE_HANDLE_t *itcQueHandle, UINT32 cmnd) SYS_NOEXCEPT;

/* Releases the ring and marks the queue not open; queued messages are dropped (data that
 * pointer-mode messages point at is the users' and is not released). */
UINT32 itc_close(ITC_QUE_HANDLE_t *itcQueHandle) SYS_NOEXCEPT;

/* 0; the module's last code (when lastRetCode is not null) and its last-error text. */
UINT32 itc_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the queue module. */
extern const CHAR itc_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* ITC_H */
