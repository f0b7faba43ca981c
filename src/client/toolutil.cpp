// The shared helpers of the command-line tools.
#include "toolutil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace toolutil {

int fail(std::string_view prog, std::string_view line) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(prog.size()), prog.data(),
                 static_cast<int>(line.size()), line.data());
    return kExitFailed;
}

int usageError(std::string_view prog, std::string_view message, std::string_view hint) {
    std::fprintf(stderr, "%.*s: %.*s (%.*s --help%.*s)\n", static_cast<int>(prog.size()),
                 prog.data(), static_cast<int>(message.size()), message.data(),
                 static_cast<int>(prog.size()), prog.data(), static_cast<int>(hint.size()),
                 hint.data());
    return kExitUsage;
}

bool parseLong(const char *text, int base, long max, long &out) {
    char *end = nullptr;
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

bool isOption(std::string_view arg, std::string_view name) {
    if (name.size() < 2 || arg.size() < 2 || arg[0] != '-') return false;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    return arg == name;
}

const char *version() {
    return PSDLINK_VERSION;
}

void printVersion(std::string_view prog) {
    std::printf("%.*s (psdlink) %s\n", static_cast<int>(prog.size()), prog.data(), version());
}

bool standardOption(std::string_view prog, int argc, char **argv, std::string_view usage) {
    if (argc < 2) return false;
    const std::string_view arg = argv[1];
    if (arg == "-h" || isOption(arg, "help")) {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return true;
    }
    if (isOption(arg, "version")) {
        printVersion(prog);
        return true;
    }
    return false;
}

std::string installedConfigDir() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    const std::string_view path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.substr(0, slash) != PSDLINK_INSTALL_BINDIR)
        return "";
    return PSDLINK_INSTALL_CONFDIR;
}

std::string defaultConfig() {
    const std::string dir = installedConfigDir();
    return dir.empty() ? std::string("olmo.cfg") : dir + "/olmo.cfg";
}

}  // namespace toolutil
