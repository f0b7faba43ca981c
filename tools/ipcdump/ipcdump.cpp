// ipcdump: listens on a conduit of a configuration database as the named process would and prints
// every message that arrives, or sends one message, so that an operator can talk to any station
// process by hand.
//
//   ipcdump [--json] [-count N] [-timeout MS] [-maxlen BYTES] [-contiguous] -config FILE
//           -process NAME CONDUIT
//   ipcdump send [-desc TEXT] [-to NAME] [-rsp] [-contiguous] -config FILE -process NAME CONDUIT
//           ID [TEXT]
//
// On a tcp conduit the input waits for its peer's connection (again after the peer went away)
// and the output connects first.
//
// Exit status: 0 done, 1 the conduit layer refused (one line on standard error), 2 usage. A
// refused message is reported and skipped; when the conduit refuses the same way again at once
// (a message too big for -maxlen that stays queued in shared memory, a damaged segment header),
// ipcdump gives up with exit status 1 instead of looping on it.
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg.h"
#include "ipc.h"
#include "mem.h"
#include "stationclient.h"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr UINT32 kDefaultMaxLen = 1u << 20;
constexpr int kConnectTries = 200;  // 10 ms apart: a tcp output connects within 2 s

const char kUsageText[] =
    "usage: ipcdump [--json] [--count N] [--timeout MS] [--maxlen BYTES] [--contiguous]\n"
    "               [--config FILE] --process NAME CONDUIT\n"
    "       ipcdump send [--desc TEXT] [--to NAME] [--rsp] [--contiguous]\n"
    "               [--config FILE] --process NAME CONDUIT ID [TEXT]\n"
    "\n"
    "Listens on the input conduit CONDUIT of process NAME, as defined in the configuration\n"
    "database FILE, and prints every message that arrives: the message dump, or one JSON object\n"
    "a line with --json. -count stops after N messages, -timeout after MS milliseconds without\n"
    "one (exit status 1), -maxlen refuses larger bodies (default 1048576). -contiguous switches\n"
    "a udp conduit to one datagram per message, as its other side uses it.\n"
    "'send' sends one message with identifier ID (decimal or 0x hexadecimal) and TEXT as its body\n"
    "on the output conduit CONDUIT of process NAME.\n"
    "On a tcp conduit the listener waits for its peer to connect (again after a peer leaves,\n"
    "-timeout bounding each wait); 'send' connects first.\n"
    "Options take one dash or two (-count, --count). FILE defaults to the installed\n"
    "/etc/psdlink/olmo.cfg (olmo.cfg in the working folder for an ipcdump in a build tree).\n"
    "--help and --version print this text or the version (status 0).\n"
    "\n"
    "Exit status: 0 done (after --count messages, or the message sent); 1 the conduit layer\n"
    "refused or --timeout passed (one line on standard error); 2 a usage error.\n";

int usage(const char *why) {
    if (why != nullptr) std::fprintf(stderr, "ipcdump: %s\n", why);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

int refused(const char *what) {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    std::fprintf(stderr, "ipcdump: %s: %s\n", what, text != nullptr ? text : "");
    return kRefused;
}

bool parseNumber(const char *text, unsigned long long max, unsigned long long &out) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text, &end, 0);
    return errno == 0 && *end == '\0' && out <= max;
}

struct Options {
    bool send = false;
    bool json = false;
    bool rsp = false;
    bool contiguous = false;
    unsigned long long count = 0;  // 0: no limit
    UINT32 timeout = IPC_WAIT_FOREVER;
    UINT32 maxLen = kDefaultMaxLen;
    const char *config = nullptr;
    const char *process = nullptr;
    const char *conduit = nullptr;
    const char *id = nullptr;
    const char *text = "";
    const char *desc = "";
    const char *to = "";
};

