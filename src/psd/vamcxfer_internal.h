// Access to transfer endpoints for the other modules of the PSD library: the socket, the
// exclusive receive endpoint the PSD handle keeps open, and a receive into the caller's buffer.
#ifndef VAMCXFER_INTERNAL_H
#define VAMCXFER_INTERNAL_H

#include "kuro_types.h"

// The socket of an endpoint made by vamcxfer_openTx or vamcxfer_openRx; -1 for null.
int vamcxferi_socket(const void *vamcxfer);

// vamcxfer_openRx without address reuse, so that a second receiver on the port fails to open
// instead of taking datagrams from this one, and with a kernel receive buffer of `rcvBufBytes`
// (forced beyond the system's limit where the process may). 1 or 2.
KURO_UINT32 vamcxferi_openRxExclusive(void **vamcxfer, KURO_UINT32 port, int rcvBufBytes);

// The kernel receive buffer of the endpoint's socket in bytes, as the kernel reports it (it
// counts its own bookkeeping, about twice the data it holds); -1 when it cannot be read.
int vamcxferi_rcvBufSize(const void *vamcxfer);

enum vamcxferi_recv_t {
    VAMCXFERi_RECV_OK,
    VAMCXFERi_RECV_TOO_LONG,  // the datagram did not fit `capacity` and was dropped
    VAMCXFERi_RECV_FAILED,
};

// Waits without time limit for one datagram and receives it into `buf`; *length gets its size.
vamcxferi_recv_t vamcxferi_recvInto(const void *vamcxfer, KURO_UINT8 *buf, KURO_UINT32 capacity,
                                    KURO_UINT32 *length);

#endif  // VAMCXFER_INTERNAL_H
