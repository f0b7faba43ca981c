// vwlview: the viewer of a station process's variable watch list. It receives the display
// messages of the process's display conduit (and, when named, the registrations on its control
// conduit) as the process NAME of a configuration database, and prints each listing as a table of
// names and values, or as one JSON object per line with --json. Received texts are escaped:
// terminal sequences are dropped and nothing else from the conduit reaches the terminal raw.
//
//   vwlview --config station.cfg --process vwlview --display vwlDispIn --control vwlCtrlIn
//   vwlview --json --count 10 --config station.cfg --process vwlview --display vwlDispIn
//
// Exit status: 0 done (after --count listings), 1 a failure or --timeout without a listing (one
// line on standard error), 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "cfg.h"
#include "ipc.h"
#include "mem.h"
#include "stationclient.h"
#include "vwl.hpp"
#include "vwlview_format.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Receives wait this long on the display conduit before the control conduit gets its turn.
constexpr UINT32 kPollMs = 200;
constexpr UINT32 kMaxBody = sizeof(UINT32) + VWLX_DATA_DISP_LEN;
// Receive failures in a row that end the viewer.
constexpr int kMaxFailures = 100;

const char *kUsageText =
    "usage: vwlview [--json] [--count N] [--timeout MS] --config FILE --process NAME\n"
    "               --display CONDUIT [--control CONDUIT]\n"
    "\n"
    "Receives the listings of a process's variable watch list on the input conduit CONDUIT of\n"
    "process NAME (configuration database FILE) and prints each as a table of names and values,\n"
    "or one JSON object a line with --json. --control also reads the registrations a watched\n"
    "process sends. --count stops after N listings; --timeout fails after MS milliseconds\n"
    "without one. Texts are escaped: nothing received reaches the terminal raw.\n";

struct Options {
    bool json = false;
    long count = -1;
    long timeoutMs = -1;
    std::string config, process, display, control;
};

int fail(const std::string &line) { return toolutil::fail("vwlview", line); }

const char *ipcText() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// A whole decimal number from 0 to 2^30.
bool readCount(const char *text, long &out) {
    return toolutil::parseNumber(std::string_view(text), 0L, 1L << 30, out);
}

// Stores the value of an option that takes one; false for an unknown option or a bad value.
bool setOption(Options &o, const std::string &name, const char *value) {
    if (name == "--count") return readCount(value, o.count);
    if (name == "--timeout") return readCount(value, o.timeoutMs);
    std::string *text = name == "--config"    ? &o.config
                        : name == "--process" ? &o.process
                        : name == "--display" ? &o.display
                        : name == "--control" ? &o.control
                                              : nullptr;
    if (text != nullptr) *text = value;
    return text != nullptr;
}

// 0 parsed, kUsage on a bad command line, -1 for --help.
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return -1;
        if (a == "--json")
            o.json = true;
        else if (i + 1 >= argc || !setOption(o, a, argv[++i]))
            return kUsage;
    }
    return o.config.empty() || o.process.empty() || o.display.empty() ? kUsage : 0;
}

// A conduit opened as input; `contiguous`: switched to one datagram per message when it is udp,
// as the watch list sends its display messages (registrations come as header and body).
bool openInput(const std::string &name, IPC_CONDUIT_t &c, bool contiguous) {
    std::string n = name;
    if (ipc_open(n.data(), &c) != IPC_OK) return false;
    IPC_CONDUIT_STAT_t stat;
    if (contiguous && ipc_condStat(&c, &stat) == IPC_OK && stat.type == IPC_TYPE_UDP)
        ipc_ctrl(&c, IPC_CONTROL_CONTIGUOUS_ON);
    return true;
}

// One message of at most kMaxBody body bytes into `body`; the ipc result.
UINT32 receive(IPC_CONDUIT_t &c, std::vector<UINT8> &body, UINT32 &id, UINT32 timeoutMs) {
    IPC_MSG_t msg;
    std::memset(static_cast<void *>(&msg), 0, sizeof msg);
    body.assign(kMaxBody, 0);
    msg.body = body.data();
    msg.head.len = kMaxBody;
    const UINT32 rc = ipc_recv(&c, &msg, timeoutMs);
    body.resize(rc == IPC_OK ? std::min(msg.head.len, kMaxBody) : 0);
    id = msg.head.id;
    return rc;
}

void showRegistration(const Options &o, const std::vector<UINT8> &body, UINT32 id) {
    if (id != VWLX_CTRL_REG_ID || body.size() < sizeof(UINT32)) {
        std::fprintf(stderr, "vwlview: skipped a control message (id %u, %zu bytes)\n", id,
                     body.size());
        return;
    }
    UINT32 pid = 0;
    std::memcpy(&pid, body.data(), sizeof pid);
    if (o.json)
        std::printf("{\"registered\":%u}\n", pid);
    else
        std::printf("registered pid %u\n", pid);
    std::fflush(stdout);
}

int run(const Options &o) {
    if (cfg_init(o.config.c_str()) != CFG_OK) {
        CHAR *text = nullptr;
        cfg_error(nullptr, &text);
        return fail(std::string("cfg_init: ") + (text != nullptr ? text : ""));
    }
    std::string process = o.process;
    if (ipc_init(process.data()) != IPC_OK) return fail(std::string("ipc_init: ") + ipcText());
    IPC_CONDUIT_t disp = -1, ctrl = -1;
    if (!openInput(o.display, disp, true)) return fail("ipc_open " + o.display + ": " + ipcText());
    if (!o.control.empty() && !openInput(o.control, ctrl, false))
        return fail("ipc_open " + o.control + ": " + ipcText());
    std::fprintf(stderr, "vwlview: receiving on %s as %s\n", o.display.c_str(), o.process.c_str());
    std::fflush(stderr);
    std::vector<UINT8> body;
    long waited = 0;
    int failures = 0;
    for (long shown = 0; o.count < 0 || shown < o.count;) {
        UINT32 id = 0;
        if (ctrl > 0 && receive(ctrl, body, id, 0) == IPC_OK) showRegistration(o, body, id);
        const UINT32 rc = receive(disp, body, id, kPollMs);
        if (rc == IPC_TIMEOUT) {
            waited += kPollMs;
            if (o.timeoutMs >= 0 && waited >= o.timeoutMs)
                return fail("no listing within " + std::to_string(o.timeoutMs) + " ms");
            continue;
        }
        if (rc != IPC_OK) {
            // A datagram that is no message or too large is dropped by the conduit layer; only a
            // conduit that keeps failing ends the viewer.
            if (++failures >= kMaxFailures) return fail(std::string("ipc_recv: ") + ipcText());
            std::fprintf(stderr, "vwlview: skipped: %s\n", toolutil::escape(ipcText()).c_str());
            continue;
        }
        failures = 0;
        waited = 0;
        const auto d = id == VWLX_DATA_DISP_ID ? vwli_decodeDisplay(body) : std::nullopt;
        if (!d) {
            std::fprintf(stderr, "vwlview: skipped %zu bytes: not a display message\n",
                         body.size());
            continue;
        }
        const std::string text = o.json ? vwlviewJson(*d) + "\n" : vwlviewTable(*d);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        ++shown;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    switch (parse(argc, argv, o)) {
        case 0:
            return run(o);
        case -1:  // --help: the usage on standard output, success
            return std::fputs(kUsageText, stdout) < 0 ? kFailed : 0;
        default:
            std::fputs(kUsageText, stderr);
            return kUsage;
    }
}
