// Udp conduits: a message is one 176-byte image datagram followed by its body in datagrams of at
// most 32768 bytes, or, in contiguous mode, one datagram of image and body together.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "ipc_internal.h"
#include "mem.h"

UINT32 IPCi_udpBlockWaitMs = 2000;

void ipci_noteSender(IPC_CONDUIT_STAT_t &e, const struct sockaddr_in &from, UINT32 fromLen) {
    // The dotted text only when the sender's address changed: formatting it costs more than the
    // rest of a receive.
    if (from.sin_addr.s_addr != e.sockAdr.sin_addr.s_addr || e.sockAdrStr[0] == '\0')
        if (inet_ntop(AF_INET, &from.sin_addr, e.sockAdrStr, sizeof e.sockAdrStr) == nullptr)
            e.sockAdrStr[0] = '\0';
    e.sockAdr = from;
    e.fromLen = static_cast<SINT32>(fromLen);
}

namespace {

// Outcome of one datagram transfer.
struct Datagram {
    UINT32 code = IPC_OK;  // IPC_OK, or the wait's code, or IPC_ERROR with err
    size_t bytes = 0;      // bytes sent, or the datagram's full size when received
    bool truncated = false;
    int err = 0;
    const CHAR *why = nullptr;
    CHAR buf[kErrnoTextLen] = {};
};

// Sends one datagram of the parts to the conduit's address, waiting for room under the deadline
// (sends never block in the system: the wait is ours).
Datagram sendParts(IPC_CONDUIT_STAT_t &e, struct iovec *iov, int count, const IpcDeadline &dl) {
    Datagram d;
    struct msghdr mh {};
    mh.msg_name = &e.sockAdr;
    mh.msg_namelen = sizeof e.sockAdr;
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t r = sendmsg(e.sd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            d.bytes = static_cast<size_t>(r);
            return d;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            d.err = errno;
            d.code = IPC_ERROR;
            return d;
        }
        d.code = ipci_waitFd(e.sd, IpcWait::Write, dl, &d.why, d.buf);
        if (d.code != IPC_OK) return d;
    }
}

