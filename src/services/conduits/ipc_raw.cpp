// Tcp connections and raw transfer on udp and tcp conduits (ipc_accept, ipc_connect,
// ipc_rawSend, ipc_rawRecv), the one-call command exchange ipc_sendCommand, and the run-time
// changes of the table ipc_regRspConduit and ipc_setUdp.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cboundary.hpp"
#include "ipc_tcp_internal.h"
#include "mem.h"

namespace {

// Largest raw transfer in either direction: rawSendOn refuses a longer buffer, and rawRecvOn uses
// it as the receive capacity when the caller passes *buffLen as 0.
constexpr UINT32 kRawMax = IPC_BLOCK_SIZE;  // largest raw transfer
constexpr UINT32 kCommandSendMs = 1000;     // ipc_sendCommand's send time-out
// With sizeof "RspIn" being 6 (five letters and the NUL), a process name of at most 32 - 6 = 26
// characters fits; the refusal in ipc_regRspConduit reports that same figure.
constexpr size_t kRspNameLen = 32;          // "%sRspIn" with its NUL

// The prepared socket of a tcp conduit of the given direction, or the refusal.
UINT32 preparedTcp(const IPC_CONDUIT_STAT_t &e, IPC_IO_t io, const CHAR *op, UINT32 line) {
    // A socket descriptor of 0 or below counts as not prepared, as does a conduit of another type
    // or direction; nothing is waited on or closed before this check passes.
    if (e.type != IPC_TYPE_TCP || e.io != io || e.sd <= 0)
        return IPCi_error.fail(line, IPC_ERROR, "%s(%s) failed, not a prepared tcp %s conduit", op,
                               e.name, io == IPC_IO_INPUT ? "input" : "output");
    return IPC_OK;
}

// The checks that raw transfer makes before anything moves.
UINT32 rawChecks(const IPC_CONDUIT_STAT_t &e, IPC_IO_t io) {
    // The checks run in this order and the first one that fails stores its error line, so a closed
    // conduit is reported as not open whatever else is wrong with it.
    if (e.state != IPC_CONDUIT_OPEN) return ipci_notOpen(e, __LINE__);
    if (e.io != io)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, %s is not an %s conduit",
                               e.name, io == IPC_IO_OUTPUT ? "output" : "input");
    if (e.contiguousMsg != IPC_CONTROL_CONTIGUOUS_ON)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, %s is not contiguous conduit",
                               e.name);
    if (e.type != IPC_TYPE_UDP && e.type != IPC_TYPE_TCP)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, %s is not a udp/tcp conduit",
                               e.name);
    return IPC_OK;
}

// Tcp hands the whole buffer to ipci_tcpSendAll on the connection's data descriptor. Udp first
// waits for the socket to become writable within the deadline, then sends one datagram to
// e.sockAdr.
UINT32 rawSendOn(IPC_CONDUIT_STAT_t &e, const void *buff, UINT32 buffLen, UINT32 timeout) {
    if (UINT32 rc = rawChecks(e, IPC_IO_OUTPUT); rc != IPC_OK) return rc;
    if (buffLen > kRawMax)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_send failed buffer size(%d) grater than actual(%d)",
                               static_cast<int>(buffLen), static_cast<int>(kRawMax));
    // A null buffer is accepted only with length 0, which then sends an empty datagram or nothing
    // on tcp.
    if (buff == nullptr && buffLen > 0)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, %s: no buffer", e.name);
    const IpcDeadline dl(timeout);
    if (e.type == IPC_TYPE_TCP) {
        // Every byte goes, so that the peer's stream never loses a piece of what was given.
        struct iovec iov = {const_cast<void *>(buff), buffLen};
        size_t sent = 0;
        int err = 0;
        const int fd = ipci_tcpDataFd(e);
        // A conduit without a data descriptor takes the same path as a connection the peer
        // dropped, so the caller sees IPC_CONNECTION_LOST in both cases.
        TcpXfer x = fd < 0 ? TcpXfer::Lost : ipci_tcpSendAll(fd, &iov, 1, dl, &sent, &err);
        switch (x) {
            case TcpXfer::Done:
                return IPC_OK;
            case TcpXfer::Timeout:
                return ipci_failWait(e, __LINE__, IPC_TIMEOUT, "timed out");
            case TcpXfer::Lost:
            case TcpXfer::Stalled:
                ipci_tcpLost(e);
                return IPCi_error.fail(__LINE__, IPC_CONNECTION_LOST,
                                       "send failed the tcp connection lost");
            // Any other outcome reports how many bytes ipci_tcpSendAll recorded as sent before it
            // stopped.
            default:
                return IPCi_error.fail(__LINE__, IPC_ERROR,
                                       "length to send is %d, actually sent %d ",
                                       static_cast<int>(buffLen), static_cast<int>(sent));
        }
    }
    const CHAR *why = nullptr;
    CHAR buf[kErrnoTextLen];
    // The wait's own code (a time-out, for example) and its reason text go to ipci_failWait, so a
    // udp send that times out is reported the same way as a tcp one.
    if (UINT32 rc = ipci_waitFd(e.sd, IpcWait::Write, dl, &why, buf); rc != IPC_OK)
        return ipci_failWait(e, __LINE__, rc, why);
    ssize_t r;
    // Only an interrupting signal causes a retry; any other failure, or a datagram that went out
    // short, is reported below.
    do {
        r = sendto(e.sd, buff, buffLen, 0, reinterpret_cast<const struct sockaddr *>(&e.sockAdr),
                   sizeof e.sockAdr);
    } while (r < 0 && errno == EINTR);
    // A failed sendto is reported as 0 bytes sent rather than as a negative count.
    if (r != static_cast<ssize_t>(buffLen))
        return IPCi_error.fail(__LINE__, IPC_ERROR, "length to send is %d, actually sent %d ",
                               static_cast<int>(buffLen), static_cast<int>(r < 0 ? 0 : r));
    return IPC_OK;
}

