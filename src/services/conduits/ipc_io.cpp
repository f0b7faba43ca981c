// Conduit I/O common to every transport: ipc_open, ipc_send, ipc_recv, ipc_close and ipc_ctrl
// (handle and state checks, counters, stamps), the transport table, waits on descriptors and the
// retrying reads and writes that the transports share.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cboundary.hpp"
#include "ipc_internal.h"
#include "mem.h"
#include "tmr.h"

namespace {

// The transports by conduit type. Shared memory plugs in at IPC_TYPE_SM (ipc_sm.cpp).
constexpr const IpcTransport *kTransports[IPC_TYPE_NULL + 1] = {
    /* IPC_TYPE_UDP    */ &IPCi_udpTransport,
    /* IPC_TYPE_PIPE   */ &IPCi_pipeTransport,
    /* IPC_TYPE_STDIO  */ &IPCi_pipeTransport,
    /* IPC_TYPE_FILE   */ &IPCi_pipeTransport,
    /* IPC_TYPE_SM     */ &IPCi_smTransport,
    /* IPC_TYPE_SEM    */ nullptr,
    /* IPC_TYPE_TCP    */ &IPCi_tcpTransport,
    /* IPC_TYPE_UDS    */ nullptr,
    /* IPC_TYPE_QUEUE  */ nullptr,
    /* IPC_TYPE_FIFO   */ nullptr,
    /* IPC_TYPE_PIPEOS */ nullptr,
    /* IPC_TYPE_SP     */ &IPCi_spTransport,
    /* IPC_TYPE_USB    */ &IPCi_spTransport,
    /* IPC_TYPE_NULL   */ nullptr,
};

constexpr SINT64 kNsPerMs = 1000000;

SINT64 monotonicNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<SINT64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Clamps a timeout in milliseconds to IPC_MAX_TIMEOUT_MS; values at or below the cap pass through
// unchanged.
UINT32 capMs(UINT32 timeout) {
    return timeout > IPC_MAX_TIMEOUT_MS ? IPC_MAX_TIMEOUT_MS : timeout;
}

// EAGAIN and EWOULDBLOCK may be the same or different values depending on the platform, so both
// are tested.
bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Shared loop of the retrying transfers. `step` moves bytes from `done` on and returns what the
// system call returned.
template <typename Step>
IpcIo transfer(int fd, size_t n, IpcWait dir, const IpcDeadline &dl, bool waitFirst, Step step) {
    // The result records the bytes moved so far and, on an early return, the reason: a failed
    // wait, end of file, or an errno.
    IpcIo io;
    // With waitFirst false, the descriptor is tried directly and polled only after it reports that
    // it would block. With waitFirst true, every step is preceded by a poll.
    bool wait = waitFirst;
    while (io.done < n) {
        if (wait) {
            // A failed wait (timeout or poll error) ends the transfer. io.done still counts what
            // was already moved, so a caller can tell a partial transfer from none.
            UINT32 rc = ipci_waitFd(fd, dir, dl, &io.why, io.buf);
            if (rc != IPC_OK) {
                io.code = rc;
                io.waitFailed = true;
                return io;
            }
        }
        // The step resumes at offset done, so a partial transfer continues where the last system
        // call stopped.
        ssize_t r = step(io.done);
        if (r > 0) {
            io.done += static_cast<size_t>(r);
            // After progress, the next step waits again only if the caller asked for a wait before
            // every step.
            wait = waitFirst;
            continue;
        }
        if (r == 0) {
            io.eof = true;  // reads only: the peer closed or the file ended
            return io;
        }
        // An interrupted call moved nothing, so it is retried at once without a wait.
        if (errno == EINTR) continue;
        // A descriptor that is not ready forces a wait before the retry, even when waitFirst is
        // false. The loop therefore never spins on EAGAIN, and the deadline bounds the wait.
        if (wouldBlock(errno)) {
            wait = true;
            continue;
        }
        // Any other errno ends the transfer. err keeps the errno for the caller's message, and
        // done keeps the count of bytes already moved.
        io.err = errno;
        io.code = IPC_ERROR;
        return io;
    }
    // Reached once all n bytes have moved. An n of zero returns at once, without any wait or
    // system call.
    return io;
}

}  // namespace

