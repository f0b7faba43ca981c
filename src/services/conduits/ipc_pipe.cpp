// Byte-stream conduits: named pipes, files and standard input/output. A message is its 176-byte
// image followed by its body, written in one piece where the system allows (a pipe takes up to
// PIPE_BUF bytes whole, so that the messages of several writers never mix).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ipc_internal.h"
#include "mem.h"
#include "tmr.h"

namespace {

constexpr UINT32 kBodyGraceMs = 2000;

UINT32 openFail(IPC_CONDUIT_STAT_t &e, UINT32 line, const CHAR *what, int err) {
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(line, IPC_ERROR, "ipc_open(%s) failed, %s: %s", e.name, what,
                           errnoText(err, buf));
}

// open() that goes on after an interrupted wait (a fifo open blocks until the other side comes).
int openRetry(const CHAR *path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The input side of a pipe: a named pipe that exists at the path is made anew; anything else
// there is left alone and the open fails.
UINT32 makeFifo(IPC_CONDUIT_STAT_t &e) {
    struct stat st {};
    if (lstat(e.param, &st) == 0 && S_ISFIFO(st.st_mode)) ::unlink(e.param);
    if (mkfifo(e.param, 0700) != 0) return openFail(e, __LINE__, "mkfifo", errno);
    return IPC_OK;
}

UINT32 pipeOpen(IPC_CONDUIT_STAT_t &e) {
    const bool input = e.io == IPC_IO_INPUT;
    if (!input) ipci_noSigpipeDeath();
    int fd = -1;
    switch (e.type) {
        case IPC_TYPE_STDIO:
            e.fd = input ? 0 : 1;
            e.state = IPC_CONDUIT_OPEN;
            return IPC_OK;
        case IPC_TYPE_PIPE:
            if (input) {
                if (UINT32 rc = makeFifo(e); rc != IPC_OK) return rc;
                fd = openRetry(e.param, O_RDONLY);
            } else {
                fd = openRetry(e.param, O_WRONLY);
            }
            break;
        case IPC_TYPE_FILE:
            if (input) {
                fd = openRetry(e.param, O_RDONLY);
            } else {
                // Made anew, never through a link that someone left at the path.
                ::unlink(e.param);
                fd = openRetry(e.param, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
            }
            break;
        default:
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_open(%s) failed, bad \"type\" int ipci_stat", e.name);
    }
    if (fd < 0) return openFail(e, __LINE__, "open", errno);
    if (!ipci_fitsShort(fd)) {
        ::close(fd);
        return openFail(e, __LINE__, "open", EMFILE);
    }
    // A pipe's writer does not block: a full pipe waits in poll, under the time-out. Readers
    // block, so that a receive without a time-out reads at once.
    if (e.type == IPC_TYPE_PIPE && !input) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    e.fd = static_cast<SINT16>(fd);
    e.state = IPC_CONDUIT_OPEN;
    return IPC_OK;
}

UINT32 pipeClose(IPC_CONDUIT_STAT_t &e) {
    if (e.type != IPC_TYPE_STDIO && e.fd >= 0) ::close(e.fd);
    e.fd = -1;
    return IPC_OK;
}

// Whether to wait in poll before each call: on a descriptor that blocks (readers, standard
// output) unless the caller waits without limit; never on files, which are always ready, or on a
// pipe's non-blocking writer, which waits when the pipe is full.
bool waitFirst(const IPC_CONDUIT_STAT_t &e, const IpcDeadline &dl) {
    if (e.type == IPC_TYPE_FILE) return false;
    if (e.type == IPC_TYPE_PIPE && e.io == IPC_IO_OUTPUT) return false;
    return !dl.forever();
}

UINT32 pipeSend(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout) {
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    ipci_encodeHead(msg.head, image);
    struct iovec iov[2] = {{image, sizeof image}, {msg.body, msg.head.len}};
    const size_t want = sizeof image + msg.head.len;
    const IpcDeadline dl(timeout);
    IpcIo io = ipci_writeAllV(e.fd, iov, msg.head.len > 0 ? 2 : 1, dl, waitFirst(e, dl));
    if (io.waitFailed) return ipci_failWait(e, __LINE__, io.code, io.why);
    if (io.code != IPC_OK) {
        CHAR buf[kErrnoTextLen];
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, write: %s",
                               errnoText(io.err, buf));
    }
    if (io.done != want)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_send failed, short block count exp:%d act:%d",
                               static_cast<int>(want), static_cast<int>(io.done));
    return IPC_OK;
}

UINT32 readFail(IPC_CONDUIT_STAT_t &e, const IpcIo &io, UINT32 line) {
    if (io.waitFailed) return ipci_failWait(e, line, io.code, io.why);
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(line, IPC_ERROR, "ipc_recv failed, read: %s", errnoText(io.err, buf));
}

UINT32 pipeRecv(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req) {
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    const IpcDeadline headDl(req.timeout);
    IpcIo io = ipci_readFull(e.fd, image, sizeof image, headDl, waitFirst(e, headDl));
    msg.body = req.entryBody;
    if (io.code != IPC_OK) {
        msg.head.len = 0;
        return readFail(e, io, __LINE__);
    }
    if (io.done < sizeof image) {
        msg.head.len = 0;
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_recv failed, short hdr read: exp:%d act:%d", IPC_MSG_IMAGE_SIZE,
                               static_cast<int>(io.done));
    }
    ipci_decodeHead(image, msg.head);
    const UINT32 len = msg.head.len;
    const UINT32 limit = req.maxBody != 0 ? req.maxBody : IPC_MAX_RECV_BODY;
    if ((req.maxBody != 0 || req.entryBody == nullptr) && len > limit)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, body too big: exp:%d act:%d",
                               static_cast<int>(limit), static_cast<int>(len));
    // What is left of the time-out goes to the body, but never less than the wait of a udp body
    // block: once the header is taken, giving up early would leave the stream in mid-message.
    UINT32 left = IPC_WAIT_FOREVER;
    if (req.timeout != IPC_WAIT_FOREVER) {
        SINT32 leftUs = 0;
        if (e.tmrHandle != nullptr) tmr_check(e.tmrHandle, &leftUs);
        left = leftUs > 0 ? static_cast<UINT32>(leftUs) / 1000u : 0;
        if (left < kBodyGraceMs) left = kBodyGraceMs;
    }
    void *allocated = nullptr;
    if (UINT32 rc = ipci_takeBody(e, msg, allocated); rc != IPC_OK) return rc;
    const IpcDeadline bodyDl(left);
    io = ipci_readFull(e.fd, msg.body, len, bodyDl, waitFirst(e, bodyDl));
    if (io.code == IPC_OK && io.done == len) return IPC_OK;
    if (allocated != nullptr) mem_release(__LINE__, kIpcFile, allocated);
    msg.body = req.entryBody;
    if (io.code != IPC_OK) {
        msg.head.len = 0;
        return readFail(e, io, __LINE__);
    }
    msg.head.len = static_cast<UINT32>(io.done);
    return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, short body read: exp:%d act:%d",
                           static_cast<int>(len), static_cast<int>(io.done));
}

}  // namespace

const IpcTransport IPCi_pipeTransport = {pipeOpen, pipeSend, pipeRecv, pipeClose, nullptr};