// When *buff is null, a buffer of the capacity is allocated with mem_get and left in *buff for the
// caller to release. For example, *buff null and *buffLen 0 allocate kRawMax bytes. *buffLen is
// zeroed before the wait, so after any later failure it reads 0 while the buffer stays allocated.
UINT32 rawRecvOn(IPC_CONDUIT_STAT_t &e, void **buff, UINT32 *buffLen, UINT32 timeout) {
    if (UINT32 rc = rawChecks(e, IPC_IO_INPUT); rc != IPC_OK) return rc;
    if (buff == nullptr || buffLen == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, %s: no buffer", e.name);
    const UINT32 capacity = *buffLen != 0 ? *buffLen : kRawMax;
    if (*buff == nullptr) {
        *buff = mem_get(__LINE__, kIpcFile, capacity);
        if (*buff == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_recv failed, unable to allocate(%d) memory",
                                   static_cast<int>(capacity));
    }
    *buffLen = 0;
    CHAR buf[kErrnoTextLen];
    const bool tcp = e.type == IPC_TYPE_TCP;
    // Tcp reads the accepted connection; udp reads the conduit's own bound socket.
    const int fd = tcp ? ipci_tcpDataFd(e) : e.sd;
    if (fd < 0)
        return IPCi_error.fail(__LINE__, IPC_CONNECTION_LOST,
                               "ipc_recv failed, tcp connection is broken: %s",
                               errnoText(EPIPE, buf));
    const CHAR *why = nullptr;
    // Unlike the send path, a failed wait is stored here with the wait's code and reason directly,
    // without ipci_failWait.
    if (UINT32 rc = ipci_waitFd(fd, IpcWait::Read, IpcDeadline(timeout), &why, buf); rc != IPC_OK)
        return IPCi_error.fail(__LINE__, rc, "%s", why);
    ssize_t r;
    do {
        if (tcp) {
            // One recv returns whatever the stream holds, up to the capacity, with no message
            // boundaries. On udp, one recvfrom takes exactly one datagram.
            r = recv(fd, *buff, capacity, 0);
        } else {
            struct sockaddr_in from {};
            socklen_t len = sizeof from;
            r = recvfrom(fd, *buff, capacity, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            // The sender's address is passed on for each datagram that arrives, including an empty
            // one.
            if (r >= 0) ipci_noteSender(e, from, len);
        }
    } while (r < 0 && errno == EINTR);
    // On tcp, 0 bytes means the peer closed the connection, and errors that ipci_tcpPeerGone
    // recognises mean the same. Both are reported with the EPIPE text, whatever errno actually
    // was.
    if ((tcp && r == 0) || (tcp && r < 0 && ipci_tcpPeerGone(errno))) {
        ipci_tcpLost(e);
        return IPCi_error.fail(__LINE__, IPC_CONNECTION_LOST,
                               "ipc_recv failed, tcp connection is broken: %s",
                               errnoText(EPIPE, buf));
    }
    if (r < 0)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, recvfrom: %s",
                               errnoText(errno, buf));
    *buffLen = static_cast<UINT32>(r);
    return IPC_OK;
}

// Waits until the listening socket is readable, then replaces any earlier connection with the new
// one. The conduit keeps one connection at a time in tcpSd, where 0 means none.
UINT32 acceptOn(IPC_CONDUIT_STAT_t &e, UINT32 timeout) {
    if (UINT32 rc = preparedTcp(e, IPC_IO_INPUT, "ipc_accept", __LINE__); rc != IPC_OK) return rc;
    const CHAR *why = nullptr;
    CHAR buf[kErrnoTextLen];
    if (UINT32 rc = ipci_waitFd(e.sd, IpcWait::Read, IpcDeadline(timeout), &why, buf); rc != IPC_OK)
        return IPCi_error.fail(__LINE__, rc, "%s", why);
    if (e.tcpSd > 0) ::close(e.tcpSd);
    e.tcpSd = 0;
    socklen_t len = sizeof e.cli_addr;
    int sd;
    do {
        sd = accept4(e.sd, reinterpret_cast<struct sockaddr *>(&e.cli_addr), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (sd < 0 && errno == EINTR);
    // Readiness was reported but no connection was left to take. This is reported as a time-out
    // through setCode alone, without an error line, so the caller simply calls again.
    if (sd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        IPCi_error.setCode(IPC_TIMEOUT);
        return IPC_TIMEOUT;  // the waiting connection went away again
    }
    // The connection descriptor must fit the SINT16 field tcpSd. One that does not is closed and
    // reported as if the process were out of descriptors (EMFILE).
    if (sd >= 0 && !ipci_fitsShort(sd)) {
        ::close(sd);
        sd = -1;
        errno = EMFILE;
    }
    if (sd < 0)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(cond%d=%s) failed, accept: %s",
                               static_cast<int>(e.handle), e.name, errnoText(errno, buf));
    e.tcpSd = static_cast<SINT16>(sd);
    // The peer's dotted address, as a udp receive leaves its sender's.
    inet_ntop(AF_INET, &e.cli_addr.sin_addr, e.sockAdrStr, sizeof e.sockAdrStr);
    e.state = IPC_CONDUIT_OPEN;
    return IPC_OK;
}

// Each call makes one connect attempt. EINPROGRESS (or EALREADY, or EINTR) is returned as
// IPC_TIMEOUT so the caller can repeat the call. For example, a first call gets EINPROGRESS, and a
// later call made after the handshake gets EISCONN and marks the conduit open.
UINT32 connectOn(IPC_CONDUIT_STAT_t &e) {
    if (UINT32 rc = preparedTcp(e, IPC_IO_OUTPUT, "ipc_connect", __LINE__); rc != IPC_OK) return rc;
    int r =
        ::connect(e.sd, reinterpret_cast<const struct sockaddr *>(&e.sockAdr), sizeof e.sockAdr);
    if (r == 0 || errno == EISCONN) {
        e.state = IPC_CONDUIT_OPEN;
        return IPC_OK;
    }
    if (errno == EINPROGRESS || errno == EALREADY || errno == EINTR) {
        IPCi_error.setCode(IPC_TIMEOUT);
        return IPC_TIMEOUT;
    }
    const int err = errno;
    // A refused attempt leaves the socket unusable: the next call starts on a fresh one.
    ipci_tcpLost(e);
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_connect(cond%d=%s) failed, connect: %s",
                           static_cast<int>(e.handle), e.name, errnoText(err, buf));
}

}  // namespace

