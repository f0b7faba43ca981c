// Log records on the wire: the signal-safe text record that sys's signal handler sends, and the
// reader of received records that tools/logsink and the tests use.
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "bytes.hpp"
#include "clp.h"
#include "log_internal.h"
#include "safetext.hpp"

namespace {

// Image offsets of the header fields.
constexpr size_t kIdAt = 0, kDescAt = 4, kToAt = 36, kFromAt = 52, kRspAt = 68, kLenAt = 72;
// The sent time occupies 76 (seconds) and 80 (microseconds). The CPU word sits at 144 and the
// cycle counter at 152.
constexpr size_t kSentSecAt = 76, kSentCpuAt = 144, kSentCyclesAt = 152;
// Width of the to and from name fields; a name that fills all 16 bytes carries no NUL.
constexpr size_t kNameLen = 16;

// What the signal path needs of the UDP log conduit, taken at log_init (before any handler is
// installed) and read-only afterwards.
struct SignalTarget {
    // -1 means no target, and logi_signalRecord then sends nothing; the value is atomic so a
    // signal handler reads either -1 or a whole descriptor.
    std::atomic<int> sd{-1};
    struct sockaddr_in addr {};
    CHAR to[kNameLen] = {};
    CHAR from[kNameLen] = {};
};
// Written only by logi_prepareSignalRecord; read by logi_signalRecord from any thread or handler.
SignalTarget LOGi_signalTarget;

// A NUL-terminated text of at most `max` bytes at `at`.
std::string fixedText(const UINT8 *at, size_t max) {
    const auto *text = reinterpret_cast<const char *>(at);
    return std::string(text, strnlen(text, max));
}

// Copies at most 15 characters and zero-fills the rest, so the name always ends in a NUL. For
// example, "logsink" gives 7 characters and 9 NULs, and a null source gives 16 NULs.
void copyName(CHAR (&to)[kNameLen], const CHAR *from) {
    size_t n = 0;
    for (; from != nullptr && from[n] != '\0' && n + 1 < kNameLen; ++n) to[n] = from[n];
    for (; n < kNameLen; ++n) to[n] = '\0';
}

}  // namespace

void logi_prepareSignalRecord() {
    // Cleared first, so a disabled conduit or a failed condStat leaves the signal path silent
    // rather than pointing at an old socket.
    LOGi_signalTarget.sd.store(-1);
    if (!LOGi_stat.udpEnabled) return;
    IPC_CONDUIT_t conduit = LOGi_stat.udpConduit;
    static IPC_CONDUIT_STAT_t stat;  // large; log_init runs once, in one thread
    if (ipc_condStat(&conduit, &stat) != 0) return;
    LOGi_signalTarget.addr = stat.sockAdr;
    copyName(LOGi_signalTarget.to, stat.toName);
    CLP_INFO_t clp;
    // The sender name is the process name, or empty when clp_info fails.
    copyName(LOGi_signalTarget.from, clp_info(&clp) == 0 ? clp.processName : "");
    // Stored last, so a handler that loads a valid sd also sees the address and names filled
    // above.
    LOGi_signalTarget.sd.store(stat.sd);
}

