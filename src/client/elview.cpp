// EL messages as a receiver sees them (see elview.h).
#include "elview.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "elmsg.h"
#include "id3json.h"
#include "id3tag.h"

namespace elview {
namespace {

// A start datagram is exactly these ELMSG_HEADER_LEN bytes and nothing more (see isStart).
// kPsdHeader is compared only against the first 4 bytes of datagram 2, and only once elmsg_parse
// has accepted it.
constexpr UINT8 kStart[ELMSG_HEADER_LEN] = {0, 0, ELMSG_ID_ANC, ELMSG_CTRL_START};
constexpr UINT8 kPsdHeader[ELMSG_HEADER_LEN] = {0, 0, ELMSG_ID_ANC, ELMSG_CTRL_PSD};

// Lets unique_ptr free a parsed tag with id3_tag_delete on every return path of tagText.
struct TagDeleter {
    void operator()(id3_tag *tag) const { id3_tag_delete(tag); }
};

bool isStart(const Datagram &d) {
    return d.bytes.size() == ELMSG_HEADER_LEN &&
           std::memcmp(d.bytes.data(), kStart, ELMSG_HEADER_LEN) == 0;
}

std::string fromText(const sockaddr_in &addr) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// A frame's id and the texts of its text fields, as JSON strings.
std::string frameShort(const id3_frame &frame) {
    // The id is 4 bytes with no NUL, so max is 4. The surrounding quotes are then cut off, which
    // leaves the escaped id bare, for example TIT2.
    std::string out = id3json::quoteLatin1(reinterpret_cast<const id3_latin1_t *>(frame.id), 4);
    out = out.substr(1, out.size() - 2);
    for (unsigned i = 0; i < frame.nfields; ++i) {
        const union id3_field &f = frame.fields[i];
        // Only the text fields add anything, and number, binary and encoding fields are left out.
        // A single string is skipped when it is empty, but each entry of a string list is added,
        // empty or not. For example, a TIT2 frame holding "Song" gives TIT2 "Song".
        if (f.type == ID3_FIELD_TYPE_STRINGLIST) {
            for (unsigned k = 0; k < f.stringlist.nstrings; ++k)
                out += " " + id3json::quoteUcs4(f.stringlist.strings[k]);
        } else if (f.type == ID3_FIELD_TYPE_STRING || f.type == ID3_FIELD_TYPE_STRINGFULL) {
            if (f.string.ptr && *f.string.ptr) out += " " + id3json::quoteUcs4(f.string.ptr);
        } else if (f.type == ID3_FIELD_TYPE_LATIN1 || f.type == ID3_FIELD_TYPE_LATIN1FULL) {
            if (f.latin1.ptr && *f.latin1.ptr) out += " " + id3json::quoteLatin1(f.latin1.ptr);
        }
    }
    return out;
}

// The tag of a datagram 2 as JSON, "null" for an empty tag; error set when it does not parse.
// frames receives the short form.
std::string tagText(const ELMSG_PSD_VIEW_t &view, bool oneLine, std::string &error,
                    std::string &frames) {
    // An empty tag is not an error, so tagError stays empty.
    if (view.tagLen == 0) return "null";
    std::unique_ptr<id3_tag, TagDeleter> tag;
    // id3_tag_query returns more than 0 only when the bytes start with a tag header. The parse is
    // tried only then, and both a failed query and a failed parse end at the check below.
    if (id3_tag_query(view.tag, view.tagLen) > 0) tag.reset(id3_tag_parse(view.tag, view.tagLen));
    if (!tag) {
        error = "the tag bytes do not parse as an ID3 tag";
        return "null";
    }
    char version[16];
    std::snprintf(version, sizeof version, "0x%04x", static_cast<unsigned>(tag->version));
    std::string out = std::string("{\"version\": \"") + version + "\", \"frames\": [";
    for (unsigned i = 0; i < tag->nframes; ++i) {
        // On one line the frames read [a, b]. Otherwise each frame goes on its own line, indented
        // 6 spaces, and the bracket closes on a line of its own. With no frames, both forms give
        // [].
        out += i ? (oneLine ? ", " : ",\n      ") : (oneLine ? "" : "\n      ");
        out += id3json::frameJson(*tag->frames[i]);
        frames += (i ? ", " : "") + frameShort(*tag->frames[i]);
    }
    return out + (tag->nframes && !oneLine ? "\n    ]}" : "]}");
}

}  // namespace

std::vector<Message> Pairing::add(Datagram d) {
    std::vector<Message> done;
    // For a start, start, psd sequence the calls return nothing, then {start 1, no psd}, then
    // {start 2, psd}. A lone psd gives {no start, psd}.
    if (isStart(d)) {
        if (pending_.start) done.push_back(std::move(pending_));
        pending_ = Message{std::move(d), std::nullopt};
    } else {
        pending_.psd = std::move(d);
        done.push_back(std::move(pending_));
        pending_ = Message{};
    }
    return done;
}

int listenOn(unsigned port, std::string &error) {
    // With SOCK_CLOEXEC the socket is not handed on to programs started by exec.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(sock);
        return -1;
    }
    return sock;
}

std::optional<Datagram> receive(int fd, std::string &error) {
    std::vector<UINT8> buf(65536);  // the largest UDP datagram
    for (;;) {
        Datagram d;
        socklen_t fromLen = sizeof d.from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr *>(&d.from), &fromLen);
        if (n >= 0) {
            // n may be 0, which is a valid empty datagram and gives empty bytes.
            d.bytes.assign(buf.begin(), buf.begin() + n);
            return d;
        }
        // A signal during the wait is retried with the same buffer.
        if (errno == EINTR) continue;
        error = (errno == EAGAIN || errno == EWOULDBLOCK)
                    ? ""
                    : std::string("recvfrom: ") + std::strerror(errno);
        return std::nullopt;
    }
}

std::string spacedHex(const UINT8 *data, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        // For {0x0a, 0xff} the result is "0a ff": the high nibble first, then the low one.
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

Description describe(const Message &msg, bool oneLine) {
    Description d;
    const Datagram *start = msg.start ? &*msg.start : nullptr;
    const Datagram *psd = msg.psd ? &*msg.psd : nullptr;
    d.hasStart = start != nullptr;
    d.hasPsd = psd != nullptr;
    // isStart is checked again here because a Message need not come from Pairing.
    d.startOk = start && isStart(*start);
    d.startHex = start ? id3json::hex(start->bytes.data(), start->bytes.size()) : "null";
    ELMSG_PSD_VIEW_t view{};
    const bool haveView =
        psd && elmsg_parse(psd->bytes.data(), static_cast<UINT32>(psd->bytes.size()), &view) == 1;
    // view is zero-initialised, so prefixOk and tagLength read 0 when there is no datagram 2.
    d.headerOk = haveView && std::memcmp(psd->bytes.data(), kPsdHeader, 4) == 0;
    d.prefixOk = view.prefixOk != 0;
    d.length = psd ? psd->bytes.size() : 0;
    // The length is capped at 4 so that a short datagram is not read past its end.
    d.headerHex = psd ? id3json::hex(psd->bytes.data(), std::min<size_t>(d.length, 4)) : "null";
    d.tagLength = view.tagLen;
    d.tag = haveView ? tagText(view, oneLine, d.tagError, d.frames) : "null";
    // The sender of datagram 2 is shown when it exists, otherwise that of the start datagram.
    if (start || psd) d.from = fromText(psd ? psd->from : start->from);
    return d;
}

}  // namespace elview
