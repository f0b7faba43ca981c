// The system control messages every station process answers: ping, shutdown, get log status and
// set log levels, with responses on the framework's response conduits "admxPingRspIn",
// "admxRspIn" and "admxLogRspIn".
#include <unistd.h>

#include <cstring>

#include "bytes.hpp"
#include "err.hpp"
#include "ipc.h"
#include "log.h"
#include "sys_internal.h"
#include "sysmsg.h"

namespace {

// Answers the framework's control messages. sys_ctrlMsgHandler claims ids in the control range and
// passes them to sys_msgHandler, which dispatches by id to ping, shutdown, getLogStatus or
// setLogLevels. Each handler builds the reply header from the request with buildResponse, writes
// any body fields little-endian and sends the reply. Ping and shutdown open their own conduit,
// while the log replies go to sys_getLogRspIn with a 5 s timeout. Shutdown never returns.
constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;
constexpr UINT32 kChatty = LOG_LEVELS(1, 1);
// openConduit counts this ipc_open result as success, as it does 0.
constexpr UINT32 kIpcAlreadyOpen = 0xbad00003;
constexpr UINT32 kForever = 0xFFFFFFFFu;
constexpr UINT32 kLogRspTimeoutMs = 5000;

UINT8 *bodyOf(IPC_MSG_t *msg) {
    return static_cast<UINT8 *>(static_cast<void *>(msg->body));
}

bool openConduit(const CHAR *name, IPC_CONDUIT_t &conduit) {
    const UINT32 rc = ipc_open(const_cast<CHAR *>(name), &conduit);
    return rc == 0 || rc == kIpcAlreadyOpen;
}

// The response header in oMsg: the request's header with to and from swapped, rsp cleared, desc
// cut to 27 characters followed by ":RSP", and the body length.
void buildResponse(const IPC_MSG_t *iMsg, IPC_MSG_t *oMsg, UINT32 len) {
    IPC_HEAD_t head = iMsg->head;
    std::memcpy(head.to, iMsg->head.from, sizeof head.to);
    std::memcpy(head.from, iMsg->head.to, sizeof head.from);
    head.rsp = 0;
    // strnlen stops at the first NUL, so a 10-character desc keeps all 10 characters and becomes
    // "<desc>:RSP". The memset zero-fills whatever follows the suffix, and sizeof minus 1 leaves
    // out the suffix's terminator.
    const size_t keep = strnlen(iMsg->head.desc, SYSMSG_RSP_DESC_KEEP);
    std::memset(head.desc, 0, sizeof head.desc);
    std::memcpy(head.desc, iMsg->head.desc, keep);
    std::memcpy(head.desc + keep, SYSMSG_RSP_SUFFIX, sizeof SYSMSG_RSP_SUFFIX - 1);
    head.len = len;
    oMsg->head = head;
}

void ping(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg) {
    // The conduit is opened for each ping and closed afterwards. If the open fails, the handler
    // returns without clearing rsp.
    IPC_CONDUIT_t conduit = -1;
    if (!openConduit("admxPingRspIn", conduit)) return;
    // A reply is sent only when the request asks for one, but rsp is cleared in either case.
    if (iMsg->head.rsp == 1) {
        buildResponse(iMsg, oMsg, SYSMSG_CTRL_PING_RSP_LEN);
        if (ipc_send(&conduit, oMsg, kForever) != 0) SYS_LOG(kChatty, "%s", errorTextOf(ipc_error));
    }
    ipc_close(&conduit);
    iMsg->head.rsp = 0;
}

[[noreturn]] void shutdown(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg, SYS_SHUTDOWN_FUNC_t fn) {
    SYS_LOG(kChatty, "shutting down");
    // The shutdown function runs before the reply is built, so its work comes before any answer.
    if (fn != nullptr) fn();
    IPC_CONDUIT_t conduit = -1;
    UINT32 retCode = SYS_OK;
    if (!openConduit("admxRspIn", conduit)) {
        SYS_LOG(kChatty, "%s", errorTextOf(ipc_error));
        retCode = SYS_ERROR;
    }
    buildResponse(iMsg, oMsg, SYSMSG_CTRL_SHUTDOWN_RSP_LEN);
    writeLe32(bodyOf(oMsg), retCode);
    if (iMsg->head.rsp == 1 && ipc_send(&conduit, oMsg, kForever) != 0)
        SYS_LOG(kChatty, "%s", errorTextOf(ipc_error));
    // The process ends from outside or through the shutdown function.
    for (;;) pause();
}

void sendLogResponse(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg) {
    if (ipc_send(sys_getLogRspIn(), oMsg, kLogRspTimeoutMs) != 0)
        SYS_LOG(kChatty, "ipc_send failed %s", errorTextOf(ipc_error));
    iMsg->head.rsp = 0;
}

void getLogStatus(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg) {
    LOG_STAT_t stat{};
    log_stat(&stat);
    buildResponse(iMsg, oMsg, SYSMSG_CTRL_GET_LOG_STAT_RSP_LEN);
    UINT8 *body = bodyOf(oMsg);
    // The body is zeroed first, so bytes after the flag byte are 0. The layout is: result at 0,
    // display level at 4, file level at 8, exclusive flag at 12.
    std::memset(body, 0, SYSMSG_CTRL_GET_LOG_STAT_RSP_LEN);
    writeLe32(body + 0, SYS_OK);
    writeLe32(body + 4, stat.maxDispLvl);
    writeLe32(body + 8, stat.maxFileLvl);
    body[12] = static_cast<UINT8>(stat.exclusiveFlag);
    sendLogResponse(iMsg, oMsg);
}

void setLogLevels(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg) {
    UINT32 retCode = SYS_OK;
    const UINT8 *cmd = bodyOf(iMsg);
    // The levels come from another process: a body too short to hold them changes nothing.
    if (cmd == nullptr || iMsg->head.len < SYSMSG_CTRL_SET_LOG_LVL_CMD_LEN) {
        SYS_LOG(kAlways, "set log levels message with a body of %u bytes ignored",
                static_cast<unsigned>(iMsg->head.len));
        retCode = SYS_ERROR;
    } else {
        // The command body holds the display level in bytes 0..3 and the file level in bytes 4..7.
        // Only the value 1 in byte 8 enables exclusive logging; any other value disables it.
        UINT32 disp = readLe32(cmd + 0);
        UINT32 file = readLe32(cmd + 4);
        log_ctrl(LOG_SET_MAX_DISP_LVL, &disp);
        log_ctrl(LOG_SET_MAX_FILE_LVL, &file);
        log_ctrl(cmd[8] == 1 ? LOG_ENABLE_EXCLUSIVE_LOG : LOG_DISABLE_EXCLUSIVE_LOG, nullptr);
    }
    buildResponse(iMsg, oMsg, SYSMSG_CTRL_SET_LOG_LVL_RSP_LEN);
    writeLe32(bodyOf(oMsg), retCode);
    sendLogResponse(iMsg, oMsg);
}

}  // namespace

