// Tcp conduits inside the conduit module: the connection helpers that ipc_tcp.cpp (message
// transfer) and ipc_raw.cpp (accept, connect, raw transfer) share.
//
// A tcp peer is not trusted. A message on the stream is its 176-byte image and the body whose
// length the image gives; a length above IPC_MAX_RECV_BODY is taken for garbage and the
// connection is closed before anything is allocated. Once the first byte of a message is in (or
// out), every further wait is bounded by IPCi_tcpStallMs: a peer that stops in mid-message loses
// its connection instead of holding the conduit. A lost connection is IPC_CONNECTION_LOST; the
// conduit stays open (so that ipc_close releases it) and a new ipc_accept/ipc_connect restores it.
#ifndef IPC_TCP_INTERNAL_H
#define IPC_TCP_INTERNAL_H

#include "ipc_internal.h"

// Milliseconds a tcp transfer waits for its peer once a message has begun (fuzzing shortens it).
extern UINT32 IPCi_tcpStallMs;

// Drops the entry's connection after a loss: an input closes its accepted socket (the listening
// socket stays); an output gets a fresh unconnected socket, so that ipc_connect connects anew.
void ipci_tcpLost(IPC_CONDUIT_STAT_t &e);

// The socket that carries the entry's bytes: the accepted connection of an input, the connecting
// socket of an output; -1 when there is none.
int ipci_tcpDataFd(const IPC_CONDUIT_STAT_t &e);

// Outcome of a stream transfer under the stall rule.
enum class TcpXfer { Done, Timeout, Lost, Stalled, Failed };

// Sends all n bytes of the vector (at most 2 parts) with MSG_NOSIGNAL. The first byte waits under
// `first`; later waits under IPCi_tcpStallMs. *sent gets the bytes sent, *err the errno of a
// failure.
TcpXfer ipci_tcpSendAll(int fd, const struct iovec *iov, int count, const IpcDeadline &first,
                        size_t *sent, int *err);

// A stream error that means the peer is gone.
bool ipci_tcpPeerGone(int err);

#endif  // IPC_TCP_INTERNAL_H
