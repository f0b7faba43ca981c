// Helpers shared by the command-line tools (and the monitor tool library): one line per error on
// standard error with the tool's exit status, strict parsing of numbers given on a command line,
// and the two escapings of texts that come from outside (for a terminal, for a JSON string).
// Part of the station client; programs include stationclient.h.
#ifndef TOOLUTIL_H
#define TOOLUTIL_H

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace toolutil {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "PROG: LINE" on standard error; returns kExitFailed.
int fail(std::string_view prog, std::string_view line);

// "PROG: MESSAGE (PROG --helpHINT)" on standard error; returns kExitUsage. The default hint
// makes it "(PROG --help for usage)".
int usageError(std::string_view prog, std::string_view message,
               std::string_view hint = " for usage");

// A whole decimal number from min to max, nothing before or after it (no sign, no blanks).
template <typename T>
bool parseNumber(std::string_view text, T min, T max, T &out) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

// A number from 0 to max read the way strtol reads it in BASE (0: a 0x or 0 prefix picks hex or
// octal), with nothing after it.
bool parseLong(const char *text, int base, long max, long &out);

// Printable ASCII stays, a backslash doubles, every other byte becomes \xNN: nothing reaches a
// terminal raw.
std::string escape(std::string_view text);

// TEXT as a quoted JSON string; control characters and bytes above 0x7e (which need not be UTF-8)
// become \u00NN.
std::string jsonString(std::string_view text);

}  // namespace toolutil

#endif  // TOOLUTIL_H