// ---- Deadlines and waits ----------------------------------------------------------------------

IpcDeadline::IpcDeadline(UINT32 timeoutMs)
    : forever_(timeoutMs == IPC_WAIT_FOREVER), once_(timeoutMs == 0), endNs_(0) {
    // IPC_WAIT_FOREVER means no end and zero means a single try; only other values compute an end,
    // after capping. For example, 250 ms gives endNs_ = now + 250,000,000.
    if (!forever_ && !once_)
        endNs_ = monotonicNs() + static_cast<SINT64>(capMs(timeoutMs)) * kNsPerMs;
}

// Converts the remaining time into poll's timeout argument: -1 blocks without limit and 0 returns
// at once.
int IpcDeadline::pollMs() const {
    if (forever_) return -1;
    if (once_) return 0;
    SINT64 left = endNs_ - monotonicNs();
    if (left <= 0) return 0;
    // Rounds up so that a remainder under a millisecond still waits instead of polling with zero.
    // For example, 1,500,000 ns left gives 2 ms.
    SINT64 ms = (left + kNsPerMs - 1) / kNsPerMs;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A zero-timeout deadline counts as spent from the start, so the first empty poll ends the wait. A
// forever deadline is never spent.
bool IpcDeadline::spent() const {
    if (forever_) return false;
    return once_ || monotonicNs() >= endNs_;
}

// Polls one descriptor for readability or writability until it is ready or the deadline is spent.
// On failure it points why at a reason, formatting errno text into buf.
UINT32 ipci_waitFd(int fd, IpcWait dir, const IpcDeadline &dl, const CHAR **why,
                   CHAR (&buf)[kErrnoTextLen]) {
    struct pollfd p {};
    p.fd = fd;
    p.events = dir == IpcWait::Read ? POLLIN : POLLOUT;
    for (;;) {
        // pollMs is recomputed on every pass, so a retry after EINTR or an early zero return waits
        // only for the time that is left.
        int r = poll(&p, 1, dl.pollMs());
        if (r > 0) {
            // POLLNVAL means the descriptor is not open. poll sets no errno for it, so EBADF is
            // reported in its place.
            if (p.revents & POLLNVAL) {
                *why = errnoText(EBADF, buf);
                return IPC_ERROR;
            }
            return IPC_OK;  // ready, or an error/hang-up that the next call reports
        }
        // EINTR falls through and polls again with the remaining time.
        if (r < 0 && errno != EINTR) {
            *why = errnoText(errno, buf);
            return IPC_ERROR;
        }
        // A zero return while time is still left, which rounding in pollMs allows, simply loops
        // and polls again.
        if (r == 0 && dl.spent()) {
            *why = "timed out";
            return IPC_TIMEOUT;
        }
    }
}

// Ignores SIGPIPE only while it still has its default action. A write to a closed peer then fails
// with EPIPE instead of ending the process, and a handler or ignore set elsewhere is left alone.
void ipci_noSigpipeDeath() {
    struct sigaction now {};
    // If the current action cannot be read, nothing is changed.
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Writes all n bytes of data, resuming at the offset that transfer passes in after each partial
// write.
IpcIo ipci_writeAll(int fd, const void *data, size_t n, const IpcDeadline &dl, bool waitFirst) {
    const auto *p = static_cast<const UINT8 *>(data);
    return transfer(fd, n, IpcWait::Write, dl, waitFirst,
                    [&](size_t done) { return ::write(fd, p + done, n - done); });
}

// Writes the whole scatter list as one stream; the total to move is the sum of the segment
// lengths.
IpcIo ipci_writeAllV(int fd, const struct iovec *iov, int count, const IpcDeadline &dl,
                     bool waitFirst) {
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    return transfer(fd, n, IpcWait::Write, dl, waitFirst, [&](size_t done) -> ssize_t {
        // The part of the vector that is still to go.
        struct iovec rest[4];
        int k = 0;
        // Skips segments already written in full and trims the first one that was partly written.
        // For example, lengths 10 and 20 with done 15 leave one segment of 15 bytes, starting 5
        // bytes into the second.
        size_t skip = done;
        // At most four segments are passed per call. Bytes beyond them are picked up by later
        // calls, because n still counts them.
        for (int i = 0; i < count && k < 4; ++i) {
            if (skip >= iov[i].iov_len) {
                skip -= iov[i].iov_len;
                continue;
            }
            rest[k].iov_base = static_cast<UINT8 *>(iov[i].iov_base) + skip;
            rest[k].iov_len = iov[i].iov_len - skip;
            skip = 0;
            ++k;
        }
        return ::writev(fd, rest, k);
    });
}

// Reads exactly n bytes unless end of file, a wait failure or an error comes first. io.eof with
// io.done short of n marks a short read.
IpcIo ipci_readFull(int fd, void *data, size_t n, const IpcDeadline &dl, bool waitFirst) {
    auto *p = static_cast<UINT8 *>(data);
    return transfer(fd, n, IpcWait::Read, dl, waitFirst,
                    [&](size_t done) { return ::read(fd, p + done, n - done); });
}

// ---- Shared helpers of the transports ---------------------------------------------------------

const IpcTransport *ipci_transport(IPC_CONDUIT_TYPE_t type) {
    // The cast to unsigned turns a negative type into a large value, so one comparison rejects
    // both ends. Types whose table entry is null also return null.
    auto i = static_cast<unsigned>(type);
    return i <= IPC_TYPE_NULL ? kTransports[i] : nullptr;
}

// Records a transport failure with the conduit name and reason, and returns code so callers can
// return it directly. A null reason prints as empty text.
UINT32 ipci_failWait(const IPC_CONDUIT_STAT_t &e, UINT32 line, UINT32 code, const CHAR *why) {
    return IPCi_error.fail(line, code, "%s: %s", e.name, why != nullptr ? why : "");
}

UINT32 ipci_socket(const IPC_CONDUIT_STAT_t &e, int type, int &sd) {
    // SOCK_CLOEXEC is set atomically with creation, so the descriptor is not inherited across
    // exec.
    sd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        CHAR buf[kErrnoTextLen];
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, socket: %s", e.name,
                               errnoText(errno, buf));
    }
    // A descriptor above SHRT_MAX is closed and refused, which keeps every descriptor this returns
    // within the range of a short.
    if (!ipci_fitsShort(sd)) {
        ::close(sd);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, socket: descriptor %d",
                               e.name, sd);
    }
    return IPC_OK;
}

