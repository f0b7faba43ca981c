// The shared helpers of the command-line tools.
#include "toolutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace toolutil {

int fail(std::string_view prog, std::string_view line) {
    // %.*s takes the length from the string_view, which need not end in a NUL. The same holds in
    // usageError.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(prog.size()), prog.data(),
                 static_cast<int>(line.size()), line.data());
    return kExitFailed;
}

int usageError(std::string_view prog, std::string_view message, std::string_view hint) {
    // The hint is put right after "--help", so the default " for usage" gives "(prog --help for
    // usage)".
    std::fprintf(stderr, "%.*s: %.*s (%.*s --help%.*s)\n", static_cast<int>(prog.size()),
                 prog.data(), static_cast<int>(message.size()), message.data(),
                 static_cast<int>(prog.size()), prog.data(), static_cast<int>(hint.size()),
                 hint.data());
    return kExitUsage;
}

bool parseLong(const char *text, int base, long max, long &out) {
    char *end = nullptr;
    // errno is cleared first because strtol sets it only on overflow, so the check below sees this
    // call's ERANGE alone. An end equal to text means no digits. A character at end means trailing
    // text. v<0 refuses "-5". With base 0, "0x1F" gives 31.
    errno = 0;
    const long v = std::strtol(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
    out = v;
    return true;
}

std::string escape(std::string_view text) {
    std::string out;
    char b[5];
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            // Each byte is escaped on its own. A tab becomes \x09, and the two bytes of UTF-8 é
            // become \xc3\xa9.
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

std::string jsonString(std::string_view text) {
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
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        }
    }
    return out + "\"";
}

}  // namespace toolutil
