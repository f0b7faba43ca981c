/* UDP transfer of the PSD message library: IPv4 datagram endpoints to send a buffer to a named
 * host and port or to receive one datagram, the two-datagram EL send, a one-shot send without an
 * endpoint, and a comparison of frame/block positions. Knows nothing of the PSD formats.
 *
 * Results: 1 = success, 2 = failure; vamcxfer_error() gives the text of the last outcome. The
 * module keeps that text process-wide: one calling thread at a time. */
#ifndef VAMCXFER_H
#define VAMCXFER_H

#include "kuro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VAMCXFER_MAX_DATAGRAM 32768u /* largest datagram sent or received */
#define VAMCXFER_HOSTNAME_SIZE 200u  /* host name buffer, zero included */
#define VAMCXFER_ERRSTR_SIZE 1000u

/* Opaque endpoint handle. */
typedef void *VAMCXFER_t;

/* Channel ids of the EL protocol (one byte on the wire). */
typedef enum {
    VAMCXFER_CH1 = 0,
    VAMCXFER_CH2 = 1,
    VAMCXFER_CH3 = 2,
    VAMCXFER_PIDS = 3,
    VAMCXFER_CH5 = 4,
    VAMCXFER_CH6 = 5,
    VAMCXFER_CH7 = 6,
    VAMCXFER_CH8 = 7,
    VAMCXFER_CH9 = 8,
    VAMCXFER_SIDS = 9,
    VAMCXFER_ANC = 10,
    VAMCXFER_OPP = 11,
    VAMCXFER_VAM = 12,
    VAMCXFER_ALL = 100
} VAMCXFER_ID_t;

/* A position in the broadcast frame sequence. */
typedef struct {
    KURO_UINT32 alfn;  /* frame number */
    KURO_UINT8 blkCnt; /* block within the frame */
} VAMCXFER_ALFNBC_t;

/* Text of the last outcome (not to be freed; overwritten by the next operation that sets it). */
const KURO_CHAR *vamcxfer_error(void) KURO_NOEXCEPT;

/* Send endpoint towards `hostname` (name or dotted address, at most 199 characters):`port`.
 * *vamcxfer receives the handle, released with vamcxfer_close. */
KURO_UINT32 vamcxfer_openTx(void **vamcxfer, KURO_UINT32 port,
                            const KURO_SINT8 *hostname) KURO_NOEXCEPT;

/* Receive endpoint bound to any local address and `port` (not 0), with address reuse on. */
KURO_UINT32 vamcxfer_openRx(void **vamcxfer, KURO_UINT32 port) KURO_NOEXCEPT;

/* Sends `buf` (at most 32768 bytes) as one datagram to the endpoint's host and port. Always
 * returns 1; vamcxfer_error() tells what happened. */
KURO_UINT32 vamcxfer_sendToVam(void *vamcxfer, const KURO_SINT8 *buf,
                               KURO_UINT32 bufLen) KURO_NOEXCEPT;

/* Sends the EL pair: the 4-byte datagram elVer, elMsgId, elId, 1, then elVer, elMsgId, elId,
 * elCtrl followed by `buf` (may be null when bufLen is 0). Always returns 1. */
KURO_UINT32 vamcxfer_sendToEl(void *vamcxfer, KURO_UINT8 elVer, KURO_UINT8 elMsgId,
                              VAMCXFER_ID_t elId, KURO_UINT8 elCtrl, const KURO_SINT8 *buf,
                              KURO_UINT32 bufLen) KURO_NOEXCEPT;

/* One datagram to `destAddr`:`port` through a socket of its own; gives up after 3 attempts. */
KURO_UINT32 vamcxfer_connectAndSendToVam(KURO_UINT32 port, const KURO_SINT8 *destAddr,
                                         const KURO_SINT8 *buf, KURO_UINT32 bufLen) KURO_NOEXCEPT;

/* Waits without time limit for one datagram. *buf receives a new buffer of exactly *bufLen bytes,
 * released by the caller with free(). A datagram longer than 32768 bytes is dropped and the
 * receive fails with the text "received datagram longer than 32768 bytes". */
KURO_UINT32 vamcxfer_recv(void *vamcxfer, KURO_SINT8 **buf, KURO_UINT32 *bufLen) KURO_NOEXCEPT;

/* Closes the endpoint, releases it and sets *vamcxfer to null. */
KURO_UINT32 vamcxfer_close(void **vamcxfer) KURO_NOEXCEPT;

/* 1 if the first position is later, -1 if earlier, 0 if equal or either pointer is null. */
KURO_SINT32 vamcxfer_alfnbcComp(const VAMCXFER_ALFNBC_t *alfnbc1,
                                const VAMCXFER_ALFNBC_t *alfnbc2) KURO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VAMCXFER_H */