// 0 when the command line was read; else the exit status (usage, or --help).
int parse(int argc, char **argv, Options &o) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "send") == 0) o.send = true, ++i;
    int positional = 0;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](const char *&out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        unsigned long long n = 0;
        const char *v = nullptr;
        if (a == "--help" || a == "-help" || a == "-h") {
            std::fputs(kUsageText, stdout);
            return -1;
        } else if (toolutil::isOption(a, "json") && !o.send) {
            o.json = true;
        } else if (toolutil::isOption(a, "contiguous")) {
            o.contiguous = true;
        } else if (toolutil::isOption(a, "rsp") && o.send) {
            o.rsp = true;
        } else if (toolutil::isOption(a, "config")) {
            if (!value(o.config)) return usage("-config needs a file");
        } else if (toolutil::isOption(a, "process")) {
            if (!value(o.process)) return usage("-process needs a name");
        } else if (toolutil::isOption(a, "desc") && o.send) {
            if (!value(o.desc)) return usage("-desc needs a text");
        } else if (toolutil::isOption(a, "to") && o.send) {
            if (!value(o.to)) return usage("-to needs a name");
        } else if (toolutil::isOption(a, "count") && !o.send) {
            if (!value(v) || !parseNumber(v, ~0ull, n) || n == 0)
                return usage("-count needs a number above 0");
            o.count = n;
        } else if (toolutil::isOption(a, "timeout") && !o.send) {
            if (!value(v) || !parseNumber(v, IPC_MAX_TIMEOUT_MS, n))
                return usage("-timeout needs milliseconds up to 2147483");
            o.timeout = static_cast<UINT32>(n);
        } else if (toolutil::isOption(a, "maxlen") && !o.send) {
            if (!value(v) || !parseNumber(v, IPC_MAX_RECV_BODY, n) || n == 0)
                return usage("-maxlen needs a byte count from 1 to 16777216");
            o.maxLen = static_cast<UINT32>(n);
        } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
            return usage(("unknown option " + std::string(a)).c_str());
        } else if (positional == 0) {
            o.conduit = argv[i], ++positional;
        } else if (o.send && positional == 1) {
            o.id = argv[i], ++positional;
        } else if (o.send && positional == 2) {
            o.text = argv[i], ++positional;
        } else {
            return usage("too many arguments");
        }
    }
    if (o.config == nullptr) {
        static const std::string installed = toolutil::defaultConfig();
        o.config = installed.c_str();
    }
    if (o.process == nullptr || o.conduit == nullptr)
        return usage("-process and a conduit name are needed");
    if (o.send && o.id == nullptr) return usage("send needs a message identifier");
    return 0;
}

bool isTcp(IPC_CONDUIT_t h) {
    IPC_CONDUIT_STAT_t s;
    return ipc_condStat(&h, &s) == IPC_OK && s.type == IPC_TYPE_TCP;
}

// A tcp output connects to its address: 0, or the exit status.
int connectTcp(IPC_CONDUIT_t &h) {
    for (int i = 0; i < kConnectTries; ++i) {
        UINT32 rc = ipc_connect(&h);
        if (rc == IPC_OK) return 0;
        if (rc != IPC_TIMEOUT) return refused("connect");
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return refused("connect (no answer)");
}

// Opens the database, the process's conduit table and the conduit (a tcp output connected).
int openConduit(const Options &o, IPC_CONDUIT_t &h) {
    if (cfg_init(o.config) != CFG_OK) {
        CHAR *text = nullptr;
        cfg_error(nullptr, &text);
        std::fprintf(stderr, "ipcdump: %s: %s\n", o.config, text != nullptr ? text : "");
        return kRefused;
    }
    std::string process = o.process;
    if (ipc_init(process.data()) != IPC_OK) return refused("no conduit of this process");
    std::string conduit = o.conduit;
    UINT32 rc = ipc_open(conduit.data(), &h);
    if (rc != IPC_OK && rc != IPC_ALREADY_OPEN) return refused("open");
    if (o.contiguous && ipc_ctrl(&h, IPC_CONTROL_CONTIGUOUS_ON) != IPC_OK)
        return refused("control");
    if (o.send && isTcp(h)) return connectTcp(h);
    return 0;
}

// ---- Printing received messages (texts from the network are never printed raw) --------------

template <size_t N>
void cleanText(CHAR (&t)[N], bool keepLastNewline) {
    size_t len = strnlen(t, N);
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        if (keepLastNewline && c == '\n' && i + 1 == len) continue;
        if (c < 0x20 || c >= 0x7f) t[i] = '.';
    }
}

void printDump(const IPC_MSG_t &msg) {
    IPC_MSG_t copy = msg;
    cleanText(copy.head.desc, false);
    cleanText(copy.head.to, false);
    cleanText(copy.head.from, false);
    cleanText(copy.head.sentTime, true);
    cleanText(copy.head.recvTime, true);
    ipc_msgDump(stdout, &copy);
    std::fputs("\n", stdout);
}

void jsonString(std::string &out, const unsigned char *p, size_t n) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {  // control and non-ASCII bytes as code points 0..255: valid JSON, no raw bytes
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += '"';
}

template <size_t N>
void jsonField(std::string &out, const char *key, const CHAR (&t)[N]) {
    out += ",\"";
    out += key;
    out += "\":";
    jsonString(out, reinterpret_cast<const unsigned char *>(t), strnlen(t, N));
}

