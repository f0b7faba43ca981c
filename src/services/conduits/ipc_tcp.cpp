// Tcp conduits: ipc_open prepares the socket (an input listens, an output is ready to connect);
// the conduit opens through ipc_accept or ipc_connect (ipc_raw.cpp). On an open conduit
// ipc_send and ipc_recv carry conduit messages over the byte stream, each framed by its image
// (which holds the body length) and followed by its body; ipc_rawSend/ipc_rawRecv carry bytes.
#include <errno.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "ipc_tcp_internal.h"
#include "mem.h"

UINT32 IPCi_tcpStallMs = 2000;

namespace {

UINT32 tcpFail(IPC_CONDUIT_STAT_t &e, int sd, UINT32 line, const CHAR *what, int err) {
    CHAR buf[kErrnoTextLen];
    UINT32 rc = IPCi_error.fail(line, IPC_ERROR, "ipc_open(cond%d=%s) failed, %s: %s",
                                static_cast<int>(e.handle), e.name, what, errnoText(err, buf));
    ::close(sd);
    return rc;
}

// The conduit's buffer sizes, and no Nagle wait: a message goes out in one call, and the wait
// would only hold back the next small one.
void tune(int sd) {
    int size = IPC_SOCKBUF_SIZE;
    setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

UINT32 tcpClose(IPC_CONDUIT_STAT_t &e) {
    if (e.tcpSd > 0) ::close(e.tcpSd);
    if (e.sd > 0) ::close(e.sd);
    e.tcpSd = 0;
    e.sd = 0;
    return IPC_OK;
}

UINT32 tcpOpen(IPC_CONDUIT_STAT_t &e) {
    struct sockaddr_in addr {};
    if (UINT32 rc = ipci_parseAddress(e, false, addr); rc != IPC_OK) return rc;
    tcpClose(e);  // a conduit prepared before and never opened
    int sd = -1;
    if (UINT32 rc = ipci_socket(e, SOCK_STREAM | SOCK_NONBLOCK, sd); rc != IPC_OK) return rc;
    tune(sd);
    if (e.io == IPC_IO_INPUT) {
        int on = 1;
        setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);  // every interface; the address was checked
        if (bind(sd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0)
            return tcpFail(e, sd, __LINE__, "bind", errno);
        if (listen(sd, 5) != 0) return tcpFail(e, sd, __LINE__, "listen", errno);
    }
    e.sockAdr = addr;
    e.sd = static_cast<SINT16>(sd);
    return IPC_OK;  // not open yet: ipc_accept or ipc_connect opens it
}

// Reads exactly n bytes. The caller has seen the socket readable; every wait here is a stall
// wait. *got gets the bytes read.
TcpXfer readAll(int fd, void *data, size_t n, size_t *got, int *err) {
    auto *p = static_cast<UINT8 *>(data);
    *got = 0;
    while (*got < n) {
        ssize_t r = recv(fd, p + *got, n - *got, 0);
        if (r > 0) {
            *got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) return TcpXfer::Lost;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const CHAR *why = nullptr;
            CHAR buf[kErrnoTextLen];
            UINT32 rc = ipci_waitFd(fd, IpcWait::Read, IpcDeadline(IPCi_tcpStallMs), &why, buf);
            if (rc == IPC_TIMEOUT) return TcpXfer::Stalled;
            if (rc != IPC_OK) {
                *err = EBADF;
                return TcpXfer::Failed;
            }
            continue;
        }
        *err = errno;
        return ipci_tcpPeerGone(errno) ? TcpXfer::Lost : TcpXfer::Failed;
    }
    return TcpXfer::Done;
}

// Ends a receive whose stream is no longer in frame: the connection goes, IPC_CONNECTION_LOST.
UINT32 recvLost(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req, UINT32 line,
                const CHAR *format, size_t got, size_t want) {
    msg.body = req.entryBody;
    msg.head.len = 0;
    ipci_tcpLost(e);
    return IPCi_error.fail(line, IPC_CONNECTION_LOST, format, e.name, static_cast<unsigned>(got),
                           static_cast<unsigned>(want));
}

UINT32 recvBroken(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req, UINT32 line) {
    msg.body = req.entryBody;
    msg.head.len = 0;
    ipci_tcpLost(e);
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(line, IPC_CONNECTION_LOST,
                           "ipc_recv failed, tcp connection is broken: %s", errnoText(EPIPE, buf));
}

// What a failed part of a message means for the receive.
UINT32 partFailed(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req, TcpXfer x,
                  size_t got, size_t want, int err) {
    switch (x) {
        case TcpXfer::Stalled:
            return recvLost(e, msg, req, __LINE__,
                            "ipc_recv failed, %s: tcp peer stalled in mid-message (%u of %u "
                            "bytes), connection closed",
                            got, want);
        case TcpXfer::Lost:
            if (got == 0 && want == IPC_MSG_IMAGE_SIZE) return recvBroken(e, msg, req, __LINE__);
            return recvLost(e, msg, req, __LINE__,
                            "ipc_recv failed, %s: tcp connection closed in mid-message (%u of %u "
                            "bytes)",
                            got, want);
        default: {
            msg.body = req.entryBody;
            msg.head.len = 0;
            ipci_tcpLost(e);
            CHAR buf[kErrnoTextLen];
            return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, recv: %s",
                                   errnoText(err, buf));
        }
    }
}

