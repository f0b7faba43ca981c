// The watch list's value texts: display formats, colours and the text of one element, read only
// inside the program's own data.
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "vwl_internal.h"

namespace {

// One display format: the name a configuration uses, its type, and the bytes one element takes,
// which is also the step from element k to element k+1.
struct Format {
    const char *text;
    VWLi_DATA_TYPE_t type;
    size_t size;
};

// STRING has an element size of 1 because its elements are the bytes of a character array; its
// text is read up to a NUL rather than for a fixed size.
constexpr std::array<Format, 16> kFormats{{
    {"CHAR", VWLi_DATA_TYPE_CHAR, 1},
    {"BOOL", VWLi_DATA_TYPE_BOOL, 1},
    {"STRING", VWLi_DATA_TYPE_STRING, 1},
    {"SINT8", VWLi_DATA_TYPE_SINT8, 1},
    {"UINT8", VWLi_DATA_TYPE_UINT8, 1},
    {"SINT16", VWLi_DATA_TYPE_SINT16, 2},
    {"UINT16", VWLi_DATA_TYPE_UINT16, 2},
    {"SINT32", VWLi_DATA_TYPE_SINT32, 4},
    {"UINT32", VWLi_DATA_TYPE_UINT32, 4},
    {"SINT64", VWLi_DATA_TYPE_SINT64, 8},
    {"UINT64", VWLi_DATA_TYPE_UINT64, 8},
    {"HEX8", VWLi_DATA_TYPE_HEX8, 1},
    {"HEX16", VWLi_DATA_TYPE_HEX16, 2},
    {"HEX32", VWLi_DATA_TYPE_HEX32, 4},
    {"FLOAT32", VWLi_DATA_TYPE_FLOAT32, 4},
    {"FLOAT64", VWLi_DATA_TYPE_FLOAT64, 8},
}};

struct Color {
    const char *text;
    const char *code;
};

// Terminal colour sequences looked up by name; vwli_colorCode gives an empty string for any name
// not in this table.
constexpr std::array<Color, 9> kColors{{{"RED", "\x1b[31m"},
                                        {"BLACK", "\x1b[30m"},
                                        {"BLUE", "\x1b[34m"},
                                        {"CYAN", "\x1b[36m"},
                                        {"PINK", "\x1b[35m"},
                                        {"GREEN", "\x1b[32m"},
                                        {"YELLOW", "\x1b[33m"},
                                        {"WHITE", "\x1b[37m"},
                                        {"GREY", "\x1b[22m"}}};

// Strings longer than this are not shown.
constexpr size_t kMaxString = VWL_VALUE_TEXT_LEN;

// Copies into a local, so an address that is not aligned for T can still be read.
template <class T>
T load(const UINT8 *b) {
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer of VWL_VALUE_TEXT_LEN bytes; vsnprintf cuts a longer text and still
// ends it with a NUL.
std::string printed(const char *format, ...) {
    char buf[VWL_VALUE_TEXT_LEN];
    va_list args;
    va_start(args, format);
    // The analyzer does not see va_start through the attribute above.
    std::vsnprintf(buf, sizeof buf, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    return buf;
}

// The text of one element of a fixed-size format, its bytes already read.
std::string formatNumber(VWLi_DATA_TYPE_t type, const UINT8 *b) {
    switch (type) {
        case VWLi_DATA_TYPE_CHAR:
            // Every text ends in a space, so the elements of one variable can be joined one after
            // another.
            return printed("%c ", static_cast<char>(b[0]));
        // BOOL is shown as a signed byte: 1 prints "1 " and a byte of 0xff prints "-1 ".
        case VWLi_DATA_TYPE_BOOL:
        case VWLi_DATA_TYPE_SINT8:
            return printed("%d ", load<int8_t>(b));
        case VWLi_DATA_TYPE_UINT8:
            return printed("%d ", load<uint8_t>(b));
        case VWLi_DATA_TYPE_SINT16:
            return printed("%d ", load<int16_t>(b));
        case VWLi_DATA_TYPE_UINT16:
            return printed("%d ", load<uint16_t>(b));
        case VWLi_DATA_TYPE_SINT32:
            return printed("%d ", load<int32_t>(b));
        case VWLi_DATA_TYPE_UINT32:
            return printed("%u ", load<uint32_t>(b));
        case VWLi_DATA_TYPE_SINT64:
            return printed("%lld ", static_cast<long long>(load<int64_t>(b)));
        case VWLi_DATA_TYPE_UINT64:
            return printed("%llu ", static_cast<unsigned long long>(load<uint64_t>(b)));
        case VWLi_DATA_TYPE_HEX8:
            return printed("0x%02x ", load<uint8_t>(b));
        case VWLi_DATA_TYPE_HEX16:
            return printed("0x%04x ", load<uint16_t>(b));
        case VWLi_DATA_TYPE_HEX32:
            return printed("0x%08x ", load<uint32_t>(b));
        case VWLi_DATA_TYPE_FLOAT32:
            // A 32-bit float is widened to double for printf and shown in a 14-character exponent
            // form, while FLOAT64 uses the shorter %g.
            return printed("%14.6e ", static_cast<double>(load<float>(b)));
        case VWLi_DATA_TYPE_FLOAT64:
            return printed("%g ", load<double>(b));
        default:
            return VWL_TEXT_UNKNOWN_FORMAT;
    }
}

std::string formatString(uintptr_t at, const ProgramMemory &mem) {
    // room counts the readable bytes from at, capped at kMaxString, so a string near the end of a
    // mapping is read only as far as the mapping goes.
    const size_t room = mem.readableFrom(at, kMaxString);
    char buf[kMaxString];
    if (room == 0 || !programMemRead(at, buf, room)) return VWL_TEXT_OUTSIDE;
    const void *nul = std::memchr(buf, '\0', room);
    if (nul == nullptr) {
        // No end within the first 1024 bytes, or the data ends before the text does.
        if (room < kMaxString) return VWL_TEXT_OUTSIDE;
        return printed("cannn't be displayed: %s", "<value is grater than 1024 bytes>");
    }
    return printed("%s ", buf);
}

}  // namespace

// The configuration's text must match exactly, case included; anything else gives
// VWLi_DATA_TYPE_INVALID.
VWLi_DATA_TYPE_t vwli_dataType(std::string_view text) {
    for (const Format &f : kFormats)
        if (text == f.text) return f.type;
    return VWLi_DATA_TYPE_INVALID;
}

// Gives 0 for a type not in the table, which vwli_getVal treats as an unknown format.
size_t vwli_elementSize(VWLi_DATA_TYPE_t type) {
    for (const Format &f : kFormats)
        if (type == f.type) return f.size;
    return 0;
}

const CHAR *vwli_colorCode(std::string_view text) {
    for (const Color &c : kColors)
        if (text == c.text) return c.code;
    return "";
}

std::string vwli_getVal(const VWLi_VAR_INFO_t &var, UINT32 k, const ProgramMemory &mem) {
    const auto type = static_cast<VWLi_DATA_TYPE_t>(var.dataType);
    const size_t size = vwli_elementSize(type);
    if (size == 0) return VWL_TEXT_UNKNOWN_FORMAT;
    uintptr_t at = var.address;
    // Each pointer level replaces the address with the pointer stored there. With pointerLvl 2,
    // for example, the variable's address holds a pointer, that address holds another, and the
    // last one is where the data starts. A null at any level stops with the null-pointer text.
    for (UINT32 level = 0; level < var.pointerLvl; ++level) {
        uintptr_t next = 0;
        if (!mem.readable(at, sizeof next) || !programMemRead(at, &next, sizeof next))
            return VWL_TEXT_OUTSIDE;
        if (next == 0) return VWL_TEXT_NULL_POINTER;
        at = next;
    }
    // Wrapping arithmetic: an address past the top of memory is refused by the check below.
    at += var.byteOffset;
    // Element k lies k element sizes further on. For example, a UINT32 with byteOffset 8 and k 3
    // reads 4 bytes at start + 8 + 12 = start + 20.
    at += static_cast<uintptr_t>(k) * size;
    if (type == VWLi_DATA_TYPE_STRING) return formatString(at, mem);
    // Eight bytes hold the largest element size in the table.
    UINT8 bytes[8];
    // The whole element must be readable before any byte is copied.
    if (!mem.readable(at, size) || !programMemRead(at, bytes, size)) return VWL_TEXT_OUTSIDE;
    return formatNumber(type, bytes);
}
