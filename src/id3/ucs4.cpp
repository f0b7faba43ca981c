// UCS-4 strings, the codec's in-memory text: sizes in each encoding, copies, conversions to the
// other in-memory encodings and decimal numbers.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "id3_internal.h"

namespace {

// Converts `count` to `std::size_t` before multiplying by the unit size, so the byte count is
// computed at the wider type; callers check the result for null.
template <typename Unit>
Unit *allocateUnits(id3_length_t count) {
    return static_cast<Unit *>(id3::allocate(std::size_t{count} * sizeof(Unit)));
}

}  // namespace

extern "C" {

id3_ucs4_t const id3_ucs4_empty[1] = {0};

// The C library's wide-string length has the same unit where wchar_t is 32 bits wide (Linux),
// and scans many units per step.
id3_length_t id3_ucs4_length(id3_ucs4_t const *ucs4) {
    // `if constexpr` settles the branch at compile time, so the cast to `wchar_t` is only compiled
    // where both types have the same width; elsewhere a plain scan finds the terminator.
    if constexpr (sizeof(wchar_t) == sizeof(id3_ucs4_t)) {
        return static_cast<id3_length_t>(std::wcslen(reinterpret_cast<wchar_t const *>(ucs4)));
    } else {
        id3_ucs4_t const *end = ucs4;
        while (*end) ++end;
        return static_cast<id3_length_t>(end - ucs4);
    }
}

id3_length_t id3_ucs4_size(id3_ucs4_t const *ucs4) {
    return id3_ucs4_length(ucs4) + 1;
}

// One Latin-1 byte per UCS-4 unit plus the terminator, so this is the same as the UCS-4 size.
id3_length_t id3_ucs4_latin1size(id3_ucs4_t const *ucs4) {
    return id3_ucs4_size(ucs4);
}

// Only 0x10000 through 0x10FFFF need a surrogate pair; anything above becomes one replacement unit
// when encoded. For example, "A" followed by U+1F600 gives 1 + 1 + 2 = 4 units, terminator
// included.
id3_length_t id3_ucs4_utf16size(id3_ucs4_t const *ucs4) {
    id3_length_t size = 1;
    for (; *ucs4; ++ucs4) size += (*ucs4 >= 0x10000 && *ucs4 <= 0x10FFFF) ? 2 : 1;
    return size;
}

// Bytes per value are counted against the six lead-byte limits, up to six bytes. For example,
// U+00E9 is past 0x7F but within 0x7FF, so it counts 2; U+20AC counts 3.
id3_length_t id3_ucs4_utf8size(id3_ucs4_t const *ucs4) {
    constexpr id3_ucs4_t kLimits[] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
    id3_length_t size = 1;
    for (; *ucs4; ++ucs4) {
        id3_length_t bytes = 2;  // the replacement character, for values past every limit
        for (id3_length_t i = 0; i < 6; ++i) {
            if (*ucs4 <= kLimits[i]) {
                bytes = i + 1;
                break;
            }
        }
        size += bytes;
    }
    return size;
}

id3_latin1_t *id3_ucs4_latin1duplicate(id3_ucs4_t const *ucs4) {
    const id3_length_t length = id3_ucs4_length(ucs4);
    // The buffer holds one byte per character plus the terminator, which is written here after the
    // characters are narrowed.
    auto *latin1 = allocateUnits<id3_latin1_t>(length + 1);
    if (!latin1) return nullptr;
    id3::narrowLatin1(ucs4, length, latin1);
    latin1[length] = 0;
    return latin1;
}

id3_utf16_t *id3_ucs4_utf16duplicate(id3_ucs4_t const *ucs4) {
    // The size from `id3_ucs4_utf16size` matches what `id3_utf16_encode` writes, including its
    // terminator unit.
    auto *utf16 = allocateUnits<id3_utf16_t>(id3_ucs4_utf16size(ucs4));
    if (utf16) id3_utf16_encode(utf16, ucs4);
    return utf16;
}

id3_utf8_t *id3_ucs4_utf8duplicate(id3_ucs4_t const *ucs4) {
    auto *utf8 = allocateUnits<id3_utf8_t>(id3_ucs4_utf8size(ucs4));
    if (utf8) id3_utf8_encode(utf8, ucs4);
    return utf8;
}

void id3_ucs4_copy(id3_ucs4_t *dest, id3_ucs4_t const *src) {
    // `dest` must have room for the whole source including its terminator, which is copied too.
    std::memcpy(dest, src, std::size_t{id3_ucs4_size(src)} * sizeof(id3_ucs4_t));
}

id3_ucs4_t *id3_ucs4_duplicate(id3_ucs4_t const *src) {
    auto *copy = allocateUnits<id3_ucs4_t>(id3_ucs4_size(src));
    if (copy) id3_ucs4_copy(copy, src);
    return copy;
}

void id3_ucs4_putnumber(id3_ucs4_t *ucs4, uint32_t number) {
    // Ten digits hold the largest `uint32_t`, so `ucs4` needs room for 11 units. The digits are
    // collected from the lowest up and written back reversed: 305 yields 5, 0, 3 and is stored as
    // "305". The do-while writes "0" for zero.
    id3_ucs4_t digits[10];
    int count = 0;
    do {
        digits[count++] = '0' + number % 10;
        number /= 10;
    } while (number != 0);
    while (count > 0) *ucs4++ = digits[--count];
    *ucs4 = 0;
}

uint32_t id3_ucs4_getnumber(id3_ucs4_t const *ucs4) {
    uint32_t number = 0;
    // Reading stops at the first non-digit, so "12/15" gives 12, and text that starts with a
    // non-digit gives 0.
    for (; *ucs4 >= '0' && *ucs4 <= '9'; ++ucs4) number = number * 10 + (*ucs4 - '0');
    return number;
}

}  // extern "C"