// Reads and drops n body bytes, so that the stream stays in frame after a refused body.
TcpXfer skip(int fd, size_t n, size_t *got, int *err) {
    UINT8 sink[4096];
    *got = 0;
    while (*got < n) {
        size_t part = n - *got < sizeof sink ? n - *got : sizeof sink;
        size_t g = 0;
        TcpXfer x = readAll(fd, sink, part, &g, err);
        *got += g;
        if (x != TcpXfer::Done) return x;
    }
    return TcpXfer::Done;
}

UINT32 tcpRecv(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req) {
    const int fd = ipci_tcpDataFd(e);
    if (fd < 0) return recvBroken(e, msg, req, __LINE__);
    // The first byte of a message waits under the caller's time-out (a try comes first: a
    // message that is there already costs no wait); the rest is under the stall rule.
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    size_t got = 0;
    int err = 0;
    ssize_t first;
    do {
        first = recv(fd, image, sizeof image, 0);
    } while (first < 0 && errno == EINTR);
    if (first < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const CHAR *why = nullptr;
        CHAR buf[kErrnoTextLen];
        UINT32 rc = ipci_waitFd(fd, IpcWait::Read, IpcDeadline(req.timeout), &why, buf);
        if (rc != IPC_OK) {
            msg.head.len = 0;
            return ipci_failWait(e, __LINE__, rc, why);
        }
        first = 0;
    } else if (first == 0) {
        return recvBroken(e, msg, req, __LINE__);
    } else if (first < 0) {
        return partFailed(e, msg, req, ipci_tcpPeerGone(errno) ? TcpXfer::Lost : TcpXfer::Failed, 0,
                          sizeof image, errno);
    }
    got = static_cast<size_t>(first);
    size_t rest = 0;
    TcpXfer x = readAll(fd, image + got, sizeof image - got, &rest, &err);
    got += rest;
    if (x != TcpXfer::Done) return partFailed(e, msg, req, x, got, sizeof image, err);
    ipci_decodeHead(image, msg.head);
    msg.body = req.entryBody;
    const UINT32 len = msg.head.len;
    // A length beyond any body is not a message: the stream is out of frame.
    if (len > IPC_MAX_RECV_BODY)
        return recvLost(e, msg, req, __LINE__,
                        "ipc_recv failed, %s: tcp stream out of frame (%u bytes after a body "
                        "length of %u), connection closed",
                        sizeof image, len);
    if (req.maxBody != 0 && len > req.maxBody) {
        x = skip(fd, len, &got, &err);
        if (x != TcpXfer::Done) return partFailed(e, msg, req, x, got, len, err);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, body too big: exp:%d act:%d",
                               static_cast<int>(req.maxBody), static_cast<int>(len));
    }
    void *allocated = nullptr;
    if (ipci_takeBody(e, msg, allocated) != IPC_OK) {
        // Keep the stream in frame: the body is read past.
        x = skip(fd, len, &got, &err);
        if (x != TcpXfer::Done) return partFailed(e, msg, req, x, got, len, err);
        return IPC_ERROR;
    }
    x = readAll(fd, msg.body, len, &got, &err);
    if (x == TcpXfer::Done) return IPC_OK;
    if (allocated != nullptr) mem_release(__LINE__, kIpcFile, allocated);
    return partFailed(e, msg, req, x, got, len, err);
}

