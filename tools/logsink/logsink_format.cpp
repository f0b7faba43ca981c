// The two output forms of logsink.
#include "logsink_format.h"

#include <cstdio>

namespace {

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

std::string logsinkEscape(std::string_view text) {
    std::string out;
    char b[5];
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

std::string logsinkJsonString(std::string_view text) {
    std::string out = "\"";
    char b[7];
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            // Control characters and bytes above 0x7f (which need not be UTF-8) as code points.
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        }
    }
    return out + "\"";
}

std::string logsinkLine(const LogxRecord &rec) {
    std::string line = std::string(kindName(rec.kind)) + " from=" + logsinkEscape(rec.from);
    if (rec.kind == LOGX_PRINT_ID) line += " gui=" + std::to_string(rec.guiErrDisp);
    if (rec.kind != LOGX_PRINT_ID) line += " tag=" + logsinkEscape(rec.tag);
    line += rec.userFileOnOff ? " user=1" : " user=0";
    if (rec.kind == LOGX_DATA_ID)
        return line + " bytes=" + std::to_string(rec.data.size()) + " | " + hexPreview(rec.data);
    return line + " | " + logsinkEscape(rec.text);
}

std::string logsinkJson(const LogxRecord &rec) {
    std::string j = "{\"kind\":" + logsinkJsonString(kindName(rec.kind)) +
                    ",\"from\":" + logsinkJsonString(rec.from) +
                    ",\"to\":" + logsinkJsonString(rec.to) +
                    ",\"userFile\":" + (rec.userFileOnOff ? "true" : "false");
    if (rec.kind == LOGX_PRINT_ID) j += ",\"guiErrDisp\":" + std::to_string(rec.guiErrDisp);
    if (rec.kind != LOGX_PRINT_ID) j += ",\"tag\":" + logsinkJsonString(rec.tag);
    if (rec.kind == LOGX_DATA_ID)
        j += ",\"bytes\":" + std::to_string(rec.data.size()) +
             ",\"hex\":" + logsinkJsonString(hexPreview(rec.data));
    else
        j += ",\"text\":" + logsinkJsonString(rec.text);
    return j + "}";
}