// Receives one datagram into the parts, the sender's address into the entry, waiting for it
// under the deadline. bytes is the datagram's full size (larger than the parts when truncated).
// The socket blocks, so that a receive without a time-out is one system call; every other one
// tries without blocking and waits in poll.
Datagram recvParts(IPC_CONDUIT_STAT_t &e, struct iovec *iov, int count, const IpcDeadline &dl) {
    Datagram d;
    const int flags = MSG_TRUNC | (dl.forever() ? 0 : MSG_DONTWAIT);
    for (;;) {
        struct msghdr mh {};
        struct sockaddr_in from {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(count);
        ssize_t r = recvmsg(e.sd, &mh, flags);
        if (r >= 0) {
            d.bytes = static_cast<size_t>(r);
            d.truncated = (mh.msg_flags & MSG_TRUNC) != 0;
            ipci_noteSender(e, from, mh.msg_namelen);
            return d;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            d.err = errno;
            d.code = IPC_ERROR;
            return d;
        }
        d.code = ipci_waitFd(e.sd, IpcWait::Read, dl, &d.why, d.buf);
        if (d.code != IPC_OK) return d;
    }
}

UINT32 sysFail(UINT32 line, const CHAR *format, int err) {
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(line, IPC_ERROR, format, errnoText(err, buf));
}

// ---- open / close --------------------------------------------------------------------------

UINT32 udpOpen(IPC_CONDUIT_STAT_t &e) {
    struct sockaddr_in addr {};
    if (UINT32 rc = ipci_parseAddress(e, true, addr); rc != IPC_OK) return rc;
    int sd = -1;
    if (UINT32 rc = ipci_socket(e, SOCK_DGRAM, sd); rc != IPC_OK) return rc;
    const bool broadcast = std::strcmp(e.options, "BROADCAST") == 0;
    int size = IPC_SOCKBUF_SIZE;
    int on = 1;
    if (e.io == IPC_IO_INPUT) {
        setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // One reader per conduit: without reuse a second receiver fails to bind instead of
        // silently sharing the port. Broadcast listeners share it on purpose.
        if (broadcast) setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(sd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            CHAR buf[kErrnoTextLen];
            UINT32 rc = IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(cond%d=%s) failed, bind: %s",
                                        static_cast<int>(e.handle), e.name, errnoText(errno, buf));
            ::close(sd);
            return rc;
        }
        // The address actually bound (a configured port 0 takes one the system picks).
        socklen_t alen = sizeof addr;
        getsockname(sd, reinterpret_cast<struct sockaddr *>(&addr), &alen);
    } else {
        setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (broadcast) setsockopt(sd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    e.sockAdr = addr;
    e.sd = static_cast<SINT16>(sd);
    e.state = IPC_CONDUIT_OPEN;
    return IPC_OK;
}

UINT32 udpClose(IPC_CONDUIT_STAT_t &e) {
    if (e.sd > 0) ::close(e.sd);
    e.sd = 0;
    return IPC_OK;
}

// ---- send ------------------------------------------------------------------------------------

UINT32 udpSendContiguous(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout) {
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    ipci_encodeHead(msg.head, image);
    struct iovec iov[2] = {{image, sizeof image}, {msg.body, msg.head.len}};
    const size_t want = sizeof image + msg.head.len;
    Datagram d = sendParts(e, iov, msg.head.len > 0 ? 2 : 1, IpcDeadline(timeout));
    if (d.code != IPC_OK && d.err == 0) return ipci_failWait(e, __LINE__, d.code, d.why);
    if (d.code != IPC_OK || d.bytes != want)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "length to send is %d, actually sent %d ",
                               static_cast<int>(want),
                               d.code == IPC_OK ? static_cast<int>(d.bytes) : -1);
    return IPC_OK;
}

UINT32 udpSend(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout) {
    const UINT32 len = msg.head.len;
    if (e.contiguousMsg == IPC_CONTROL_CONTIGUOUS_ON &&
        static_cast<UINT64>(len) + IPC_MSG_IMAGE_SIZE <= IPC_BLOCK_SIZE - 1)
        return udpSendContiguous(e, msg, timeout);

    UINT8 image[IPC_MSG_IMAGE_SIZE];
    ipci_encodeHead(msg.head, image);
    struct iovec iov = {image, sizeof image};
    Datagram d = sendParts(e, &iov, 1, IpcDeadline(timeout));
    if (d.code != IPC_OK && d.err == 0) {
        msg.head.len = 0;
        return ipci_failWait(e, __LINE__, d.code, d.why);
    }
    if (d.code != IPC_OK) return sysFail(__LINE__, "ipc_send failed, sendto: %s", d.err);
    UINT64 sent = d.bytes;
    const auto *body = static_cast<UINT8 *>(msg.body);
    for (UINT32 off = 0; off < len;) {
        const UINT32 block = len - off < IPC_BLOCK_SIZE ? len - off : IPC_BLOCK_SIZE;
        struct iovec part = {const_cast<UINT8 *>(body + off), block};
        d = sendParts(e, &part, 1, IpcDeadline(timeout));
        if (d.code != IPC_OK && d.err == 0) {
            msg.head.len = off;
            return ipci_failWait(e, __LINE__, d.code, d.why);
        }
        if (d.code != IPC_OK) return sysFail(__LINE__, "ipc_send failed, sendto: %s", d.err);
        if (d.bytes != block)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_send failed, short block (w): exp:%d act:%d",
                                   static_cast<int>(block), static_cast<int>(d.bytes));
        sent += d.bytes;
        off += block;
    }
    if (sent != static_cast<UINT64>(IPC_MSG_IMAGE_SIZE) + len) {
        msg.head.len =
            static_cast<UINT32>(sent > IPC_MSG_IMAGE_SIZE ? sent - IPC_MSG_IMAGE_SIZE : 0);
        return sysFail(__LINE__, "ipc_send failed, sendto: %s", EMSGSIZE);
    }
    return IPC_OK;
}

// ---- receive ---------------------------------------------------------------------------------

// Largest body a receive takes: the caller's limit, else the bound of unlimited receives.
UINT32 bodyLimit(const IpcRecvRequest &req) {
    return req.maxBody != 0 ? req.maxBody : IPC_MAX_RECV_BODY;
}

// One contiguous datagram into the header and `body` (room for `room` bytes). Under the entry's
// readyToRecv mutex, which a second thread does not wait for.
UINT32 udpRecvInto(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, void *body, UINT32 room,
                   const IpcRecvRequest &req) {
    if (pthread_mutex_trylock(&e.readyToRecv) != 0) {
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed on conduit mutex lock");
    }
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    struct iovec iov[2] = {{image, sizeof image}, {body, room}};
    Datagram d = recvParts(e, iov, room > 0 ? 2 : 1, IpcDeadline(req.timeout));
    pthread_mutex_unlock(&e.readyToRecv);
    msg.body = req.entryBody;
    if (d.code != IPC_OK) {
        msg.head.len = 0;
        if (d.err != 0) return sysFail(__LINE__, "ipc_recv failed, recvfrom: %s", d.err);
        return IPCi_error.fail(__LINE__, d.code, "%s: %s.", e.name, d.why);
    }
    if (d.bytes < IPC_MSG_IMAGE_SIZE) {
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_recv failed, short read hdr: exp:%d act:%d", IPC_MSG_IMAGE_SIZE,
                               static_cast<int>(d.bytes));
    }
    ipci_decodeHead(image, msg.head);
    if (d.truncated) {
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, body too big: exp:%d act:%d",
                               static_cast<int>(room),
                               static_cast<int>(d.bytes - IPC_MSG_IMAGE_SIZE));
    }
    msg.head.len = static_cast<UINT32>(d.bytes - IPC_MSG_IMAGE_SIZE);
    return IPC_OK;
}

