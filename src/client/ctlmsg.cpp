// System control requests of the station's administrator and their answers (see ctlmsg.h).
#include "ctlmsg.h"

#include <cctype>
#include <chrono>
#include <cstring>

#include "cfg.h"
#include "mem.h"
#include "tmr.h"

namespace ctlmsg {
namespace {

// Writes v into out[0..3] least significant byte first; for example 0x01020304 becomes 04 03 02
// 01.
void putLe32(UINT8 *out, UINT32 v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<UINT8>(v >> (8 * i));
}

// Reads four bytes least significant first. Each byte is widened to UINT32 before the shift, so
// the top byte is never shifted inside a signed int.
UINT32 getLe32(const UINT8 *in) {
    return static_cast<UINT32>(in[0]) | static_cast<UINT32>(in[1]) << 8 |
           static_cast<UINT32>(in[2]) << 16 | static_cast<UINT32>(in[3]) << 24;
}

}  // namespace

Request ping() {
    return {SYSMSG_CTRL_PING_ID, "SYSMSG_CTRL_PING_ID", "admxPingRspIn", {}, 0};
}

// The body starts with the bytes 0, 0, 1, 0, and the rest of the array is zero-initialized.
// SYSMSG_CTRL_SHUTDOWN_CMD_LEN of these bytes are sent.
Request shutdown() {
    return {SYSMSG_CTRL_SHUTDOWN_ID,
            "SYSMSG_CTRL_SHUTDOWN_ID",
            "admxRspIn",
            {0, 0, 1, 0},
            SYSMSG_CTRL_SHUTDOWN_CMD_LEN};
}

Request getLogStatus() {
    return {SYSMSG_CTRL_GET_LOG_STATUS_ID, "SYSMSG_CTRL_GET_LOG_STATUS_ID", "admxLogRspIn", {}, 0};
}

// Body layout: the display level in bytes 0-3 and the file level in bytes 4-7, both little-endian,
// then the exclusive flag as 0 or 1 in byte 8.
Request setLogLevels(unsigned display, unsigned file, bool exclusive) {
    Request r{SYSMSG_CTRL_SET_LOG_LEVELS_ID,
              "SYSMSG_CTRL_SET_LOG_LEVELS_ID",
              "admxLogRspIn",
              {},
              SYSMSG_CTRL_SET_LOG_LVL_CMD_LEN};
    putLe32(r.body, display);
    putLe32(r.body + 4, file);
    r.body[8] = exclusive ? 1 : 0;
    return r;
}

// Copies the sender name up to the first NUL or IPC_CSU_NAME_LEN characters, whichever comes
// first, so an unterminated field still ends. Each non-printable byte becomes '?'.
std::string Answer::from() const {
    std::string out;
    for (size_t k = 0; k < IPC_CSU_NAME_LEN && head.from[k]; ++k)
        out += std::isprint(static_cast<unsigned char>(head.from[k])) ? head.from[k] : '?';
    return out;
}

// The first four body bytes, read little-endian, are the return code. A body shorter than four
// bytes gives 0.
UINT32 Answer::retCode() const {
    return body.size() >= 4 ? getLe32(body.data()) : 0;
}

// A body shorter than the status layout is refused. Otherwise three little-endian words are read
// at offsets 0, 4 and 8, and byte 12 counts as true only when it is exactly 1.
std::optional<LogStatus> logStatus(const Answer &answer) {
    if (answer.body.size() < SYSMSG_CTRL_GET_LOG_STAT_RSP_LEN) return std::nullopt;
    const UINT8 *b = answer.body.data();
    return LogStatus{getLe32(b), getLe32(b + 4), getLe32(b + 8), b[12] == 1};
}

// Gives an empty string when IPC reports no text, so the result can always be appended.
const char *ipcText() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// The steps run in order: configuration, timers, IPC registration under name, response conduits,
// and the control conduit last. The first failure returns false with error set, and conduits
// opened before it stay open.
bool Station::open(const std::string &config, const std::string &name,
                   const std::vector<const char *> &responseConduits, std::string &error) {
    if (cfg_init(config.c_str()) != CFG_OK) {
        CHAR *text = nullptr;
        cfg_error(nullptr, &text);
        error = "cannot read the configuration database " + config + ": " + (text ? text : "");
        return false;
    }
    tmr_init();
    // ipc_init takes a non-const pointer, so the name is copied first.
    std::string csu = name;
    if (ipc_init(csu.data()) != IPC_OK) {
        error = "no conduit of " + name + " in " + config + ": " + ipcText();
        return false;
    }
    auto openOne = [&error](const char *conduitName, IPC_CONDUIT_t &conduit) {
        const UINT32 rc = ipc_open(const_cast<CHAR *>(conduitName), &conduit);
        // A conduit that is already open counts as success, so open may be called again.
        if (rc == IPC_OK || rc == IPC_ALREADY_OPEN) return true;
        error = std::string("cannot open conduit ") + conduitName + ": " + ipcText();
        return false;
    };
    for (const char *rsp : responseConduits) {
        // Skips duplicate names in the list and conduits opened by an earlier call.
        if (responseFor(rsp) != nullptr) continue;
        Opened o{rsp, -1};
        if (!openOne(rsp, o.conduit)) return false;
        responses_.push_back(o);
    }
    return openOne(kControlConduit, control_);
}

IPC_CONDUIT_t *Station::responseFor(const char *responseConduit) {
    for (Opened &o : responses_)
        if (o.name == responseConduit) return &o.conduit;
    return nullptr;
}

bool Station::send(const Request &request, std::string &error) {
    IPC_MSG_t *msg = nullptr;
    if (ipc_allocMsg(&msg, sizeof request.body) != IPC_OK) {
        error = ipcText();
        return false;
    }
    std::memset(&msg->head, 0, sizeof msg->head);
    msg->head.id = request.id;
    // The header was zeroed and at most IPC_DESC_LEN - 1 characters are copied, so the description
    // stays NUL-terminated.
    std::strncpy(msg->head.desc, request.desc, IPC_DESC_LEN - 1);
    msg->head.rsp = 1;
    msg->head.len = request.len;
    std::memcpy(msg->body, request.body, request.len);
    const bool sent = ipc_send(&control_, msg, 1000) == IPC_OK;
    if (!sent) error = std::string("cannot send on ") + kControlConduit + ": " + ipcText();
    // The message is released whether or not the send succeeded within its 1000 ms.
    mem_release(__LINE__, "ctlmsg", msg);
    return sent;
}

std::optional<Answer> Station::receive(const char *responseConduit, UINT32 timeoutMs) {
    IPC_CONDUIT_t *conduit = responseFor(responseConduit);
    if (conduit == nullptr) return std::nullopt;
    IPC_MSG_t msg{};
    // With a null body, ipc_recv supplies the body. It is copied into the answer and then
    // released.
    msg.body = nullptr;
    if (ipc_recv(conduit, &msg, timeoutMs) != IPC_OK) return std::nullopt;
    Answer a;
    a.head = msg.head;
    if (msg.body != nullptr) {
        const auto *b = static_cast<const UINT8 *>(msg.body);
        a.body.assign(b, b + msg.head.len);
        mem_release(__LINE__, "ctlmsg", msg.body);
    }
    return a;
}

std::optional<Answer> Station::poll(const char *responseConduit) {
    return receive(responseConduit, 0);
}

std::optional<Answer> Station::ask(const Request &request, unsigned timeoutMs, std::string &error) {
    if (responseFor(request.responseConduit) == nullptr) {
        error = std::string("conduit ") + request.responseConduit + " is not open";
        return std::nullopt;
    }
    if (!send(request, error)) return std::nullopt;
    // An answer whose id differs from the request is dropped, and the wait goes on with the time
    // left. For example, with 500 ms and a stray answer at 200 ms, the next receive waits about
    // 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Once the deadline has passed, no further receive is made, so a timeout of 0 sends but
        // never reads.
        if (left <= 0) break;
        auto a = receive(request.responseConduit, static_cast<UINT32>(left));
        if (a && a->head.id == request.id) return a;
    }
    error = std::string("no answer on ") + request.responseConduit + " within " +
            std::to_string(timeoutMs) + " ms";
    return std::nullopt;
}

}  // namespace ctlmsg
