// elsink: stands in for the audio transmit process. It listens where vamtx sends its EL messages
// (127.0.0.1:10000), takes each two-datagram EL message apart and prints it: the header bytes, the
// PSD prefix check and the tag's frames as id3dump shows them, or one JSON object per message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elmsg.h"
#include "id3json.h"
#include "id3tag.h"

namespace {

constexpr const char *kUsage =
    "usage: elsink [--port P] [--count N] [--json]\n"
    "       elsink --help\n"
    "\n"
    "Listens on UDP 127.0.0.1:P (default 10000, where vamtx sends its EL messages) and prints\n"
    "every EL message as it arrives. An EL message is two datagrams: the start datagram\n"
    "00 00 0a 01, then 00 00 0a 02, the PSD prefix (ten 00 bytes and 51) and an ID3 tag.\n"
    "For each message elsink shows both headers, whether they and the prefix are as expected,\n"
    "and the tag's frames as id3dump prints them (an empty tag is shown as such).\n"
    "\n"
    "  --port P   the UDP port to listen on (1 to 65535).\n"
    "  --count N  end after N messages (default: run until interrupted).\n"
    "  --json     one JSON object per message and line:\n"
    "             {\"message\": N, \"from\": \"ADDR:PORT\", \"start\": HEX|null, \"start_ok\": B,\n"
    "              \"header\": HEX|null, \"header_ok\": B, \"prefix_ok\": B, \"length\": N,\n"
    "              \"tag_length\": N, \"tag\": {\"version\": \"0x0300\", \"frames\": [...]}|null,\n"
    "              \"tag_error\": TEXT (only when the tag bytes do not parse)}\n"
    "             start is null when a message's second datagram came without a start\n"
    "             datagram, header null when a start datagram was not followed by one.\n"
    "  --help     print this text.\n"
    "\n"
    "Nothing received is printed raw: bytes are shown in hex, texts escaped as JSON strings.\n"
    "A second receiver on the port is refused (the port is bound without address reuse).\n"
    "Exit status: 0 after --count messages, 1 on a socket error, 2 on a usage error.\n";

constexpr UINT8 kStart[ELMSG_HEADER_LEN] = {0, 0, ELMSG_ID_ANC, ELMSG_CTRL_START};
constexpr UINT8 kPsdHeader[ELMSG_HEADER_LEN] = {0, 0, ELMSG_ID_ANC, ELMSG_CTRL_PSD};

struct Options {
    unsigned port = 10000;
    unsigned long count = 0;  // 0: no end
    bool json = false;
};

struct TagDeleter {
    void operator()(id3_tag *tag) const { id3_tag_delete(tag); }
};

struct Datagram {
    std::vector<UINT8> bytes;
    sockaddr_in from{};
};

// One EL message as received: either datagram may be missing.
struct Message {
    std::optional<Datagram> start;
    std::optional<Datagram> psd;
};

template <typename T>
bool parseNumber(std::string_view text, T &out, T min, T max) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
        return false;
    out = value;
    return true;
}