// Runs inside cBoundary with IPC_ERROR as its fallback code. A handle with no entry returns
// IPC_ERROR as stored by ipci_entry.
UINT32 ipc_accept(IPC_CONDUIT_t *conduit, UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        return e == nullptr ? IPC_ERROR : acceptOn(*e, timeout);
    });
}

UINT32 ipc_connect(IPC_CONDUIT_t *conduit) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        return e == nullptr ? IPC_ERROR : connectOn(*e);
    });
}

UINT32 ipc_rawSend(IPC_CONDUIT_t *conduit, void *buff, UINT32 buffLen,
                   UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        // The call counter goes up before the open check, so calls on a closed conduit are counted
        // as well. ipci_countSend receives every result from an open conduit.
        ++e->sendCallCnt;
        if (e->state != IPC_CONDUIT_OPEN) return ipci_notOpen(*e, __LINE__);
        UINT32 rc = rawSendOn(*e, buff, buffLen, timeout);
        ipci_countSend(*e, rc);
        return rc;
    });
}

UINT32 ipc_rawRecv(IPC_CONDUIT_t *conduit, void **buff, UINT32 *buffLen,
                   UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        ++e->recvCallCnt;
        if (e->state != IPC_CONDUIT_OPEN) return ipci_notOpen(*e, __LINE__);
        UINT32 rc = rawRecvOn(*e, buff, buffLen, timeout);
        ipci_countRecv(*e, rc);
        return rc;
    });
}

