// Tcp conduits: ipc_open prepares the socket (an input listens, an output is ready to connect);
// the conduit opens through the connection operations, which carry raw bytes only.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc_internal.h"

namespace {

UINT32 tcpFail(IPC_CONDUIT_STAT_t &e, int sd, UINT32 line, const CHAR *what, int err) {
    CHAR buf[kErrnoTextLen];
    UINT32 rc = IPCi_error.fail(line, IPC_ERROR, "ipc_open(cond%d=%s) failed, %s: %s",
                                static_cast<int>(e.handle), e.name, what, errnoText(err, buf));
    ::close(sd);
    return rc;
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
    if (UINT32 rc = ipciParseAddress(e, false, addr); rc != IPC_OK) return rc;
    tcpClose(e);  // a conduit prepared before and never opened
    int sd = -1;
    if (UINT32 rc = ipciSocket(e, SOCK_STREAM | SOCK_NONBLOCK, sd); rc != IPC_OK) return rc;
    int size = IPC_SOCKBUF_SIZE;
    setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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

}  // namespace

const IpcTransport ipciTcpTransport = {tcpOpen, nullptr, nullptr, tcpClose, nullptr};
