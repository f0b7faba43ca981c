// elsink: stands in for the audio transmit process. It listens where vamtx sends its EL messages
// (127.0.0.1:10000), takes each two-datagram EL message apart and prints it: the header bytes, the
// PSD prefix check and the tag's frames as id3dump shows them, or one JSON object per message.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "stationclient.h"

namespace {

// Printed on standard output for --help and on standard error for a usage error.
constexpr const char *kUsage =
    "usage: elsink [--port P] [--count N] [--json] [--pcap FILE]\n"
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
    "  --pcap FILE  also write every datagram received to FILE, a pcap capture (raw IPv4)\n"
    "             that Wireshark or tshark reads with the psdlink dissector.\n"
    "  --help     print this text.\n"
    "\n"
    "Nothing received is printed raw: bytes are shown in hex, texts escaped as JSON strings.\n"
    "The line \"elsink: listening on 127.0.0.1:P\" tells that the port is bound: on standard\n"
    "output, or on standard error with --json.\n"
    "A second receiver on the port is refused (the port is bound without address reuse).\n"
    "Exit status: 0 after --count messages, 1 on a socket error, 2 on a usage error.\n";

// The defaults give a run without arguments: port 10000, no end, text lines, no capture.
struct Options {
    unsigned port = 10000;
    unsigned long count = 0;  // 0: no end
    bool json = false;
    std::string pcap;  // empty: no capture file
};

// 0 to go on, else the exit status (help or a usage error).
int parseArgs(int argc, char **argv, Options &opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            // -1 marks help, so main can tell it from 0, which means go on, and exit with status
            // 0.
            return -1;
        }
        if (arg == "--json") {
            opt.json = true;
        } else if (arg == "--pcap" && i + 1 < argc) {
            opt.pcap = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            if (!toolutil::parseNumber(std::string_view(argv[++i]), 1u, 65535u, opt.port)) {
                std::fprintf(stderr, "elsink: bad port (1 to 65535)\n");
                return 2;
            }
        } else if (arg == "--count" && i + 1 < argc) {
            // The lower bound of 1 keeps 0, the value that means no end, from being given.
            if (!toolutil::parseNumber(std::string_view(argv[++i]), 1ul, 1000000000ul, opt.count)) {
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

void printMessage(unsigned long number, const elview::Message &msg, bool json) {
    // A message with neither datagram prints nothing.
    if (!msg.start && !msg.psd) return;
    const elview::Description d = elview::describe(msg, json);
    if (json) {
        // startHex, headerHex and tag go in without quotes, while from and tagError are put
        // between quotes here.
        std::string out =
            "{\"message\": " + std::to_string(number) + ", \"from\": \"" + d.from +
            "\", \"start\": " + d.startHex + ", \"start_ok\": " + (d.startOk ? "true" : "false") +
            ", \"header\": " + d.headerHex + ", \"header_ok\": " + (d.headerOk ? "true" : "false") +
            ", \"prefix_ok\": " + (d.prefixOk ? "true" : "false") +
            ", \"length\": " + std::to_string(d.length) +
            ", \"tag_length\": " + std::to_string(d.tagLength) + ", \"tag\": " + d.tag;
        if (!d.tagError.empty()) out += ", \"tag_error\": \"" + d.tagError + "\"";
        std::printf("%s}\n", out.c_str());
    } else {
        std::printf("EL message %lu from %s\n", number, d.from.c_str());
        if (msg.start) {
            const auto &bytes = msg.start->bytes;
            // At most the first 16 bytes are shown, so a long first datagram stays on one line.
            std::printf("  datagram 1: %s (%s)\n",
                        elview::spacedHex(bytes.data(), std::min<size_t>(bytes.size(), 16)).c_str(),
                        d.startOk ? "ok" : "not the start datagram 00 00 0a 01");
        } else {
            std::printf("  datagram 1: missing\n");
        }
        if (msg.psd) {
            std::printf(
                "  datagram 2: %zu bytes, header %s (%s), prefix %s\n", d.length,
                elview::spacedHex(msg.psd->bytes.data(), std::min<size_t>(d.length, 4)).c_str(),
                d.headerOk ? "ok" : "not 00 00 0a 02",
                d.prefixOk ? "ok (00 x10, 51)" : "wrong or cut short");
            // An empty tag, a tag that did not parse and a parsed tag each get their own form of
            // line.
            if (d.tagLength == 0)
                std::printf("  tag: empty\n");
            else if (!d.tagError.empty())
                std::printf("  tag: %u bytes; %s\n", d.tagLength, d.tagError.c_str());
            else
                std::printf("  tag: %u bytes %s\n", d.tagLength, d.tag.c_str());
        } else {
            std::printf("  datagram 2: missing (another start datagram came first)\n");
        }
    }
    // Flushed after each message, so a program reading through a pipe sees it as it arrives
    // instead of when the buffer fills.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    // A negative result is help, which exits 0; a positive one is usage status 2.
    if (const int rc = parseArgs(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;

    // The socket lives as long as the process.
    std::string error;
    const int sock = elview::listenOn(opt.port, error);
    if (sock < 0) {
        std::fprintf(stderr, "elsink: %s\n", error.c_str());
        return 1;
    }
    pcapfile::Writer pcap;
    // The capture file is opened only with --pcap; its error is escaped before it is printed.
    if (!opt.pcap.empty() && !pcap.open(opt.pcap, error)) {
        std::fprintf(stderr, "elsink: %s\n", toolutil::escape(error).c_str());
        return 1;
    }
    // Loopback and the listening port, in network byte order: the destination written into every
    // capture record.
    sockaddr_in self{};  // where the datagrams arrive, for the capture records
    self.sin_family = AF_INET;
    self.sin_port = htons(static_cast<uint16_t>(opt.port));
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // JSON lines stay alone on standard output; the line that says the port is bound goes to
    // standard error then, so that a program can wait for it.
    std::fprintf(opt.json ? stderr : stdout, "elsink: listening on 127.0.0.1:%u\n", opt.port);
    // Flushed at once, so a program waiting for the line is not held up by buffering.
    std::fflush(opt.json ? stderr : stdout);

    // Joins start datagrams and second datagrams into messages across receives.
    elview::Pairing pairing;
    unsigned long printed = 0;
    // With count 0, the loop ends only when a receive fails, which exits with status 1.
    while (opt.count == 0 || printed < opt.count) {
        auto d = elview::receive(sock, error);
        if (!d) {
            std::fprintf(stderr, "elsink: %s\n", error.c_str());
            return 1;
        }
        // Every datagram is captured before pairing, including those that never end up in a
        // printed message; a failed write ends the run with status 1.
        if (pcap.isOpen() && !pcap.udp(d->from, self, d->bytes.data(), d->bytes.size(), error)) {
            std::fprintf(stderr, "elsink: %s\n", toolutil::escape(error).c_str());
            return 1;
        }
        // Each message that pairing.add hands back for this datagram is numbered by incrementing
        // printed and is shown in turn.
        for (const elview::Message &msg : pairing.add(std::move(*d)))
            printMessage(++printed, msg, opt.json);
    }
    return 0;
}