void logi_signalRecord(const CHAR *line, size_t lineLen, UINT32 guiErrDisp) {
    const int sd = LOGi_signalTarget.sd.load();
    if (sd < 0) return;
    // A fixed stack buffer sized for the longest print record, so nothing is allocated in a signal
    // handler.
    UINT8 datagram[kLogImageLen + LOGX_PRINT_BODY_SIZE];
    std::memset(datagram, 0, sizeof datagram);
    // The line is cut so that the NUL written after it still fits the print body.
    if (lineLen > LOGX_DATA_LEN - 1) lineLen = LOGX_DATA_LEN - 1;
    const UINT32 bodyLen = LOGX_PRINT_BODY_LEN(lineLen);
    writeLe32(datagram + kIdAt, LOGX_PRINT_ID);
    // The 13 characters carry no NUL of their own; the memset above supplies it.
    std::memcpy(datagram + kDescAt, "LOGX_PRINT_ID", 13);
    std::memcpy(datagram + kToAt, LOGi_signalTarget.to, kNameLen);
    std::memcpy(datagram + kFromAt, LOGi_signalTarget.from, kNameLen);
    datagram[kRspAt] = 0;
    writeLe32(datagram + kLenAt, bodyLen);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and microseconds are each truncated to 32 bits.
    writeLe32(datagram + kSentSecAt, static_cast<UINT32>(now.tv_sec));
    writeLe32(datagram + kSentSecAt + 4, static_cast<UINT32>(now.tv_nsec / 1000));
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(3, a, b, c, d);
    // The CPU word packs d above c. The cycle counter is written only on x86; elsewhere both
    // fields stay zero.
    writeLe64(datagram + kSentCpuAt, static_cast<UINT64>(d) << 32 | c);
    writeLe64(datagram + kSentCyclesAt, __rdtsc());
#endif
    UINT8 *body = datagram + kLogImageLen;
    writeLe32(body + LOGX_PRINT_GUI_ERR_DISP_OFFSET, guiErrDisp);
    body[LOGX_PRINT_USER_FILE_OFFSET] = LOGi_stat.userFileOnOff.load() ? 1 : 0;
    std::memcpy(body + LOGX_PRINT_DATA_OFFSET, line, lineLen);
    body[LOGX_PRINT_DATA_OFFSET + lineLen] = 0;
    // MSG_DONTWAIT keeps the handler from blocking and MSG_NOSIGNAL from raising SIGPIPE; a failed
    // send is dropped.
    sendto(sd, datagram, kLogImageLen + bodyLen, MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const struct sockaddr *>(&LOGi_signalTarget.addr),
           sizeof LOGi_signalTarget.addr);
}

bool logi_decodeRecord(std::span<const UINT8> bytes, LogRecord &out, std::string &why) {
    if (bytes.size() < kLogImageLen) {
        why = "shorter than a message header";
        return false;
    }
    // Reset before decoding, so on a later failure `out` still holds the kind, to and from already
    // read.
    out = LogRecord{};
    out.kind = readLe32(bytes.data() + kIdAt);
    out.to = fixedText(bytes.data() + kToAt, kNameLen);
    out.from = fixedText(bytes.data() + kFromAt, kNameLen);
    const UINT32 len = readLe32(bytes.data() + kLenAt);
    const auto body = bytes.subspan(kLogImageLen);
    // A length shorter than the received body is accepted, and the extra bytes are ignored.
    if (len > body.size()) {
        why = "body shorter than its length field";
        return false;
    }
    const UINT8 *b = body.data();
    switch (out.kind) {
        case LOGX_PRINT_ID:
            // A print body shorter than its fixed fields falls through to "body too short for its
            // kind".
            if (len < LOGX_PRINT_BODY_LEN(0)) break;
            out.guiErrDisp = readLe32(b + LOGX_PRINT_GUI_ERR_DISP_OFFSET);
            out.userFileOnOff = b[LOGX_PRINT_USER_FILE_OFFSET] != 0;
            // The text ends at its NUL or at the body's end, whichever comes first.
            out.text = fixedText(b + LOGX_PRINT_DATA_OFFSET, len - LOGX_PRINT_DATA_OFFSET);
            return true;
        case LOGX_EVENT_ID:
            if (len < LOGX_EVENT_BODY_LEN(0)) break;
            out.userFileOnOff = b[LOGX_EVENT_USER_FILE_OFFSET] != 0;
            out.tag = fixedText(b + LOGX_EVENT_TAG_OFFSET, LOGX_TAG_NAME_LEN);
            out.text = fixedText(b + LOGX_EVENT_DATA_OFFSET, len - LOGX_EVENT_DATA_OFFSET);
            return true;
        case LOGX_DATA_ID:
            if (len < LOGX_DATA_BODY_LEN(0)) break;
            out.userFileOnOff = b[LOGX_DATA_USER_FILE_OFFSET] != 0;
            out.tag = fixedText(b + LOGX_DATA_TAG_OFFSET, LOGX_TAG_NAME_LEN);
            // The data is every byte past the fixed part of a data body, so embedded NULs are
            // kept.
            out.data.assign(reinterpret_cast<const char *>(b + LOGX_DATA_DATA_OFFSET),
                            len - LOGX_DATA_BODY_LEN(0));
            return true;
        default:
            why = "unknown record kind " + std::to_string(out.kind);
            return false;
    }
    why = "body too short for its kind";
    return false;
}