UINT32 sys_msgHandler(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg,
                      SYS_SHUTDOWN_FUNC_t shutdownFunction) SYS_NOEXCEPT {
    // The result is SYS_OK on every path: failures are only logged.
    if (iMsg == nullptr || oMsg == nullptr) return SYS_OK;
    // A ping reply carries no body, so ping is still answered when oMsg has none.
    if (oMsg->body == nullptr && iMsg->head.id != SYSMSG_CTRL_PING_ID) {
        SYS_LOG(kAlways, "system message %08x not answered: the response has no body",
                static_cast<unsigned>(iMsg->head.id));
        return SYS_OK;
    }
    switch (iMsg->head.id) {
        case SYSMSG_CTRL_PING_ID:
            ping(iMsg, oMsg);
            break;
        case SYSMSG_CTRL_SHUTDOWN_ID:
            // shutdown is [[noreturn]], so control never falls into the next case.
            shutdown(iMsg, oMsg, shutdownFunction);
        case SYSMSG_CTRL_GET_LOG_STATUS_ID:
            getLogStatus(iMsg, oMsg);
            break;
        case SYSMSG_CTRL_SET_LOG_LEVELS_ID:
            setLogLevels(iMsg, oMsg);
            break;
        default:
            SYS_LOG(kAlways, "bad system message with from=%.16s, id=%08x, desc=%.32s",
                    iMsg->head.from, static_cast<unsigned>(iMsg->head.id), iMsg->head.desc);
            break;
    }
    return SYS_OK;
}

UINT32 sys_ctrlMsgHandler(IPC_MSG_t *iMsg, IPC_MSG_t *oMsg,
                          SYS_SHUTDOWN_FUNC_t shutdownFunction) SYS_NOEXCEPT {
    // Returns 1 when the id lies in the control range and the message was handled, and 0
    // otherwise. sys_msgHandler's own result is not used because it is always SYS_OK.
    if (iMsg == nullptr || iMsg->head.id < SYSMSG_CTRL_FIRST_ID ||
        iMsg->head.id > SYSMSG_CTRL_LAST_ID)
        return 0;
    sys_msgHandler(iMsg, oMsg, shutdownFunction);
    return 1;
}