// Opens the command and response conduits, accepting ones that are already open. It sends one
// message with the given id and the response flag set, closes the command conduit, and then waits
// up to rspTimeout for the reply in rsp.
UINT32 ipc_sendCommand(CHAR *cmdConduitName, CHAR *rspConduitName, UINT32 id, void *cmd,
                       UINT32 cmdLen, void *rsp, UINT32 rspTimeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_t cmdC = -1;
        IPC_CONDUIT_t rspC = -1;
        UINT32 rc = ipc_open(cmdConduitName, &cmdC);
        if (rc != IPC_OK && rc != IPC_ALREADY_OPEN) return IPC_ERROR;
        rc = ipc_open(rspConduitName, &rspC);
        if (rc != IPC_OK && rc != IPC_ALREADY_OPEN) {
            ipc_close(&cmdC);
            IPCi_error.setCode(IPC_ERROR);
            return IPC_ERROR;
        }
        IPC_MSG_t msg;
        std::memset(static_cast<void *>(&msg), 0, sizeof msg);
        msg.head.id = id;
        // Only the two letters are copied, without a NUL. The rest of desc stays zero from the
        // memset above.
        std::memcpy(msg.head.desc, "id", 2);
        msg.head.rsp = 1;
        msg.head.len = cmdLen;
        msg.body = cmd;
        if (ipc_send(&cmdC, &msg, kCommandSendMs) != IPC_OK) {
            ipc_close(&rspC);
            IPCi_error.setCode(IPC_ERROR);
            return IPC_ERROR;
        }
        ipc_close(&cmdC);
        msg.body = rsp;
        msg.head.len = cmdLen;
        rc = ipc_recv(&rspC, &msg, rspTimeout);
        // Without a buffer of the caller's the layer allocated the body; nobody would free it.
        if (rc == IPC_OK && rsp == nullptr && msg.body != nullptr)
            mem_release(__LINE__, kIpcFile, msg.body);
        if (rc != IPC_OK) {
            IPCi_error.setCode(IPC_ERROR);
            return IPC_ERROR;
        }
        // The response conduit is closed here only when the exchange succeeded.
        ipc_close(&rspC);
        return IPC_OK;
    });
}

// Adds or updates a udp output entry named "<pname>RspIn" whose parameter is "address:port", with
// the target "*" and options "NONE".
UINT32 ipc_regRspConduit(CHAR *pname, CHAR *ipAddress, UINT32 port) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        if (pname == nullptr || ipAddress == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_regRspConduit failed, called with a null name or address");
        // The caller's own string is cut at its first dot, in place; "proc.x" becomes "proc".
        if (CHAR *dot = std::strchr(pname, '.'); dot != nullptr) *dot = '\0';
        CHAR name[kRspNameLen];
        // snprintf returns the length it would have written, so a value of 32 or more means the
        // name was cut and is refused.
        if (std::snprintf(name, sizeof name, "%sRspIn", pname) >= static_cast<int>(sizeof name))
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_regRspConduit failed, process name \"%s\" too long (at "
                                   "most %d characters)",
                                   pname, static_cast<int>(kRspNameLen - sizeof "RspIn"));
        IPC_CONDUIT_STAT_t *e = ipci_find(name);
        if (e == nullptr) {
            if (IPCi_stat.conduitCount >= IPC_MAX_CONDUITS)
                return IPCi_error.fail(__LINE__, IPC_ERROR,
                                       "number of conduits exceeded - cfg file line %d, conduit %s",
                                       0, name);
            // The count is incremented before the entry is indexed, so with 3 conduits the new
            // entry is conduit[4] and the count becomes 4.
            e = &IPCi_stat.conduit[++IPCi_stat.conduitCount];
        }
        ipci_copyText(e->name, name);
        std::snprintf(e->param, sizeof e->param, "%s:%u", ipAddress, static_cast<unsigned>(port));
        e->type = IPC_TYPE_UDP;
        e->dir = IPC_DIR_UNI;
        ipci_copyText(e->options, "NONE");
        e->io = IPC_IO_OUTPUT;
        ipci_copyText(e->toName, "*");
        return IPC_OK;
    });
}

// Replaces only the parameter text, with a null value giving an empty string; the conduit's state
// and descriptors are not touched here.
UINT32 ipc_setUdp(IPC_CONDUIT_t *conduit, CHAR *value) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entryInRange(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        ipci_copyText(e->param, value != nullptr ? value : "");
        return IPC_OK;
    });
}
