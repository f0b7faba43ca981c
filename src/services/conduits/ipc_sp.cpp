// Serial conduits (types sp and usb): the port is opened and set up by the serial module from the
// conduit's parameter text; a message goes out as its body, or as its 172-byte header and body.
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ipc_internal.h"

namespace {

// Parses the parameter text into port settings, opens the port through the serial module and keeps
// the descriptor in the entry; the entry becomes IPC_CONDUIT_OPEN only after every check has
// passed.
UINT32 spOpen(IPC_CONDUIT_STAT_t &e) {
    SP_PORT_SETTINGS_t settings;
    if (!ipci_getSPSetting(e.param, settings))
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, ipci_getSPsetting",
                               e.name);
    // ipci_getSPSetting leaves usb false every time, so only a usb-type conduit turns it on here.
    if (e.type == IPC_TYPE_USB) settings.usb = SP_TRUE;
    SINT32 fd = -1;
    if (sp_init(&settings, &fd) != SP_OK) {
        CHAR *text = nullptr;
        sp_error(nullptr, &text);
        // sp_init may hand back a descriptor even when it fails, so the descriptor is closed
        // before the failure is reported.
        if (fd >= 0) ::close(fd);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, sp_init [%s]", e.name,
                               text != nullptr ? text : "");
    }
    // The entry keeps the descriptor as a SINT16, so a larger number would be cut short; the port
    // is closed and refused instead.
    if (!ipci_fitsShort(fd)) {
        ::close(fd);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, sp_init [descriptor %d]",
                               e.name, static_cast<int>(fd));
    }
    e.fd = static_cast<SINT16>(fd);
    e.state = IPC_CONDUIT_OPEN;
    return IPC_OK;
}

UINT32 spSend(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout) {
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    struct iovec iov[2];
    int n = 0;
    // With the header flag set, the encoded header goes first and the body second in one gathered
    // write. An empty body adds no second piece, and with neither piece nothing is written and the
    // send succeeds.
    if (e.spHeaderFlag) {
        ipci_encodeHead(msg.head, image);
        iov[n++] = {image, kIpcHeadOnWire};
    }
    if (msg.head.len > 0) iov[n++] = {msg.body, msg.head.len};
    if (n == 0) return IPC_OK;
    IpcIo io = ipci_writeAllV(e.fd, iov, n, IpcDeadline(timeout), false);
    // A failed wait for the deadline is reported separately from a failed write.
    if (io.waitFailed) return ipci_failWait(e, __LINE__, io.code, io.why);
    if (io.code != IPC_OK) {
        CHAR buf[kErrnoTextLen];
        return IPCi_error.fail(__LINE__, IPC_ERROR, "%s[error: %s]", "ipc_send, write call failed",
                               errnoText(io.err, buf));
    }
    return IPC_OK;
}

UINT32 spRecv(IPC_CONDUIT_STAT_t &, IPC_MSG_t &msg, const IpcRecvRequest &) {
    // Serial conduits do not receive; the length is zeroed so the caller sees no body.
    msg.head.len = 0;
    return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, this feature is not implemented");
}

UINT32 spClose(IPC_CONDUIT_STAT_t &e) {
    // fd is set to -1 so that a second close does nothing.
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
    return IPC_OK;
}

}  // namespace

const IpcTransport IPCi_spTransport = {spOpen, spSend, spRecv, spClose, nullptr};
