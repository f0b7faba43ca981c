// vamctl: sends a system control message (ping, shutdown, log status, log levels) to a running
// vamtx through its control conduit "vamtxCtrlIn", as the station's administrator would, and
// prints the answer. It reads the same configuration database as vamtx to find the conduits.
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg.h"
#include "ipc.h"
#include "mem.h"
#include "sysmsg.h"
#include "tmr.h"

namespace {

constexpr const char *kUsage =
    "usage: vamctl [-config FILE] [--as NAME] [--timeout MS] COMMAND\n"
    "       vamctl --help\n"
    "\n"
    "Sends one system control message to vamtx on its control conduit \"vamtxCtrlIn\" and waits\n"
    "for the answer on the administrator's response conduit. The conduits come from the\n"
    "configuration database FILE (default olmo.cfg), the same file vamtx runs with.\n"
    "\n"
    "commands:\n"
    "  ping                         answered on \"admxPingRspIn\"\n"
    "  shutdown                     answered on \"admxRspIn\"; vamtx stops answering requests\n"
    "  get-log-status               the display and file levels and the exclusive switch\n"
    "                               (answered on \"admxLogRspIn\")\n"
    "  set-log-levels DISP FILE [exclusive]\n"
    "                               sets the maximum display and file levels (0 to 255);\n"
    "                               'exclusive' lets only records of exactly those levels pass\n"
    "\n"
    "  -config FILE  the configuration database (as for vamtx: -config config/olmo.cfg).\n"
    "  --as NAME     the process name to speak as (default admx): the conduits whose input is\n"
    "                NAME are the ones answers arrive on.\n"
    "  --timeout MS  how long to wait for the answer (default 3000).\n"
    "\n"
    "Exit status: 0 when the answer came; 1 when it did not come in time or a conduit could not\n"
    "be used (one line on standard error); 2 on a usage error.\n";

struct Request {
    UINT32 id = 0;
    const char *desc = "";
    const char *responseConduit = "";
    UINT8 body[SYSMSG_CTRL_SET_LOG_LVL_CMD_LEN] = {};
    UINT32 len = 0;
};

struct Options {
    std::string config = "olmo.cfg";
    std::string name = "admx";
    unsigned timeoutMs = 3000;
    Request request;
};

void putLe32(UINT8 *out, UINT32 v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<UINT8>(v >> (8 * i));
}

UINT32 getLe32(const UINT8 *in) {
    return static_cast<UINT32>(in[0]) | static_cast<UINT32>(in[1]) << 8 |
           static_cast<UINT32>(in[2]) << 16 | static_cast<UINT32>(in[3]) << 24;
}

bool parseUnsigned(std::string_view text, unsigned max, unsigned &out) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v > max) return false;
    out = v;
    return true;
}

int usageError(const char *what) {
    std::fprintf(stderr, "vamctl: %s (vamctl --help)\n", what);
    return 2;
}

// 0 to go on, -1 after --help, 2 on a usage error.
int parseArgs(int argc, char **argv, Options &opt) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "-help") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if ((arg == "-config" || arg == "--config") && i + 1 < argc) {
            opt.config = argv[++i];
        } else if (arg == "--as" && i + 1 < argc) {
            opt.name = argv[++i];
            if (opt.name.empty() || opt.name.size() >= IPC_CSU_NAME_LEN)
                return usageError("the name must have 1 to 15 characters");
        } else if (arg == "--timeout" && i + 1 < argc) {
            if (!parseUnsigned(argv[++i], 600000, opt.timeoutMs) || opt.timeoutMs == 0)
                return usageError("bad time-out (1 to 600000 ms)");
        } else {
            break;
        }
    }
    if (i >= argc) return usageError("no command");
    const std::string_view cmd = argv[i++];
    Request &r = opt.request;
    const int rest = argc - i;
    if (cmd == "ping" && rest == 0) {
        r = {SYSMSG_CTRL_PING_ID, "SYSMSG_CTRL_PING_ID", "admxPingRspIn", {}, 0};
    } else if (cmd == "shutdown" && rest == 0) {
        r = {SYSMSG_CTRL_SHUTDOWN_ID,
             "SYSMSG_CTRL_SHUTDOWN_ID",
             "admxRspIn",
             {0, 0, 1, 0},
             SYSMSG_CTRL_SHUTDOWN_CMD_LEN};
    } else if (cmd == "get-log-status" && rest == 0) {
        r = {SYSMSG_CTRL_GET_LOG_STATUS_ID, "SYSMSG_CTRL_GET_LOG_STATUS_ID", "admxLogRspIn", {}, 0};
    } else if (cmd == "set-log-levels" && (rest == 2 || rest == 3)) {
        unsigned disp = 0, file = 0;
        if (!parseUnsigned(argv[i], 255, disp) || !parseUnsigned(argv[i + 1], 255, file))
            return usageError("levels are numbers from 0 to 255");
        if (rest == 3 && std::string_view(argv[i + 2]) != "exclusive")
            return usageError("the third word of set-log-levels can only be 'exclusive'");
        r = {SYSMSG_CTRL_SET_LOG_LEVELS_ID,
             "SYSMSG_CTRL_SET_LOG_LEVELS_ID",
             "admxLogRspIn",
             {},
             SYSMSG_CTRL_SET_LOG_LVL_CMD_LEN};
        putLe32(r.body, disp);
        putLe32(r.body + 4, file);
        r.body[8] = rest == 3 ? 1 : 0;
    } else {
        return usageError("unknown command or wrong number of arguments");
    }
    return 0;
}