// When the caller supplied no body, allocates one of head.len bytes and reports it in allocated,
// so the caller can release it. A caller-supplied body is used as is, and allocated stays null.
UINT32 ipci_takeBody(const IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, void *&allocated) {
    allocated = nullptr;
    if (msg.body != nullptr) return IPC_OK;
    allocated = ipci_allocBody(msg.head.len);
    if (allocated == nullptr) {
        // On allocation failure len is zeroed, so the message does not claim a body it lacks.
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR, "%s: %s", e.name, "could not allocate memory");
    }
    msg.body = allocated;
    return IPC_OK;
}

bool ipci_fitsShort(int fd) {
    return fd >= 0 && fd <= SHRT_MAX;
}

namespace {

// Whether the text is four decimal numbers separated by dots, the last of them 255.
bool lastOfFourIs255(const CHAR *text) {
    const CHAR *p = text;
    unsigned long last = 0;
    for (int i = 0; i < 4; ++i) {
        // Each part must begin with a digit, which also refuses the signs and spaces that strtoul
        // would accept.
        if (*p < '0' || *p > '9') return false;
        CHAR *end = nullptr;
        last = std::strtoul(p, &end, 10);
        p = end;
        if (i < 3 && *p++ != '.') return false;
    }
    return *p == '\0' && last == 255;
}

}  // namespace