void logi_signalPrint(const CHAR *file, UINT32 line, UINT32 levels, const CHAR *msg) {
    if (LOGi_stat.doNothing.load()) return;
    const bool exclusive = LOGi_stat.exclusive.load();
    // Bits 0-7 select the file output and bits 8-15 the display. For example, LOG_LEVELS(1, 1)
    // passes both outputs while both maxima are at least 1 with exclusive mode off.
    const bool toFile = logi_levelPasses(levels & 0xff, LOGi_stat.maxFileLvl.load(), exclusive);
    const bool toDisplay =
        logi_levelPasses((levels >> 8) & 0xff, LOGi_stat.maxDispLvl.load(), exclusive);
    CHAR record[LOG_LINE_LEN + 1];
    // One byte is held back so that a cut message still gets its closing "]".
    SafeText text(record, LOG_LINE_LEN - 1);  // room for the "]" that closes a cut message
    text.putField(file, 10, 10).put(": ").putUnsigned(line, 4).put(": [").put(msg);
    SafeText closed(record + text.length(), sizeof record - text.length());
    closed.putChar(']');
    // Counts the "]" but not a terminator.
    const size_t len = text.length() + 1;
    if (toDisplay) {
        // The newline briefly replaces the terminator so the line goes out in one write. record
        // has LOG_LINE_LEN + 1 bytes, so len + 1 always fits.
        record[len] = '\n';
        ssize_t ignored = write(STDOUT_FILENO, record, len + 1);
        (void)ignored;
        record[len] = '\0';
    }
    // Bits 16-23 of levels travel as the record's guiErrDisp.
    if (toFile) logi_signalRecord(record, len, (levels >> 16) & 0xff);
}

std::vector<UINT8> logi_encodeRecord(const LogRecord &rec) {
    static constexpr const CHAR *kNames[] = {"LOGX_PRINT_ID", "LOGX_EVENT_ID", "LOGX_DATA_ID"};
    // Both texts are cut to their fields. The text also stops at an embedded NUL, so only the part
    // before it is encoded.
    const std::string_view tag(rec.tag.data(), std::min<size_t>(rec.tag.size(), LOGX_TAG_NAME_LEN));
    const std::string_view text(
        rec.text.data(),
        std::min<size_t>(strnlen(rec.text.c_str(), rec.text.size()), LOGX_DATA_LEN - 1));
    std::vector<UINT8> body;
    auto putTag = [&] {
        body.resize(body.size() + LOGX_TAG_NAME_LEN, 0);
        std::memcpy(body.data() + body.size() - LOGX_TAG_NAME_LEN, tag.data(), tag.size());
    };
    switch (rec.kind) {
        case LOGX_PRINT_ID:
            // The body is zero-filled up to the text, so any gap between the fixed fields reads as
            // 0.
            body.resize(LOGX_PRINT_DATA_OFFSET);
            writeLe32(body.data(), rec.guiErrDisp);
            body[LOGX_PRINT_USER_FILE_OFFSET] = rec.userFileOnOff ? 1 : 0;
            body.insert(body.end(), text.begin(), text.end());
            body.push_back(0);
            break;
        case LOGX_EVENT_ID:
        case LOGX_DATA_ID:
            // Event and data bodies share their layout: user-file byte, tag padded with NUL,
            // payload, NUL.
            body.push_back(rec.userFileOnOff ? 1 : 0);
            putTag();
            if (rec.kind == LOGX_EVENT_ID)
                body.insert(body.end(), text.begin(), text.end());
            else
                body.insert(body.end(), rec.data.begin(), rec.data.end());
            body.push_back(0);
            break;
        default:
            // An unknown kind yields an empty vector rather than a bare header.
            return {};
    }
    std::vector<UINT8> out(kLogImageLen, 0);
    writeLe32(out.data() + kIdAt, rec.kind);
    std::memcpy(out.data() + kDescAt, kNames[rec.kind], std::strlen(kNames[rec.kind]));
    std::memcpy(out.data() + kToAt, rec.to.data(), std::min<size_t>(rec.to.size(), kNameLen));
    std::memcpy(out.data() + kFromAt, rec.from.data(), std::min<size_t>(rec.from.size(), kNameLen));
    // The length field counts the whole body, including its closing NUL.
    writeLe32(out.data() + kLenAt, static_cast<UINT32>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
