/*
 * Filename: eltchan.h
 *
 * Description: EL channel queue
 *
 * An EL channel hands buffers of one logical data channel from producing threads to a consuming
 * thread: a bounded pointer-passing queue (the buffer's address travels, and its ownership with
 * it), a gate that lets one side empty the queue while the other is held off, and two flags
 * (repeat, sync) for the channel's users.
 *
 *   ELTCHAN_t ch;
 *   eltchan_init(&ch);
 *   eltchan_open(ch, 20);
 *   CHAR *buf = mem_get(__LINE__, "me", n);  ...  eltchan_send(ch, buf);   // buf is now theirs
 *   CHAR *got; if (eltchan_recv(ch, &got, 100) == 1) { ...; mem_release(__LINE__, "me", got); }
 *   eltchan_close(&ch);
 *
 * Every operation returns 1 on success and 2 on failure; failures log nothing (the queue
 * module keeps its own error line, itc_error).
 */
#ifndef ELTCHAN_H
#define ELTCHAN_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one channel. */
typedef struct ELTCHANi_t *ELTCHAN_t;

/* Time-out of eltchan_recv that waits without limit. */
#define ELTCHAN_WAIT_FOREVER 0xFFFFFFFFu

/* Creates a channel (flags repeat 0 and sync 0, gate open) and stores it in *eltchan;
 * on failure *eltchan is null. */
UINT32 eltchan_init(ELTCHAN_t *eltchan);

/* Opens the queue for `depth` buffers (depth 0 is refused). */
UINT32 eltchan_open(ELTCHAN_t eltchan, UINT32 depth);

/* Closes the queue and releases the channel; *eltchan becomes null. 2 when the queue reported a
 * failure (the channel is released all the same). Buffers still queued are not released. */
UINT32 eltchan_close(ELTCHAN_t *eltchan);

/* Queues the buffer's address, waiting in 100 ms steps while a flush holds the gate; 2 when the
 * queue is full or not open. On success the buffer belongs to the receiver. */
UINT32 eltchan_send(ELTCHAN_t eltchan, CHAR *buffer);

/* Takes the oldest buffer, waiting at most to_msec milliseconds (0: do not wait,
 * ELTCHAN_WAIT_FOREVER: no limit): 1 with *buffer set, 2 with *buffer null when none came.
 * While a flush holds the gate: 2 at once, *buffer untouched. The caller releases the buffer
 * with mem_release. */
UINT32 eltchan_recv(ELTCHAN_t eltchan, CHAR **buffer, UINT32 to_msec);

/* Holds the gate, releases every queued buffer with mem_release, opens the gate again. Meant
 * for one flushing thread at a time. */
UINT32 eltchan_flush(ELTCHAN_t eltchan);

/* The flags: values 0 and 1 are stored, anything else is refused. */
UINT32 eltchan_setRepeat(ELTCHAN_t eltchan, UINT32 repeat);
UINT32 eltchan_getRepeat(ELTCHAN_t eltchan, UINT32 *repeat);
UINT32 eltchan_setSync(ELTCHAN_t eltchan, UINT32 sync);
UINT32 eltchan_getSync(ELTCHAN_t eltchan, UINT32 *sync);

/* The number of buffers queued now. */
UINT32 eltchan_getQueCnt(ELTCHAN_t eltchan, UINT32 *queCnt);

/* Build-information block of the EL channel module. */
extern const CHAR eltchan_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* ELTCHAN_H */