// Parses e.param as host:port into addr. For UDP, a dotted host ending in 255 sets e.options to
// BROADCAST, and an EXTERNAL option replaces the address with INADDR_ANY.
UINT32 ipci_parseAddress(IPC_CONDUIT_STAT_t &e, bool udp, struct sockaddr_in &addr) {
    CHAR copy[IPC_NAME_LEN];
    // Works on a copy, so cutting the text at the colon leaves e.param intact.
    ipci_copyText(copy, e.param);
    CHAR *colon = std::strchr(copy, ':');
    if (colon == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_open(%s) failed, no \":\" found in address", e.name);
    *colon = '\0';
    const CHAR *host = copy;
    // The port text is reduced modulo 65536. For example, "host:70000" gives port 4464, and text
    // with no leading digits gives 0.
    auto port = static_cast<UINT16>(std::strtoul(colon + 1, nullptr, 10) % 65536);
    if (udp && lastOfFourIs255(host)) ipci_copyText(e.options, "BROADCAST");
    struct in_addr in {};
    if (inet_aton(host, &in) == 0 || in.s_addr == INADDR_NONE)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_open(%s) failed, inet_addr did not like \"%s\" as a param",
                               e.name, host);
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = in;
    if (udp && std::strcmp(e.options, "EXTERNAL") == 0) addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return IPC_OK;
}

// ---- The common operations --------------------------------------------------------------------

void ipci_countSend(IPC_CONDUIT_STAT_t &e, UINT32 rc) {
    // Every code other than IPC_OK and IPC_TIMEOUT counts as a failure.
    if (rc == IPC_OK)
        ++e.sendPassCnt;
    else if (rc == IPC_TIMEOUT)
        ++e.sendToutCnt;
    else
        ++e.sendFailCnt;
}

void ipci_countRecv(IPC_CONDUIT_STAT_t &e, UINT32 rc) {
    if (rc == IPC_OK)
        ++e.recvPassCnt;
    else if (rc == IPC_TIMEOUT)
        ++e.recvToutCnt;
    else
        ++e.recvFailCnt;
}

UINT32 ipci_notOpen(const IPC_CONDUIT_STAT_t &e, UINT32 line) {
    return IPCi_error.fail(line, IPC_ERROR, "ipc func failed because \"%s\" is not in open state",
                           e.name);
}

namespace {

// Nulls the handle after destroying the timer, so later calls find nothing to destroy.
void dropTimer(IPC_CONDUIT_STAT_t &e) {
    if (e.tmrHandle != nullptr) tmr_destroy(e.tmrHandle);
    e.tmrHandle = nullptr;
}

// The checks run first, then the header is stamped and handed to the transport's send. A rejected
// message is therefore never stamped.
UINT32 sendOn(IPC_CONDUIT_STAT_t &e, IPC_MSG_t *msg, UINT32 timeout) {
    if (e.io != IPC_IO_OUTPUT)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, %s is not an output conduit",
                               e.name);
    // A zero-length message may have a null body.
    if (msg == nullptr || (msg->head.len > 0 && msg->body == nullptr))
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, %s: message without body",
                               e.name);
    const IpcTransport *t = ipci_transport(e.type);
    if (t == nullptr || t->send == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_send failed, conduit %s type is invalid - %d", e.name,
                               static_cast<int>(e.type));
    ipci_stampSend(e, msg->head);
    return t->send(e, *msg, timeout);
}

UINT32 recvOn(IPC_CONDUIT_STAT_t &e, IPC_MSG_t *msg, UINT32 timeout) {
    if (msg == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, %s: no message record",
                               e.name);
    if (e.io != IPC_IO_INPUT) {
        // len is zeroed so that the caller does not read a stale length after the failed receive.
        msg->head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, %s is not an input conduit",
                               e.name);
    }
    // Snapshots the timeout and the caller's len and body before the transport can change msg.
    IpcRecvRequest req{timeout, msg->head.len, msg->body};
    // The timer, when one exists, is armed with the capped timeout multiplied by 1000. For
    // example, 50 becomes 50000.
    if (e.tmrHandle != nullptr && tmr_setup(e.tmrHandle, capMs(timeout) * 1000u) != 1) {
        CHAR *text = nullptr;
        tmr_error(nullptr, &text);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "tmr_setup() failed, %s",
                               text != nullptr ? text : "");
    }
    const IpcTransport *t = ipci_transport(e.type);
    if (t == nullptr || t->recv == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_recv failed, conduit %s type is invalid - %d", e.name,
                               static_cast<int>(e.type));
    UINT32 rc = t->recv(e, *msg, req);
    // Only IPC_OK gets receipt stamps; kIpcRecvDoneBare and failures return unstamped.
    if (rc == IPC_OK) ipci_completeRecv(msg->head);
    return rc;
}

}  // namespace

