// The watch list's listing: one cycle's text for the terminal and the display conduit, its log
// file lines, and the display body as the viewer reads it back.
#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "tmr.h"
#include "vwl_internal.h"

namespace {

constexpr const char *kClearScreen = "\x1b[2J\x1b[0;0H";
constexpr const char *kBold = "\x1b[1m";
constexpr const char *kReset = "\x1b[0m";
// Width of a column of the log file in column mode, and of a date and time without its line end.
constexpr size_t kColumn = 25;
// The date and time "MM-DD-YY HH:MM:SS:mmm" is 21 characters; its "\n\r" line end falls outside
// this width, so the file's date column carries no line end.
constexpr size_t kDateTimeLen = 21;

// Pads to kColumn and adds one blank, so "abc" becomes 26 characters. Longer text is not cut: a
// 30-character value gives 31.
std::string column(std::string_view text) {
    std::string s(text);
    if (s.size() < kColumn) s.append(kColumn - s.size(), ' ');
    return s + ' ';
}

// The name right-aligned to the longest configured name, then " = ".
std::string named(UINT32 width, std::string_view name) {
    std::string s;
    // A name longer than width gets no padding, so its " = " is pushed right. With width 10,
    // "Time" becomes six blanks, then "Time = ".
    if (name.size() < width) s.append(width - name.size(), ' ');
    return s.append(name).append(" = ");
}

}  // namespace

// Once a piece is refused, full_ stays set until clear(). Later pieces are dropped even when they
// would fit, so the text is always the first pieces whole. The limit keeps room for the NUL that
// vwli_encodeDisplay adds.
void VwlListing::append(std::string_view piece) {
    if (full_) return;
    if (text_.size() + piece.size() > VWLX_DATA_DISP_LEN - 1) {
        full_ = true;
        return;
    }
    text_.append(piece);
}