void printJson(const IPC_MSG_t &m, const IPC_CONDUIT_STAT_t &s) {
    const IPC_HEAD_t &h = m.head;
    char num[160];
    std::string out;
    std::snprintf(num, sizeof num, "{\"id\":%" PRIu32, h.id);
    out += num;
    jsonField(out, "desc", h.desc);
    jsonField(out, "to", h.to);
    jsonField(out, "from", h.from);
    jsonField(out, "sender", s.sockAdrStr);
    std::snprintf(num, sizeof num,
                  ",\"rsp\":%s,\"len\":%" PRIu32 ",\"sentSec\":%" PRId32 ",\"sentUsec\":%" PRId32
                  ",\"recvSec\":%" PRId32 ",\"recvUsec\":%" PRId32,
                  h.rsp == 1 ? "true" : "false", h.len, h.sentSec.tv_sec, h.sentSec.tv_usec,
                  h.recvSec.tv_sec, h.recvSec.tv_usec);
    out += num;
    std::snprintf(num, sizeof num,
                  ",\"sentCpu\":\"0x%016" PRIx64 "\",\"sentCycles\":%" PRIu64 ",\"diff\":%" PRIu32,
                  h.sentCpu, h.sentCycles, h.diff);
    out += num;
    out += ",\"body\":";
    jsonString(out, static_cast<const unsigned char *>(m.body), m.body != nullptr ? h.len : 0);
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

std::string lastError() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

int listen(const Options &o) {
    IPC_CONDUIT_t h = -1;
    if (int rc = openConduit(o, h); rc != 0) return rc;
    IPC_CONDUIT_STAT_t s;
    const bool tcp = isTcp(h);
    // A refused datagram, or a refused message on a tcp stream (read past), is gone: the next
    // receive is another message.
    const bool consumed = tcp || (ipc_condStat(&h, &s) == IPC_OK && s.type == IPC_TYPE_UDP);
    if (tcp && ipc_accept(&h, o.timeout) != IPC_OK) return refused("accept");
    // A refusal not reported yet: it is looked at again once before it counts as skipped.
    std::string refusal;
    auto skipped = [&refusal] {
        if (!refusal.empty())
            std::fprintf(stderr, "ipcdump: message skipped: %s\n", refusal.c_str());
        refusal.clear();
    };
    for (unsigned long long n = 0; o.count == 0 || n < o.count;) {
        IPC_MSG_t msg;
        std::memset(static_cast<void *>(&msg), 0, sizeof msg);
        msg.head.len = o.maxLen;
        // Right after a refusal, look again at once: what is still there decides.
        UINT32 rc = ipc_recv(&h, &msg, refusal.empty() ? o.timeout : 0);
        if (rc == IPC_TIMEOUT && !refusal.empty()) {
            skipped();
            continue;
        }
        if (rc == IPC_TIMEOUT) return refused("receive");
        if (rc == IPC_CONNECTION_LOST && tcp) {
            // The peer went away (or sent what is not a message): wait for the next one.
            if (msg.body != nullptr) mem_release(__LINE__, "ipcdump", msg.body);
            skipped();
            std::fprintf(stderr, "ipcdump: connection closed: %s\n", lastError().c_str());
            if (ipc_accept(&h, o.timeout) != IPC_OK) return refused("accept");
            continue;
        }
        if (rc != IPC_OK) {
            if (msg.body != nullptr) mem_release(__LINE__, "ipcdump", msg.body);
            std::string text = lastError();
            // The same refusal again at once: the conduit is stuck on it (a message that stays
            // queued, a damaged shared segment header), every receive would refuse it again.
            if (!consumed && text == refusal) {
                std::fprintf(stderr, "ipcdump: receive refused, and would be every time: %s\n",
                             text.c_str());
                ipc_close(&h);
                return kRefused;
            }
            skipped();
            refusal = text;
            if (consumed) skipped();
            continue;
        }
        skipped();
        ipc_condStat(&h, &s);
        if (o.json)
            printJson(msg, s);
        else
            printDump(msg);
        std::fflush(stdout);
        if (msg.body != nullptr) mem_release(__LINE__, "ipcdump", msg.body);
        ++n;
    }
    ipc_close(&h);
    return 0;
}

int send(const Options &o) {
    unsigned long long id = 0;
    if (!parseNumber(o.id, 0xFFFFFFFFull, id)) return usage("ID must be a number up to 0xFFFFFFFF");
    size_t len = std::strlen(o.text);
    if (len > IPC_MAX_CONTIGUOUS_BODY) return usage("TEXT is longer than 32592 bytes");
    IPC_CONDUIT_t h = -1;
    if (int rc = openConduit(o, h); rc != 0) return rc;
    IPC_MSG_t *msg = nullptr;
    if (ipc_allocMsg(&msg, static_cast<UINT32>(len + 1)) != IPC_OK) return refused("message");
    std::memset(static_cast<void *>(&msg->head), 0, sizeof msg->head);
    msg->head.id = static_cast<UINT32>(id);
    std::snprintf(msg->head.desc, sizeof msg->head.desc, "%s", o.desc);
    std::snprintf(msg->head.to, sizeof msg->head.to, "%s", o.to);
    msg->head.rsp = o.rsp ? 1 : 0;
    msg->head.len = static_cast<UINT32>(len);
    std::memcpy(msg->body, o.text, len);
    UINT32 rc = ipc_send(&h, msg, 1000);
    mem_release(__LINE__, "ipcdump", msg);
    if (rc != IPC_OK) return refused("send");
    ipc_close(&h);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (toolutil::standardOption("ipcdump", argc, argv, kUsageText)) return 0;
    Options o;
    int rc = parse(argc, argv, o);
    if (rc < 0) return 0;  // --help
    if (rc != 0) return rc;
    return o.send ? send(o) : listen(o);
}
