// logsink: a log collector for development. It receives the log records that station processes
// send (text and event records on a UDP port, or any records on a log conduit of the
// configuration database, such as the shared-memory data conduit) and prints each one on one
// line, or as one JSON object per line with --json.
//
//   logsink --port 15000                         records sent to 127.0.0.1:15000
//   logsink --port 0 --count 10                  a port the kernel picks (shown on stderr)
//   logsink --config olmo.cfg --process logc --conduit logSmIn   read a conduit as process logc
//
// Exit status: 0 done (after --count records), 1 a failure (one line on standard error),
// 2 usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg.h"
#include "ipc.h"
#include "bytes.hpp"
#include "err.hpp"
#include "log.hpp"
#include "logsink_format.h"
#include "mem.h"
#include "stationclient.h"

namespace {

constexpr int kUsage = toolutil::kExitUsage;
// The largest datagram taken in; a record is far smaller.
constexpr size_t kMaxDatagram = 65536;

const char *kUsageText =
    "usage: logsink [--json] [--count N] --port PORT [--bind ADDRESS]\n"
    "       logsink [--json] [--count N] --config FILE --process NAME --conduit NAME\n"
    "\n"
    "Receives log records and prints one line per record (one JSON object with --json).\n"
    "  --port PORT       receive UDP datagrams on PORT (0: a port the kernel picks, shown on\n"
    "                    standard error); --bind ADDRESS, default 127.0.0.1\n"
    "  --config FILE     read the conduit NAME of the configuration database FILE as the\n"
    "  --process NAME    process NAME (its input), e.g. the shared-memory data conduit\n"
    "  --conduit NAME\n"
    "  --count N         stop after N records\n"
    "  --json            JSON output\n"
    "Texts are escaped: nothing received reaches the terminal raw.\n";

struct Options {
    bool json = false;
    long count = -1;
    long port = -1;
    std::string bind = "127.0.0.1";
    std::string config, process, conduit;
};

int usage() {
    std::fputs(kUsageText, stderr);
    return kUsage;
}

int fail(const std::string &line) { return toolutil::fail("logsink", line); }

// 0 parsed, kUsage on a bad command line, -1 for --help.
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") return -1;
        if (a == "--json") {
            o.json = true;
            continue;
        }
        const char *v = value();
        if (v == nullptr) return kUsage;
        if (a == "--count") {
            if (!toolutil::parseLong(v, 10, 1L << 30, o.count)) return kUsage;
        } else if (a == "--port") {
            if (!toolutil::parseLong(v, 10, 65535, o.port)) return kUsage;
        } else if (a == "--bind") {
            o.bind = v;
        } else if (a == "--config") {
            o.config = v;
        } else if (a == "--process") {
            o.process = v;
        } else if (a == "--conduit") {
            o.conduit = v;
        } else {
            return kUsage;
        }
    }
    const bool udp = o.port >= 0;
    const bool conduit = !o.config.empty() || !o.process.empty() || !o.conduit.empty();
    if (udp == conduit) return kUsage;
    if (conduit && (o.config.empty() || o.process.empty() || o.conduit.empty())) return kUsage;
    return 0;
}

// Prints one received record; a datagram that is not one goes to standard error, escaped.
// False for a datagram that is not a record (reported, not counted).
bool show(const Options &o, const std::vector<UINT8> &bytes) {
    LogRecord rec;
    std::string why;
    if (!logi_decodeRecord(bytes, rec, why)) {
        std::fprintf(stderr, "logsink: skipped %zu bytes: %s\n", bytes.size(), why.c_str());
        return false;
    }
    const std::string line = o.json ? logsinkJson(rec) : logsinkLine(rec);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return true;
}

int runUdp(const Options &o) {
    const int sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.bind.c_str(), &addr.sin_addr) != 1)
        return fail("not an IPv4 address: " + toolutil::escape(o.bind));
    // No address reuse: a second receiver on the port fails instead of sharing the traffic.
    if (bind(sd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("bind " + o.bind + ":" + std::to_string(o.port) + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    getsockname(sd, reinterpret_cast<sockaddr *>(&addr), &len);
    std::fprintf(stderr, "logsink: listening on %s:%u\n", o.bind.c_str(), ntohs(addr.sin_port));
    std::fflush(stderr);

    std::vector<UINT8> buf(kMaxDatagram);
    std::vector<UINT8> pending;  // an image whose body comes in the next datagram
    for (long shown = 0; o.count < 0 || shown < o.count;) {
        const ssize_t n = recv(sd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("recv: ") + std::strerror(errno));
        }
        std::vector<UINT8> d(buf.begin(), buf.begin() + n);
        if (!pending.empty()) {
            pending.insert(pending.end(), d.begin(), d.end());
            d.swap(pending);
            pending.clear();
        } else if (d.size() == kLogImageLen && (d[72] | d[73] | d[74] | d[75]) != 0) {
            pending = d;  // a sender that does not send contiguously: the body follows
            continue;
        }
        if (show(o, d)) ++shown;
    }
    close(sd);
    return 0;
}

// The image of a received message, field by field, followed by its body.
std::vector<UINT8> imageOf(const IPC_MSG_t &m) {
    std::vector<UINT8> d(kLogImageLen, 0);
    writeLe32(d.data(), m.head.id);
    std::memcpy(d.data() + 4, m.head.desc, sizeof m.head.desc);
    std::memcpy(d.data() + 36, m.head.to, sizeof m.head.to);
    std::memcpy(d.data() + 52, m.head.from, sizeof m.head.from);
    writeLe32(d.data() + 72, m.head.len);
    if (m.body != nullptr && m.head.len > 0) {
        const auto *b = static_cast<const UINT8 *>(m.body);
        d.insert(d.end(), b, b + m.head.len);
    }
    return d;
}

int runConduit(const Options &o) {
    if (cfg_init(o.config.c_str()) != CFG_OK) {
        return fail(std::string("cfg_init: ") + errorTextOf(cfg_error));
    }
    std::string process = o.process, conduitName = o.conduit;
    if (ipc_init(process.data()) != 0)
        return fail(std::string("ipc_init: ") + errorTextOf(ipc_error));
    IPC_CONDUIT_t c = -1;
    if (ipc_open(conduitName.data(), &c) != 0)
        return fail(std::string("ipc_open: ") + errorTextOf(ipc_error));
    IPC_CONDUIT_STAT_t stat;
    ipc_condStat(&c, &stat);
    const bool shared = stat.type == IPC_TYPE_SM;
    if (stat.type == IPC_TYPE_UDP) ipc_ctrl(&c, IPC_CONTROL_CONTIGUOUS_ON);
    int result = 0;
    for (long shown = 0; o.count < 0 || shown < o.count;) {
        IPC_MSG_t msg{};
        msg.head.len = 0;
        msg.body = nullptr;
        const UINT32 rc = ipc_recv(&c, &msg, 1000);
        if (rc == IPC_TIMEOUT) continue;
        if (rc != 0) {
            result = fail(std::string("ipc_recv: ") + errorTextOf(ipc_error));
            break;
        }
        if (show(o, imageOf(msg))) ++shown;
        // Bodies of a shared-memory receive point into the segment; others are ours.
        if (!shared && msg.body != nullptr) mem_release(__LINE__, "logsink", msg.body);
    }
    ipc_close(&c);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed == -1) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (parsed != 0) return usage();
    return o.port >= 0 ? runUdp(o) : runConduit(o);
}