UINT32 tcpSend(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout) {
    const int fd = ipci_tcpDataFd(e);
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    ipci_encodeHead(msg.head, image);
    struct iovec iov[2] = {{image, sizeof image}, {msg.body, msg.head.len}};
    size_t sent = 0;
    int err = 0;
    TcpXfer x = fd < 0 ? TcpXfer::Lost
                       : ipci_tcpSendAll(fd, iov, msg.head.len > 0 ? 2 : 1, IpcDeadline(timeout),
                                         &sent, &err);
    const size_t want = sizeof image + msg.head.len;
    switch (x) {
        case TcpXfer::Done:
            return IPC_OK;
        case TcpXfer::Timeout:
            return ipci_failWait(e, __LINE__, IPC_TIMEOUT, "timed out");
        case TcpXfer::Stalled:
            ipci_tcpLost(e);
            return IPCi_error.fail(__LINE__, IPC_CONNECTION_LOST,
                                   "ipc_send failed, %s: tcp peer stopped reading in mid-message "
                                   "(%u of %u bytes), connection closed",
                                   e.name, static_cast<unsigned>(sent),
                                   static_cast<unsigned>(want));
        case TcpXfer::Lost:
            ipci_tcpLost(e);
            return IPCi_error.fail(__LINE__, IPC_CONNECTION_LOST,
                                   "send failed the tcp connection lost");
        default: {
            CHAR buf[kErrnoTextLen];
            if (sent > 0) ipci_tcpLost(e);  // out of frame
            return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, send: %s",
                                   errnoText(err, buf));
        }
    }
}

}  // namespace

bool ipci_tcpPeerGone(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNABORTED ||
           err == ETIMEDOUT;
}

int ipci_tcpDataFd(const IPC_CONDUIT_STAT_t &e) {
    if (e.io == IPC_IO_INPUT) return e.tcpSd > 0 ? e.tcpSd : -1;
    return e.sd > 0 ? e.sd : -1;
}

void ipci_tcpLost(IPC_CONDUIT_STAT_t &e) {
    if (e.io == IPC_IO_INPUT) {
        if (e.tcpSd > 0) ::close(e.tcpSd);
        e.tcpSd = 0;
        return;
    }
    if (e.sd > 0) ::close(e.sd);
    int sd = -1;
    if (ipci_socket(e, SOCK_STREAM | SOCK_NONBLOCK, sd) == IPC_OK) tune(sd);
    e.sd = static_cast<SINT16>(sd > 0 ? sd : 0);
}

TcpXfer ipci_tcpSendAll(int fd, const struct iovec *iov, int count, const IpcDeadline &first,
                        size_t *sent, int *err) {
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    *sent = 0;
    const CHAR *why = nullptr;
    CHAR buf[kErrnoTextLen];
    UINT32 rc;
    // A try comes first; the socket's room is waited for only when it has none.
    while (*sent < n) {
        struct iovec rest[2];
        int k = 0;
        size_t skipBytes = *sent;
        for (int i = 0; i < count; ++i) {
            if (skipBytes >= iov[i].iov_len) {
                skipBytes -= iov[i].iov_len;
                continue;
            }
            rest[k].iov_base = static_cast<UINT8 *>(iov[i].iov_base) + skipBytes;
            rest[k].iov_len = iov[i].iov_len - skipBytes;
            skipBytes = 0;
            ++k;
        }
        struct msghdr mh {};
        mh.msg_iov = rest;
        mh.msg_iovlen = static_cast<size_t>(k);
        ssize_t r = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (r > 0) {
            *sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing out yet: still the caller's time-out; in mid-message: the stall limit.
            rc = *sent == 0
                     ? ipci_waitFd(fd, IpcWait::Write, first, &why, buf)
                     : ipci_waitFd(fd, IpcWait::Write, IpcDeadline(IPCi_tcpStallMs), &why, buf);
            if (rc == IPC_TIMEOUT) return *sent == 0 ? TcpXfer::Timeout : TcpXfer::Stalled;
            if (rc != IPC_OK) {
                *err = EBADF;
                return TcpXfer::Failed;
            }
            continue;
        }
        *err = r < 0 ? errno : EPIPE;
        return ipci_tcpPeerGone(*err) ? TcpXfer::Lost : TcpXfer::Failed;
    }
    return TcpXfer::Done;
}

const IpcTransport IPCi_tcpTransport = {tcpOpen, tcpSend, tcpRecv, tcpClose, nullptr};
