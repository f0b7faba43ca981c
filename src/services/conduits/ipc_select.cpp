// Waiting on several input conduits at once: conduit lists of up to eight handles
// (ipc_conduitZero/Set/Clr/IsSet) and ipc_select, which keeps in the list the conduits that have
// input. Udp, tcp, pipe and file inputs can be waited on; the receiving is the caller's.
#include <poll.h>

#include <cerrno>

#include "cboundary.hpp"
#include "ipc_internal.h"

namespace {

// What ipc_select watches for one slot: up to two descriptors (a tcp input's listening socket
// and its connection).
struct Watch {
    // Position in the caller's list, restored there when this conduit is ready.
    int slot;
    IPC_CONDUIT_t handle;
    // first and count locate this conduit's one or two entries in the pollfd array.
    int first;  // index of its first pollfd
    int count;  // its pollfds
};

// Adds the conduit's descriptors to the poll set, or stores the refusal and returns IPC_ERROR.
UINT32 addConduit(IPC_CONDUIT_t handle, struct pollfd *fds, int &nfds) {
    IPC_CONDUIT_t h = handle;
    // Handles 0 through IPC_MAX_CONDUITS are accepted here; anything outside that range is refused
    // before the table is read.
    if (h < 0 || h > IPC_MAX_CONDUITS)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "could not get status of conduit%d",
                               static_cast<int>(handle));
    const IPC_CONDUIT_STAT_t &e = IPCi_stat.conduit[h];
    if (e.state != IPC_CONDUIT_OPEN)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "conduit%d has to be in open state to receive events",
                               static_cast<int>(handle));
    int fd[2] = {-1, -1};
    switch (e.type) {
        case IPC_TYPE_UDP:
        case IPC_TYPE_TCP:
            // A socket descriptor of 0 counts as no socket.
            if (e.sd == 0)
                return IPCi_error.fail(__LINE__, IPC_ERROR,
                                       "conduit%d socket descriptor not valid for select()",
                                       static_cast<int>(handle));
            fd[0] = e.sd;
            // A tcp input is ready when a connection waits (ipc_accept) or its connection has
            // a message or was closed (ipc_recv, ipc_rawRecv).
            if (e.type == IPC_TYPE_TCP && e.io == IPC_IO_INPUT && e.tcpSd > 0) fd[1] = e.tcpSd;
            break;
        case IPC_TYPE_PIPE:
        case IPC_TYPE_FILE:
            if (e.fd == -1)
                return IPCi_error.fail(__LINE__, IPC_ERROR,
                                       "conduit%d file descriptor not valid for select()",
                                       static_cast<int>(handle));
            fd[0] = e.fd;
            break;
        default:
            return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d type not supported for select()",
                                   static_cast<int>(handle));
    }
    // The direction is checked after the type, so a conduit of an unsupported type is reported by
    // its type even when it is also an output.
    if (e.io != IPC_IO_INPUT)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "conduit%d is not an input => not supported for select()",
                               static_cast<int>(handle));
    // Slots still at -1 are skipped, so a tcp input without a connection adds only its listening
    // socket.
    for (int d : fd) {
        if (d < 0) continue;
        fds[nfds].fd = d;
        fds[nfds].events = POLLIN;
        fds[nfds].revents = 0;
        ++nfds;
    }
    return IPC_OK;
}

}  // namespace

UINT32 ipc_conduitZero(IPC_CONDUIT_LIST_t list) SYS_NOEXCEPT {
    if (list == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "zero list called with null pointer");
    // -1 marks a free slot for every list operation and for ipc_select.
    for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i) list[i] = -1;
    return IPC_OK;
}

UINT32 ipc_conduitSet(IPC_CONDUIT_t *cond, IPC_CONDUIT_LIST_t list) SYS_NOEXCEPT {
    // A null handle pointer is treated as handle -1, the free-slot marker.
    const int h = cond != nullptr ? static_cast<int>(*cond) : -1;
    if (list == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d set called with null pointer", h);
    // Duplicates are checked before a free slot is looked for, so a full list of eight handles
    // still reports a duplicate first.
    for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i)
        if (list[i] == h)
            return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d already set for this list", h);
    for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i)
        if (list[i] == -1) {
            list[i] = h;
            return IPC_OK;
        }
    return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d could not be set for the list", h);
}

UINT32 ipc_conduitClr(IPC_CONDUIT_t *cond, IPC_CONDUIT_LIST_t list) SYS_NOEXCEPT {
    const int h = cond != nullptr ? static_cast<int>(*cond) : -1;
    if (list == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d clear called with null pointer", h);
    // Only the first matching slot is cleared, and clearing leaves a gap for ipc_conduitSet to
    // fill.
    for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i)
        if (list[i] == h) {
            list[i] = -1;
            return IPC_OK;
        }
    return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d could not be cleared from list", h);
}

UINT32 ipc_conduitIsSet(IPC_CONDUIT_t *cond, IPC_CONDUIT_LIST_t list,
                        UINT32 *conduitSet) SYS_NOEXCEPT {
    const int h = cond != nullptr ? static_cast<int>(*cond) : -1;
    if (list == nullptr || conduitSet == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "conduit%d IsSet called with null pointer", h);
    *conduitSet = 0;
    // The flag is set when any slot holds the handle.
    for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i)
        if (list[i] == h) *conduitSet = 1;
    return IPC_OK;
}

// Any conduit that addConduit refuses fails the whole call and leaves the list as it was. Each
// conduit takes at most two pollfds, so the array sized 2 * IPC_CONDUIT_LIST_LEN always holds
// them.
UINT32 ipc_select(IPC_CONDUIT_LIST_t list, UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        if (list == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR, "select list called with null pointer");
        struct pollfd fds[2 * IPC_CONDUIT_LIST_LEN];
        Watch watch[IPC_CONDUIT_LIST_LEN];
        int nfds = 0;
        int nwatch = 0;
        for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i) {
            if (list[i] == -1) continue;
            const int first = nfds;
            if (UINT32 rc = addConduit(list[i], fds, nfds); rc != IPC_OK) return rc;
            watch[nwatch++] = Watch{i, list[i], first, nfds - first};
        }
        const IpcDeadline dl(timeout);
        for (;;) {
            // The loop repeats after an interrupting signal and after a poll that returned with no
            // events, using the deadline's remaining milliseconds each time. It ends with
            // IPC_TIMEOUT only once the deadline is spent.
            int r = poll(fds, static_cast<nfds_t>(nfds), dl.pollMs());
            if (r > 0) break;
            if (r < 0 && errno != EINTR) {
                CHAR buf[kErrnoTextLen];
                return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc function failed: %s",
                                       errnoText(errno, buf));
            }
            if (r == 0 && dl.spent())
                return IPCi_error.fail(__LINE__, IPC_TIMEOUT, " os call \"select\" timed out");
        }
        // The list is rewritten only after poll reported readiness. Any non-zero revents counts,
        // so a hang-up or error marks a conduit ready as well. For example, with handles in slots
        // 0 and 3 and only the one in slot 3 ready, slot 0 becomes -1 and slot 3 keeps its handle.
        for (int i = 0; i < IPC_CONDUIT_LIST_LEN; ++i) list[i] = -1;
        for (int w = 0; w < nwatch; ++w) {
            bool ready = false;
            for (int k = 0; k < watch[w].count; ++k)
                ready = ready || fds[watch[w].first + k].revents != 0;
            if (ready) list[watch[w].slot] = watch[w].handle;
        }
        return IPC_OK;
    });
}