void ipci_release(IPC_CONDUIT_STAT_t &e) {
    const IpcTransport *t = ipci_transport(e.type);
    // A TCP conduit counts as holding resources whenever its socket is above zero, even when it is
    // not open; descriptor 0 does not count.
    const bool holds = e.state == IPC_CONDUIT_OPEN || (e.type == IPC_TYPE_TCP && e.sd > 0);
    if (holds && t != nullptr && t->close != nullptr) t->close(e);
    dropTimer(e);
    // Only an open conduit changes state here; any other state is left as it was.
    if (e.state == IPC_CONDUIT_OPEN) e.state = IPC_CONDUIT_CLOSED;
}

UINT32 ipc_open(CHAR *conduitName, IPC_CONDUIT_t *conduit) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        if (conduit == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_open(%s) failed, no place for the handle",
                                   conduitName != nullptr ? conduitName : "");
        *conduit = -1;
        IPC_CONDUIT_STAT_t *e = ipci_find(conduitName);
        if (e == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_open(%s) failed. not a valid conduit, check the .cfg file",
                                   conduitName != nullptr ? conduitName : "");
        // The handle is the entry's index in IPCi_stat.conduit. It is stored even when opening
        // later fails, so an already-open conduit hands back its handle together with
        // IPC_ALREADY_OPEN.
        const auto handle = static_cast<IPC_CONDUIT_t>(e - IPCi_stat.conduit);
        e->handle = handle;
        *conduit = handle;
        if (e->state == IPC_CONDUIT_OPEN)
            return IPCi_error.fail(__LINE__, IPC_ALREADY_OPEN,
                                   "ipc_open(%s) failed. conduit already opened", e->name);
        const IpcTransport *t = ipci_transport(e->type);
        if (t == nullptr || t->open == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_open(%s) failed, bad \"type\" int ipci_stat", e->name);
        // A timer left from an earlier open is reused; a new one is created only when none is
        // held.
        if (e->tmrHandle == nullptr && tmr_create(&e->tmrHandle) != 1) {
            e->tmrHandle = nullptr;
            CHAR *text = nullptr;
            tmr_error(nullptr, &text);
            return IPCi_error.fail(__LINE__, IPC_ERROR, "tmr_create(%s) failed, %s", e->name,
                                   text != nullptr ? text : "");
        }
        UINT32 rc = t->open(*e);
        // A failed transport open drops the timer, so no timer outlives a conduit that never
        // opened.
        if (rc != IPC_OK) dropTimer(*e);
        return rc;
    });
}

UINT32 ipc_send(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        // The call counter rises before the state check. A call on a closed conduit is therefore
        // counted as a call but not as a pass, timeout or failure.
        ++e->sendCallCnt;
        if (e->state != IPC_CONDUIT_OPEN) return ipci_notOpen(*e, __LINE__);
        UINT32 rc = sendOn(*e, message, timeout);
        ipci_countSend(*e, rc);
        return rc;
    });
}

UINT32 ipc_recv(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        ++e->recvCallCnt;
        if (e->state != IPC_CONDUIT_OPEN) return ipci_notOpen(*e, __LINE__);
        UINT32 rc = recvOn(*e, message, timeout);
        if (rc == kIpcRecvDoneBare) return IPC_OK;  // complete, but neither stamped nor counted
        ipci_countRecv(*e, rc);
        return rc;
    });
}

