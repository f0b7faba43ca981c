// Values of diagctl: bytes shown as a type, and command-line texts turned into bytes.
#include "diagctl_value.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stationclient.h"

namespace {

// kTypes is the one table that valueTypeOf and valueSize both search; it has a row for each of the
// twelve ValueType values, so valueSize's fallback of 1 is not reached for them.
struct TypeName {
    const char *name;
    ValueType type;
    size_t size;
};
constexpr TypeName kTypes[] = {
    {"hex", ValueType::Hex, 1}, {"text", ValueType::Text, 1}, {"u8", ValueType::U8, 1},
    {"s8", ValueType::S8, 1},   {"u16", ValueType::U16, 2},   {"s16", ValueType::S16, 2},
    {"u32", ValueType::U32, 4}, {"s32", ValueType::S32, 4},   {"u64", ValueType::U64, 8},
    {"s64", ValueType::S64, 8}, {"f32", ValueType::F32, 4},   {"f64", ValueType::F64, 8},
};

bool isSigned(ValueType t) {
    return t == ValueType::S8 || t == ValueType::S16 || t == ValueType::S32 || t == ValueType::S64;
}

// Writes two lower-case digits per byte with no separator: {0x0a, 0xff} gives "0aff". buf holds
// the two digits and the NUL.
std::string hexOf(std::span<const uint8_t> bytes) {
    std::string s;
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

// Formats the element at p, which must hold valueSize(t) bytes.
std::string element(ValueType t, const uint8_t *p) {
    char buf[64];
    uint64_t u = 0;
    const size_t n = valueSize(t);
    std::memcpy(&u, p, n);  // little-endian host: the low bytes
    if (t == ValueType::F32) {
        float f;
        std::memcpy(&f, p, 4);
        // %.9g for a float and %.17g for a double are enough digits to read back the same value.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
    } else if (t == ValueType::F64) {
        double d;
        std::memcpy(&d, p, 8);
        std::snprintf(buf, sizeof buf, "%.17g", d);
    } else if (isSigned(t)) {
        // Sign extension: S16 bytes ff ff give u = 0xffff and a shift of 48; u << 48 is
        // 0xffff000000000000, and shifting back as int64 gives -1.
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        const int64_t v = static_cast<int64_t>(u << shift) >> shift;
        std::snprintf(buf, sizeof buf, "%" PRId64, v);
    } else {
        std::snprintf(buf, sizeof buf, "%" PRIu64, u);
    }
    return buf;
}

bool readNumber(ValueType t, const std::string &text, uint8_t *out) {
    const size_t n = valueSize(t);
    char *end = nullptr;
    // strto* set errno only on failure, so it is cleared first; each branch then also requires
    // that some text was read and that all of it was.
    errno = 0;
    if (t == ValueType::F32 || t == ValueType::F64) {
        const double d = std::strtod(text.c_str(), &end);
        if (errno != 0 || end == text.c_str() || *end != '\0') return false;
        if (t == ValueType::F32) {
            const float f = static_cast<float>(d);
            std::memcpy(out, &f, 4);
        } else {
            std::memcpy(out, &d, 8);
        }
        return true;
    }
    if (isSigned(t)) {
        const long long v = std::strtoll(text.c_str(), &end, 0);
        if (errno != 0 || end == text.c_str() || *end != '\0') return false;
        // With base 0, decimal, 0x hex and leading-0 octal are accepted. For s8 lim is 127, so
        // -128 to 127 pass, while "200" and "0x80" are refused.
        const long long lim = n == 8 ? INT64_MAX : (1LL << (8 * n - 1)) - 1;
        if (v > lim || v < -lim - 1) return false;
        std::memcpy(out, &v, n);
        return true;
    }
    // A leading '-' is refused here because strtoull would accept it and negate the value.
    if (text.empty() || text[0] == '-') return false;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    // The n < 8 test keeps the shift below 64; for u16, "70000" shifted right by 16 is 1, so it
    // does not fit.
    if (n < 8 && v >> (8 * n) != 0) return false;
    std::memcpy(out, &v, n);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<ValueType> valueTypeOf(std::string_view name) {
    for (const TypeName &t : kTypes)
        if (name == t.name) return t.type;
    return std::nullopt;
}

size_t valueSize(ValueType t) {
    for (const TypeName &n : kTypes)
        if (n.type == t) return n.size;
    return 1;
}

std::vector<std::string> valueTexts(ValueType t, std::span<const uint8_t> bytes) {
    if (t == ValueType::Hex) return {hexOf(bytes)};
    if (t == ValueType::Text) {
        const std::string_view all(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        // The text ends at the first NUL, or covers all bytes when there is none, and is escaped.
        return {toolutil::escape(all.substr(0, all.find('\0')))};
    }
    std::vector<std::string> out;
    const size_t n = valueSize(t);
    size_t at = 0;
    for (; at + n <= bytes.size(); at += n) out.push_back(element(t, bytes.data() + at));
    // For example, u32 over 6 bytes gives one number, then the last 2 bytes as 4 hex digits.
    if (at < bytes.size()) out.push_back(hexOf(bytes.subspan(at)));
    return out;
}

std::optional<std::vector<uint8_t>> valueBytes(ValueType t, const std::vector<std::string> &texts,
                                               std::string &why) {
    std::vector<uint8_t> out;
    // An empty list is refused for every type, text included.
    if (texts.empty()) return why = "no value given", std::nullopt;
    if (t == ValueType::Text) {
        for (size_t i = 0; i < texts.size(); ++i) {
            // Text words are joined with one space and closed with a NUL: {"a", "bc"} gives 61 20
            // 62 63 00.
            if (i > 0) out.push_back(' ');
            out.insert(out.end(), texts[i].begin(), texts[i].end());
        }
        out.push_back(0);
        return out;
    }
    for (const std::string &text : texts) {
        if (t == ValueType::Hex) {
            // Each hex text needs an even digit count of its own; the bytes of all texts are then
            // concatenated.
            if (text.size() % 2 != 0)
                return why = "odd number of hex digits: " + text, std::nullopt;
            for (size_t i = 0; i < text.size(); i += 2) {
                const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
                if (hi < 0 || lo < 0) return why = "not hex digits: " + text, std::nullopt;
                out.push_back(static_cast<uint8_t>(hi << 4 | lo));
            }
            continue;
        }
        // Eight bytes hold the widest element; each text adds valueSize(t) bytes, in the order
        // given.
        uint8_t buf[8];
        if (!readNumber(t, text, buf))
            return why = "not a value of the type: " + toolutil::escape(text), std::nullopt;
        out.insert(out.end(), buf, buf + valueSize(t));
    }
    return out;
}
