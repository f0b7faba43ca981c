// UTF-16 text for the ID3 codec: surrogate pairs, byte orders and byte-order marks. Lone
// surrogates are dropped when decoding; code points above U+10FFFF are written as the
// replacement character.
#include <cstdlib>

#include "id3_internal.h"

namespace {

constexpr id3_ucs4_t kMaxCodePoint = 0x10FFFF;
constexpr id3_utf16_t kByteOrderMark = 0xFEFF;
// A mark written little-endian reads as this value when it is read big-endian.
constexpr id3_utf16_t kSwappedMark = 0xFFFE;

constexpr bool isHigh(id3_utf16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool isLow(id3_utf16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes `count` units stored at `bytes` in `byteorder` into `ucs4` and terminates it.
void decodeUnits(id3_byte_t const *bytes, std::size_t count, id3_utf16_byteorder byteorder,
                 id3_ucs4_t *ucs4);

}  // namespace

extern "C" {

// Returns how many units were used, or 0 for a lone low surrogate or a high one not followed by a
// low one. `utf16[1]` is read when the first unit is high. For example, D83D DE00 gives (0x3D <<
// 10 | 0x200) + 0x10000 = U+1F600.
id3_length_t id3_utf16_decodechar(id3_utf16_t const *utf16, id3_ucs4_t *ucs4) {
    id3_utf16_t const first = utf16[0];
    if (isLow(first)) return 0;
    if (!isHigh(first)) {
        *ucs4 = first;
        return 1;
    }
    id3_utf16_t const second = utf16[1];
    if (!isLow(second)) return 0;
    *ucs4 = ((id3_ucs4_t{first} & 0x3FF) << 10 | (id3_ucs4_t{second} & 0x3FF)) + 0x10000;
    return 2;
}

// Values below 0x10000 are stored as one unit unchanged. For a pair, U+1F600 gives 0xD800 |
// (0xF600 >> 10) = D83D and 0xDC00 | 0x200 = DE00; masking `ucs4` directly works because the low
// 10 bits of 0x10000 are all zero.
id3_length_t id3_utf16_encodechar(id3_utf16_t *utf16, id3_ucs4_t ucs4) {
    if (ucs4 < 0x10000) {
        utf16[0] = static_cast<id3_utf16_t>(ucs4);
        return 1;
    }
    if (ucs4 <= kMaxCodePoint) {
        utf16[0] = static_cast<id3_utf16_t>(0xD800 | ((ucs4 - 0x10000) >> 10));
        utf16[1] = static_cast<id3_utf16_t>(0xDC00 | (ucs4 & 0x3FF));
        return 2;
    }
    utf16[0] = ID3_UCS4_REPLACEMENTCHAR;
    return 1;
}

// Counts characters: a unit that cannot be decoded is skipped one unit at a time and not counted.
id3_length_t id3_utf16_length(id3_utf16_t const *utf16) {
    id3_length_t length = 0;
    id3_ucs4_t ucs4 = 0;
    while (*utf16) {
        id3_length_t const used = id3_utf16_decodechar(utf16, &ucs4);
        if (used) {
            ++length;
            utf16 += used;
        } else {
            ++utf16;
        }
    }
    return length;
}

// Counts units rather than characters, including the terminator.
id3_length_t id3_utf16_size(id3_utf16_t const *utf16) {
    id3_utf16_t const *end = utf16;
    while (*end) ++end;
    return static_cast<id3_length_t>(end - utf16) + 1;
}

// `ucs4` needs room for `id3_utf16_length` characters plus the terminator; lone surrogates produce
// nothing.
void id3_utf16_decode(id3_utf16_t const *utf16, id3_ucs4_t *ucs4) {
    while (*utf16) {
        id3_length_t const used = id3_utf16_decodechar(utf16, ucs4);
        if (used) {
            ++ucs4;
            utf16 += used;
        } else {
            ++utf16;
        }
    }
    *ucs4 = 0;
}

void id3_utf16_encode(id3_utf16_t *utf16, id3_ucs4_t const *ucs4) {
    // The do-while also encodes the terminating 0 as one unit, so it writes exactly
    // `id3_ucs4_utf16size` units.
    do {
        utf16 += id3_utf16_encodechar(utf16, *ucs4);
    } while (*ucs4++);
}

id3_length_t id3_utf16_put(id3_byte_t **ptr, id3_utf16_t utf16,
                           enum id3_utf16_byteorder byteorder) {
    // A null `ptr` only measures, which lets the serializer count bytes without a buffer.
    if (ptr) {
        auto const high = static_cast<id3_byte_t>(utf16 >> 8);
        auto const low = static_cast<id3_byte_t>(utf16 & 0xFF);
        bool const little = byteorder == ID3_UTF16_BYTEORDER_LE;
        (*ptr)[0] = little ? low : high;
        (*ptr)[1] = little ? high : low;
        *ptr += 2;
    }
    return 2;
}

// Always advances two bytes; the caller must ensure that both are there.
id3_utf16_t id3_utf16_get(id3_byte_t const **ptr, enum id3_utf16_byteorder byteorder) {
    id3_byte_t const *bytes = *ptr;
    *ptr += 2;
    if (byteorder == ID3_UTF16_BYTEORDER_LE)
        return static_cast<id3_utf16_t>(bytes[0] | bytes[1] << 8);
    return static_cast<id3_utf16_t>(bytes[0] << 8 | bytes[1]);
}

id3_length_t id3_utf16_serialize(id3_byte_t **ptr, id3_ucs4_t const *ucs4,
                                 enum id3_utf16_byteorder byteorder, int terminate) {
    id3_length_t size = 0;
    // With any byte order the mark is written first, and `id3_utf16_put` writes every order other
    // than little-endian as big-endian, so the mark comes out FE FF and the text follows
    // big-endian. The returned size is in bytes.
    if (byteorder == ID3_UTF16_BYTEORDER_ANY) size += id3_utf16_put(ptr, kByteOrderMark, byteorder);
    id3_utf16_t units[2];
    for (; *ucs4; ++ucs4) {
        id3_length_t const count = id3_utf16_encodechar(units, *ucs4);
        for (id3_length_t i = 0; i < count; ++i) size += id3_utf16_put(ptr, units[i], byteorder);
    }
    if (terminate) size += id3_utf16_put(ptr, 0, byteorder);
    return size;
}

id3_ucs4_t *id3_utf16_deserialize(id3_byte_t const **ptr, id3_length_t length,
                                  enum id3_utf16_byteorder byteorder) {
    // An odd trailing byte is left out of the end bound.
    id3_byte_t const *end = *ptr + (length & ~id3_length_t{1});

    // The mark is peeked big-endian: FEFF selects big-endian, FFFE little-endian, and the mark is
    // consumed. Without a mark the order stays "any", which `id3_utf16_get` reads as big-endian.
    if (byteorder == ID3_UTF16_BYTEORDER_ANY && end - *ptr >= 2) {
        id3_byte_t const *peek = *ptr;
        id3_utf16_t const mark = id3_utf16_get(&peek, ID3_UTF16_BYTEORDER_BE);
        if (mark == kByteOrderMark || mark == kSwappedMark) {
            byteorder = mark == kByteOrderMark ? ID3_UTF16_BYTEORDER_BE : ID3_UTF16_BYTEORDER_LE;
            *ptr = peek;
        }
    }

    id3_byte_t const *text = *ptr;
    std::size_t count = 0;
    while (*ptr < end && id3_utf16_get(ptr, byteorder) != 0) ++count;

    // Allocates one slot per counted unit plus the terminator; pairs and dropped surrogates only
    // make the result shorter.
    auto *ucs4 = static_cast<id3_ucs4_t *>(id3::allocate((count + 1) * sizeof(id3_ucs4_t)));
    if (ucs4) decodeUnits(text, count, byteorder, ucs4);
    return ucs4;
}

}  // extern "C"

namespace {

void decodeUnits(id3_byte_t const *bytes, std::size_t count, id3_utf16_byteorder byteorder,
                 id3_ucs4_t *ucs4) {
    // The third zero means `id3_utf16_decodechar` always finds a non-low unit after `pair[1]`.
    // Setting `pair[1]` to zero makes a high surrogate at the end of `count` decode as a lone one.
    id3_utf16_t pair[3] = {0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        pair[0] = id3_utf16_get(&bytes, byteorder);
        // The next unit is only peeked while it lies within `count`; it is consumed only when a
        // full pair was decoded.
        if (isHigh(pair[0]) && i + 1 < count) {
            id3_byte_t const *peek = bytes;
            pair[1] = id3_utf16_get(&peek, byteorder);
        } else {
            pair[1] = 0;
        }
        id3_length_t const used = id3_utf16_decodechar(pair, ucs4);
        if (used == 2) {
            bytes += 2;
            ++i;
        }
        if (used) ++ucs4;
    }
    *ucs4 = 0;
}

}  // namespace