UINT32 ipc_close(IPC_CONDUIT_t *conduit) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        if (e->state != IPC_CONDUIT_OPEN) return ipci_notOpen(*e, __LINE__);
        const IpcTransport *t = ipci_transport(e->type);
        UINT32 rc = t != nullptr && t->close != nullptr ? t->close(*e) : IPC_OK;
        // If the transport's close fails, the conduit stays open with its timer, so the close can
        // be tried again.
        if (rc != IPC_OK) return rc;
        dropTimer(*e);
        e->state = IPC_CONDUIT_CLOSED;
        return IPC_OK;
    });
}

namespace {

// Sets the receive buffer size for input conduits and the send buffer size for output conduits on
// e.sd.
UINT32 setSockBuf(IPC_CONDUIT_STAT_t &e, int size) {
    if (e.state != IPC_CONDUIT_OPEN) return ipci_notOpen(e, __LINE__);
    int opt;
    if (e.io == IPC_IO_INPUT)
        opt = SO_RCVBUF;
    else if (e.io == IPC_IO_OUTPUT)
        opt = SO_SNDBUF;
    else
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "error: %s(neither input nor output conduit) %08X",
                               "invalud conduit direction", static_cast<unsigned>(e.io));
    if (setsockopt(e.sd, SOL_SOCKET, opt, &size, sizeof size) != 0) {
        int err = errno;
        CHAR buf[kErrnoTextLen];
        return IPCi_error.fail(__LINE__, IPC_ERROR, "error: setsockopt failed %s %08X",
                               errnoText(err, buf), static_cast<unsigned>(err));
    }
    return IPC_OK;
}

// Receives and drops every message that is ready.
void flush(IPC_CONDUIT_t *conduit) {
    // Repeats zero-timeout receives until one returns anything but IPC_OK, releasing each body
    // that is not lent.
    for (;;) {
        IPC_MSG_t msg;
        std::memset(static_cast<void *>(&msg), 0, sizeof msg);
        UINT32 rc = ipc_recv(conduit, &msg, 0);
        // A zero-copy shared-memory receive lends a body inside the segment: not ours to free.
        bool lent = IPCi_stat.conduit[*conduit].smZeroCopyCtrl == IPC_CONTROL_SM_ZERO_COPY_UPDATE;
        if (msg.body != nullptr && !lent) mem_release(__LINE__, kIpcFile, msg.body);
        // The body left by the last, failing receive is released before returning as well.
        if (rc != IPC_OK) return;
    }
}

}  // namespace

UINT32 ipc_ctrl(IPC_CONDUIT_t *conduit, IPC_CONTROL_t control) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        int value;  // as the caller stored it: a C caller may hand over any number
        // memcpy reads the stored bits without any enum conversion, so an out-of-range number
        // reaches the default case.
        std::memcpy(&value, &control, sizeof value);
        switch (value) {
            case IPC_CONTROL_FLUSH:
                flush(conduit);
                return IPC_OK;
            case IPC_CONTROL_CONTIGUOUS_ON:
            case IPC_CONTROL_CONTIGUOUS_OFF:
                // contiguousMsg keeps the enum value itself, while smZeroCopyCtrl below keeps it
                // as a UINT32.
                e->contiguousMsg = control;
                return IPC_OK;
            case IPC_CONTROL_SM_ZERO_COPY_INIT:
            case IPC_CONTROL_SM_ZERO_COPY_SEND:
            case IPC_CONTROL_SM_ZERO_COPY_RECV:
                e->smZeroCopyCtrl = static_cast<UINT32>(control);
                return IPC_OK;
            case IPC_CONTROL_SP_HEADER_ON:
                e->spHeaderFlag = 1;
                return IPC_OK;
            case IPC_CONTROL_SP_HEADER_OFF:
                e->spHeaderFlag = 0;
                return IPC_OK;
            case IPC_CONTROL_SET_UDP_SOCKBUF_128K:
                return setSockBuf(*e, IPC_SOCKBUF_128K);
            case IPC_CONTROL_RESET_UDP_SOCKBUF:
                return setSockBuf(*e, IPC_SOCKBUF_SIZE);
            default:
                return IPCi_error.fail(__LINE__, IPC_ERROR, "invalid control %d", value);
        }
    });
}