UINT32 udpRecvContiguous(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req) {
    const UINT32 room = req.maxBody != 0 ? req.maxBody : IPC_MAX_CONTIGUOUS_BODY;
    if (req.entryBody != nullptr) return udpRecvInto(e, msg, req.entryBody, room, req);
    // No buffer: into a scratch body first, then a body of exactly the received length.
    void *scratch = ipci_allocBody(room);
    if (scratch == nullptr) {
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR, "%s: %s", e.name, "could not allocate memory");
    }
    UINT32 rc = udpRecvInto(e, msg, scratch, room, req);
    if (rc == IPC_OK && msg.head.len > 0) {
        void *body = ipci_allocBody(msg.head.len);
        if (body == nullptr) {
            msg.head.len = 0;
            rc =
                IPCi_error.fail(__LINE__, IPC_ERROR, "%s: %s", e.name, "could not allocate memory");
        } else {
            std::memcpy(body, scratch, msg.head.len);
            msg.body = body;
        }
    }
    mem_release(__LINE__, kIpcFile, scratch);
    return rc;
}

UINT32 udpRecv(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req) {
    if (e.contiguousMsg == IPC_CONTROL_CONTIGUOUS_ON) return udpRecvContiguous(e, msg, req);

    UINT8 image[IPC_MSG_IMAGE_SIZE];
    struct iovec iov = {image, sizeof image};
    Datagram d = recvParts(e, &iov, 1, IpcDeadline(req.timeout));
    if (d.code != IPC_OK) {
        msg.head.len = 0;
        if (d.err != 0) return sysFail(__LINE__, "ipc_recv failed, recvfrom: %s", d.err);
        return ipci_failWait(e, __LINE__, d.code, d.why);
    }
    // A header datagram must be exactly the image: a shorter one is no message, and a longer one
    // (a contiguous message, or anything else) would otherwise be cut and its rest taken for the
    // next message's body.
    if (d.bytes != IPC_MSG_IMAGE_SIZE) {
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_recv failed, short read hdr: exp:%d act:%d", IPC_MSG_IMAGE_SIZE,
                               static_cast<int>(d.bytes));
    }
    ipci_decodeHead(image, msg.head);
    msg.body = req.entryBody;
    const UINT32 len = msg.head.len;
    if ((req.maxBody != 0 && len > req.maxBody) ||
        (req.entryBody == nullptr && len > bodyLimit(req)))
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, body too big: exp:%d act:%d",
                               static_cast<int>(bodyLimit(req)), static_cast<int>(len));
    if (req.entryBody == nullptr && len == 0) return kIpcRecvDoneBare;

    void *allocated = nullptr;
    if (UINT32 rc = ipci_takeBody(e, msg, allocated); rc != IPC_OK) return rc;
    auto fail = [&](UINT32 got) {
        if (allocated != nullptr) mem_release(__LINE__, kIpcFile, allocated);
        msg.body = req.entryBody;
        msg.head.len = got;
    };
    auto *body = static_cast<UINT8 *>(msg.body);
    const UINT32 blockWait =
        req.timeout == IPC_WAIT_FOREVER ? IPC_WAIT_FOREVER : IPCi_udpBlockWaitMs;
    for (UINT32 off = 0; off < len;) {
        const UINT32 block = len - off < IPC_BLOCK_SIZE ? len - off : IPC_BLOCK_SIZE;
        struct iovec part = {body + off, block};
        d = recvParts(e, &part, 1, IpcDeadline(blockWait));
        if (d.code != IPC_OK) {
            fail(off);
            if (d.err != 0) return sysFail(__LINE__, "ipc_recv failed, recvfrom: %s", d.err);
            return ipci_failWait(e, __LINE__, d.code, d.why);
        }
        if (d.bytes != block || d.truncated) {
            fail(off);
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_recv failed, short body: exp:%d act:%d",
                                   static_cast<int>(block), static_cast<int>(d.bytes));
        }
        off += block;
    }
    return IPC_OK;
}

}  // namespace

const IpcTransport IPCi_udpTransport = {udpOpen, udpSend, udpRecv, udpClose, nullptr};
