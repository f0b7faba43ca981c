// The two output forms of logsink.
#include "logsink_format.h"

#include <cstdio>

#include "stationclient.h"

namespace {

using toolutil::escape;
using toolutil::jsonString;

// Any kind id other than the three known ones is shown as "unknown" instead of being rejected, so
// records of an unexpected kind still get printed.
const char *kindName(UINT32 kind) {
    switch (kind) {
        case LOGX_PRINT_ID:
            return "print";
        case LOGX_EVENT_ID:
            return "event";
        case LOGX_DATA_ID:
            return "data";
        default:
            return "unknown";
    }
}

// Writes two lowercase hex digits per byte for at most kLogsinkHexBytes bytes, and adds "..." only
// when bytes were left out. For example, 65 data bytes give 128 digits and then "...". The buffer
// b holds two digits plus the terminator.
std::string hexPreview(std::string_view data) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < data.size() && i < kLogsinkHexBytes; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
        out += b;
    }
    if (data.size() > kLogsinkHexBytes) out += "...";
    return out;
}

}  // namespace

// Print records show gui= and their text. Event and data records show tag=. Data records show
// their byte count and hex preview instead of text. Every received string goes through escape.
std::string logsinkLine(const LogRecord &rec) {
    std::string line = std::string(kindName(rec.kind)) + " from=" + escape(rec.from);
    if (rec.kind == LOGX_PRINT_ID) line += " gui=" + std::to_string(rec.guiErrDisp);
    if (rec.kind != LOGX_PRINT_ID) line += " tag=" + escape(rec.tag);
    line += rec.userFileOnOff ? " user=1" : " user=0";
    if (rec.kind == LOGX_DATA_ID)
        return line + " bytes=" + std::to_string(rec.data.size()) + " | " + hexPreview(rec.data);
    return line + " | " + escape(rec.text);
}

// The JSON form also carries the "to" field, which the text line leaves out.
std::string logsinkJson(const LogRecord &rec) {
    std::string j = "{\"kind\":" + jsonString(kindName(rec.kind)) +
                    ",\"from\":" + jsonString(rec.from) +
                    ",\"to\":" + jsonString(rec.to) +
                    ",\"userFile\":" + (rec.userFileOnOff ? "true" : "false");
    if (rec.kind == LOGX_PRINT_ID) j += ",\"guiErrDisp\":" + std::to_string(rec.guiErrDisp);
    if (rec.kind != LOGX_PRINT_ID) j += ",\"tag\":" + jsonString(rec.tag);
    if (rec.kind == LOGX_DATA_ID)
        j += ",\"bytes\":" + std::to_string(rec.data.size()) +
             ",\"hex\":" + jsonString(hexPreview(rec.data));
    else
        j += ",\"text\":" + jsonString(rec.text);
    return j + "}";
}