const char *ipcText() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// Opens a conduit by name; false after one line on standard error.
bool openConduit(const char *name, IPC_CONDUIT_t &conduit) {
    const UINT32 rc = ipc_open(const_cast<CHAR *>(name), &conduit);
    if (rc == IPC_OK || rc == IPC_ALREADY_OPEN) return true;
    std::fprintf(stderr, "vamctl: cannot open conduit %s: %s\n", name, ipcText());
    return false;
}

void printAnswer(const Request &r, const IPC_MSG_t &answer) {
    const auto *body = static_cast<const UINT8 *>(answer.body);
    const UINT32 len = answer.head.len;
    char from[IPC_CSU_NAME_LEN + 1] = {};
    for (size_t k = 0; k < IPC_CSU_NAME_LEN && answer.head.from[k]; ++k)
        from[k] = std::isprint(static_cast<unsigned char>(answer.head.from[k]))
                      ? answer.head.from[k]
                      : '?';
    switch (r.id) {
        case SYSMSG_CTRL_PING_ID:
            std::printf("ping: answered by %s\n", from);
            break;
        case SYSMSG_CTRL_SHUTDOWN_ID:
            std::printf("shutdown: answered by %s, retCode %u\n", from,
                        len >= 4 && body ? getLe32(body) : 0u);
            break;
        case SYSMSG_CTRL_GET_LOG_STATUS_ID:
            if (len >= SYSMSG_CTRL_GET_LOG_STAT_RSP_LEN && body)
                std::printf(
                    "log status of %s: retCode %u, display level %u, file level %u, "
                    "exclusive %s\n",
                    from, getLe32(body), getLe32(body + 4), getLe32(body + 8),
                    body[12] == 1 ? "on" : "off");
            else
                std::printf("log status of %s: short answer (%u bytes)\n", from, len);
            break;
        default:
            std::printf("set-log-levels: answered by %s, retCode %u\n", from,
                        len >= 4 && body ? getLe32(body) : 0u);
            break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (const int rc = parseArgs(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
    const Request &r = opt.request;

    if (cfg_init(opt.config.c_str()) != 1) {
        CHAR *text = nullptr;
        cfg_error(nullptr, &text);
        std::fprintf(stderr, "vamctl: cannot read the configuration database %s: %s\n",
                     opt.config.c_str(), text ? text : "");
        return 1;
    }
    tmr_init();
    if (ipc_init(opt.name.data()) != IPC_OK) {
        std::fprintf(stderr, "vamctl: no conduit of %s in %s: %s\n", opt.name.c_str(),
                     opt.config.c_str(), ipcText());
        return 1;
    }
    IPC_CONDUIT_t ctrl = -1;
    IPC_CONDUIT_t rsp = -1;
    if (!openConduit(r.responseConduit, rsp) || !openConduit("vamtxCtrlIn", ctrl)) return 1;

    IPC_MSG_t *msg = nullptr;
    if (ipc_allocMsg(&msg, sizeof r.body) != IPC_OK) {
        std::fprintf(stderr, "vamctl: %s\n", ipcText());
        return 1;
    }
    std::memset(&msg->head, 0, sizeof msg->head);
    msg->head.id = r.id;
    std::strncpy(msg->head.desc, r.desc, IPC_DESC_LEN - 1);
    msg->head.rsp = 1;
    msg->head.len = r.len;
    std::memcpy(msg->body, r.body, r.len);
    if (ipc_send(&ctrl, msg, 1000) != IPC_OK) {
        std::fprintf(stderr, "vamctl: cannot send on vamtxCtrlIn: %s\n", ipcText());
        mem_release(__LINE__, "vamctl", msg);
        return 1;
    }
    mem_release(__LINE__, "vamctl", msg);

    // Answers to other requests (an earlier vamctl that gave up) are skipped.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        IPC_MSG_t answer{};
        answer.body = nullptr;
        if (ipc_recv(&rsp, &answer, static_cast<UINT32>(left)) != IPC_OK) continue;
        const bool match = answer.head.id == r.id;
        if (match) printAnswer(r, answer);
        mem_release(__LINE__, "vamctl", answer.body);
        if (match) return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "vamctl: no answer on %s within %u ms (is vamtx running with %s?)\n",
                 r.responseConduit, opt.timeoutMs, opt.config.c_str());
    return 1;
}