std::string vwli_getDateTime() {
    struct timeval tv {};
    tmr_gettimeofday(&tv);
    const time_t secs = tv.tv_sec;
    struct tm t {};
    localtime_r(&secs, &t);
    char buf[64];
    // The millisecond field is tv_usec / 1000, so it runs from 0 to 999.
    std::snprintf(buf, sizeof buf, "%02d-%02d-%02d %02d:%02d:%02d:%03ld\n\r", t.tm_mon + 1,
                  t.tm_mday, t.tm_year + 1900 - 2000, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

std::string vwli_columnHeader(const VWLi_VAR_LIST_INFO_t &cfg) {
    std::string row = column("TimeStamp");
    for (UINT32 i = 0; i < cfg.varCount && i < VWL_MAX_VARS; ++i) {
        std::string_view name = cfg.varList[i].name;
        // A name longer than a column keeps its last 25 characters.
        if (name.size() > kColumn) name.remove_prefix(name.size() - kColumn);
        row += column(name);
    }
    return row + "\n";
}

void vwli_buildCycle(const VWLi_VAR_LIST_INFO_t &cfg, const ProgramMemory &mem,
                     std::string_view now, VwlCycle &out) {
    // Both outputs are emptied first, so one VwlCycle can be reused cycle after cycle.
    out.listing.clear();
    out.file.clear();
    const bool columns = cfg.columnMode == 1;
    const bool colour = cfg.isColorEnabled == 1;
    VwlListing &listing = out.listing;
    listing.append(kClearScreen);
    if (cfg.isTimeDisp == 1) {
        const std::string line = named(cfg.formatLen, "Time") + std::string(now);
        listing.append(line);
        // In column mode only the date, cut before its line end, goes to the file as a column.
        // Otherwise the whole "Time = ..." line goes there.
        out.file += columns ? column(now.substr(0, kDateTimeLen)) : line;
    }
    for (UINT32 i = 0; i < cfg.varCount && i < VWL_MAX_VARS; ++i) {
        const VWLi_VAR_INFO_t &var = cfg.varList[i];
        if (colour) {
            listing.append(kBold);
            listing.append(var.colorCode);
        }
        const std::string name = named(cfg.formatLen, var.name);
        listing.append(name);
        if (!columns) out.file += name;
        if (var.init != 1) {
            listing.append(VWL_TEXT_NOT_FOUND);
            if (colour) listing.append(kReset);
            listing.append("\n");
            // The column-mode file gets the missing-variable text as a padded cell. Otherwise it
            // ends the line.
            out.file += columns ? column(VWL_TEXT_NOT_FOUND) : VWL_TEXT_NOT_FOUND "\n";
            continue;
        }
        // An arrayLen of 0 still shows one element, and 20000 is capped to VWL_MAX_ELEMENTS.
        const UINT32 count = std::clamp<UINT32>(var.arrayLen, 1, VWL_MAX_ELEMENTS);
        for (UINT32 k = 0; k < count; ++k) {
            const std::string value = vwli_getVal(var, k, mem);
            out.file += columns ? column(value) : value;
            listing.append(value);
        }
        if (colour) listing.append(kReset);
        // Listing lines end in "\n\r" and file lines in "\n". vwli_parseListing removes the
        // carriage returns again.
        listing.append("\n\r");
        if (!columns) out.file += "\n";
    }
    // In column mode each cycle is one file row, ended here.
    if (columns) out.file += "\n";
}

std::vector<UINT8> vwli_encodeDisplay(UINT32 pid, std::string_view text) {
    text = text.substr(0, VWLX_DATA_DISP_LEN - 1);
    // The zero-filled vector leaves its last byte as the text's NUL. For "ab" the body is 4 + 2 +
    // 1 = 7 bytes, the process ID in host byte order first.
    std::vector<UINT8> body(sizeof pid + text.size() + 1, 0);
    std::memcpy(body.data(), &pid, sizeof pid);
    std::memcpy(body.data() + sizeof pid, text.data(), text.size());
    return body;
}

std::optional<VwlDisplay> vwli_decodeDisplay(std::span<const UINT8> body) {
    VwlDisplay d;
    // The smallest body is the process ID and the NUL of an empty text.
    if (body.size() < sizeof d.pid + 1) return {};
    std::memcpy(&d.pid, body.data(), sizeof d.pid);
    const auto text = body.subspan(
        sizeof d.pid, std::min<size_t>(body.size() - sizeof d.pid, VWLX_DATA_DISP_LEN));
    const auto nul = std::find(text.begin(), text.end(), UINT8{0});
    if (nul == text.end()) return {};
    d.text.assign(text.begin(), nul);
    return d;
}

namespace {

// The text without terminal sequences (ESC "[" parameters and a final byte, or ESC and one
// character) and without carriage returns.
std::string plain(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c != '\x1b') {
            out += c;
            continue;
        }
        // ESC "[" is skipped, then parameter bytes up to the final byte in 0x40..0x7e. The loop's
        // ++i steps past that final byte. For ESC "[1m" the index stops on 'm' and the next pass
        // starts after it.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        } else {
            ++i;
        }
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<VwlLine> vwli_parseListing(std::string_view text) {
    // The text is cut to VWLX_DATA_DISP_LEN before its sequences are removed.
    const std::string clean = plain(text.substr(0, VWLX_DATA_DISP_LEN));
    std::vector<VwlLine> lines;
    std::string_view rest = clean;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // A last line without '\n' takes the rest of the text.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Lines of blanks only are skipped.
        if (trimmed(line).empty()) continue;
        const size_t eq = line.find(" = ");
        VwlLine l;
        if (eq == std::string_view::npos) {
            l.value = trimmed(line);
        } else {
            l.name = trimmed(line.substr(0, eq));
            // Only trailing blanks are removed from the value; leading blanks are kept.
            std::string_view v = line.substr(eq + 3);
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
            l.value = v;
        }
        lines.push_back(std::move(l));
    }
    return lines;
}