// 0 to go on, else the exit status (help or a usage error).
int parseArgs(int argc, char **argv, Options &opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        if (arg == "--json") {
            opt.json = true;
        } else if (arg == "--port" && i + 1 < argc) {
            if (!parseNumber(std::string_view(argv[++i]), opt.port, 1u, 65535u)) {
                std::fprintf(stderr, "elsink: bad port (1 to 65535)\n");
                return 2;
            }
        } else if (arg == "--count" && i + 1 < argc) {
            if (!parseNumber(std::string_view(argv[++i]), opt.count, 1ul, 1000000000ul)) {
                std::fprintf(stderr, "elsink: bad count (1 to 1000000000)\n");
                return 2;
            }
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    return 0;
}

std::string hexBytes(const UINT8 *data, size_t n) {
    return id3json::hex(data, n);  // quoted JSON string
}

std::string spacedHex(const UINT8 *data, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

std::string fromText(const sockaddr_in &addr) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool isStart(const Datagram &d) {
    return d.bytes.size() == ELMSG_HEADER_LEN &&
           std::memcmp(d.bytes.data(), kStart, ELMSG_HEADER_LEN) == 0;
}

// The tag of a datagram 2 as JSON, "null" for an empty tag; error set when it does not parse.
std::string tagText(const ELMSG_PSD_VIEW_t &view, bool oneLine, std::string &error) {
    if (view.tagLen == 0) return "null";
    std::unique_ptr<id3_tag, TagDeleter> tag;
    if (id3_tag_query(view.tag, view.tagLen) > 0) tag.reset(id3_tag_parse(view.tag, view.tagLen));
    if (!tag) {
        error = "the tag bytes do not parse as an ID3 tag";
        return "null";
    }
    char version[16];
    std::snprintf(version, sizeof version, "0x%04x", static_cast<unsigned>(tag->version));
    std::string out = std::string("{\"version\": \"") + version + "\", \"frames\": [";
    for (unsigned i = 0; i < tag->nframes; ++i) {
        out += i ? (oneLine ? ", " : ",\n      ") : (oneLine ? "" : "\n      ");
        out += id3json::frameJson(*tag->frames[i]);
    }
    return out + (tag->nframes && !oneLine ? "\n    ]}" : "]}");
}

void printMessage(unsigned long number, const Message &msg, bool json) {
    const Datagram *start = msg.start ? &*msg.start : nullptr;
    const Datagram *psd = msg.psd ? &*msg.psd : nullptr;
    ELMSG_PSD_VIEW_t view{};
    const bool haveView = psd && elmsg_parse(psd->bytes.data(), psd->bytes.size(), &view) == 1;
    const bool startOk = start && isStart(*start);
    const bool headerOk = haveView && std::memcmp(psd->bytes.data(), kPsdHeader, 4) == 0;
    std::string error;
    const std::string tag = haveView ? tagText(view, json, error) : "null";
    const std::string from = fromText(psd ? psd->from : start->from);
    const size_t length = psd ? psd->bytes.size() : 0;

    if (json) {
        std::string out =
            "{\"message\": " + std::to_string(number) + ", \"from\": \"" + from +
            "\", \"start\": " +
            (start ? hexBytes(start->bytes.data(), start->bytes.size()) : "null") +
            ", \"start_ok\": " + (startOk ? "true" : "false") + ", \"header\": " +
            (psd ? hexBytes(psd->bytes.data(), std::min<size_t>(length, 4)) : "null") +
            ", \"header_ok\": " + (headerOk ? "true" : "false") +
            ", \"prefix_ok\": " + (view.prefixOk ? "true" : "false") +
            ", \"length\": " + std::to_string(length) +
            ", \"tag_length\": " + std::to_string(view.tagLen) + ", \"tag\": " + tag;
        if (!error.empty()) out += ", \"tag_error\": \"" + error + "\"";
        std::printf("%s}\n", out.c_str());
    } else {
        std::printf("EL message %lu from %s\n", number, from.c_str());
        if (start)
            std::printf(
                "  datagram 1: %s (%s)\n",
                spacedHex(start->bytes.data(), std::min<size_t>(start->bytes.size(), 16)).c_str(),
                startOk ? "ok" : "not the start datagram 00 00 0a 01");
        else
            std::printf("  datagram 1: missing\n");
        if (psd) {
            std::printf("  datagram 2: %zu bytes, header %s (%s), prefix %s\n", length,
                        spacedHex(psd->bytes.data(), std::min<size_t>(length, 4)).c_str(),
                        headerOk ? "ok" : "not 00 00 0a 02",
                        view.prefixOk ? "ok (00 x10, 51)" : "wrong or cut short");
            if (view.tagLen == 0)
                std::printf("  tag: empty\n");
            else if (!error.empty())
                std::printf("  tag: %u bytes; %s\n", view.tagLen, error.c_str());
            else
                std::printf("  tag: %u bytes %s\n", view.tagLen, tag.c_str());
        } else {
            std::printf("  datagram 2: missing (another start datagram came first)\n");
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (const int rc = parseArgs(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;

    // The socket lives as long as the process.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::fprintf(stderr, "elsink: socket: %s\n", std::strerror(errno));
        return 1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "elsink: cannot listen on 127.0.0.1:%u: %s\n", opt.port,
                     std::strerror(errno));
        return 1;
    }
    if (!opt.json) {
        std::printf("elsink: listening on 127.0.0.1:%u\n", opt.port);
        std::fflush(stdout);
    }

    std::vector<UINT8> buf(65536);  // the largest UDP datagram: nothing is cut
    Message pending;
    unsigned long printed = 0;
    while (opt.count == 0 || printed < opt.count) {
        Datagram d;
        socklen_t fromLen = sizeof d.from;
        const ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr *>(&d.from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "elsink: recvfrom: %s\n", std::strerror(errno));
            return 1;
        }
        d.bytes.assign(buf.begin(), buf.begin() + n);
        if (isStart(d)) {
            if (pending.start) printMessage(++printed, pending, opt.json);
            pending = Message{std::move(d), std::nullopt};
        } else {
            pending.psd = std::move(d);
            printMessage(++printed, pending, opt.json);
            pending = Message{};
        }
    }
    return 0;
}
