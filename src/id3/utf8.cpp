// UTF-8 text for the ID3 codec in the 1- to 6-byte form. Overlong forms and stray bytes are
// skipped byte by byte when decoding; values of 0x80000000 and above are written as the
// replacement character.
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

// Lead byte bit pattern, value mask and smallest value that is not overlong, by sequence length.
struct Form {
    unsigned char leadMask;
    unsigned char leadBits;
    id3_ucs4_t minimum;
};
constexpr Form kForms[7] = {
    {0, 0, 0},
    {0x80, 0x00, 0},
    {0xE0, 0xC0, 0x80},
    {0xF0, 0xE0, 0x800},
    {0xF8, 0xF0, 0x10000},
    {0xFC, 0xF8, 0x200000},
    {0xFE, 0xFC, 0x4000000},
};

// Decodes one code point from at most `avail` bytes; returns the bytes used, or 0 when the
// first byte does not start a well-formed, shortest-form sequence.
id3_length_t decodeOne(unsigned char const *bytes, std::size_t avail, id3_ucs4_t *ucs4) {
    if (avail == 0) return 0;
    unsigned char const lead = bytes[0];
    id3_length_t length = 1;
    while (length <= 6 && (lead & kForms[length].leadMask) != kForms[length].leadBits) ++length;
    if (length > 6 || length > avail) return 0;

    id3_ucs4_t value = lead & static_cast<unsigned char>(~kForms[length].leadMask);
    for (id3_length_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80) return 0;
        value = value << 6 | (bytes[i] & 0x3F);
    }
    if (value < kForms[length].minimum) return 0;
    *ucs4 = value;
    return length;
}

// Decodes `count` bytes into `ucs4` (sized count + 1) and terminates it.
void decodeBytes(unsigned char const *bytes, std::size_t count, id3_ucs4_t *ucs4) {
    std::size_t i = 0;
    while (i < count) {
        id3_length_t const used = decodeOne(bytes + i, count - i, ucs4);
        if (used) {
            ++ucs4;
            i += used;
        } else {
            ++i;
        }
    }
    *ucs4 = 0;
}

unsigned char const *bytesOf(id3_utf8_t const *utf8) {
    return reinterpret_cast<unsigned char const *>(utf8);
}

}  // namespace

extern "C" {

id3_length_t id3_utf8_decodechar(id3_utf8_t const *utf8, id3_ucs4_t *ucs4) {
    // A NUL ends every sequence early, so reading up to 6 bytes stays inside the string.
    return decodeOne(bytesOf(utf8), 6, ucs4);
}

id3_length_t id3_utf8_encodechar(id3_utf8_t *utf8, id3_ucs4_t ucs4) {
    if (ucs4 >= 0x80000000) ucs4 = ID3_UCS4_REPLACEMENTCHAR;
    id3_length_t length = 1;
    while (length < 6 && ucs4 >= kForms[length + 1].minimum) ++length;

    auto *out = reinterpret_cast<unsigned char *>(utf8);
    for (id3_length_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (ucs4 & 0x3F));
        ucs4 >>= 6;
    }
    out[0] = static_cast<unsigned char>(kForms[length].leadBits | ucs4);
    return length;
}

id3_length_t id3_utf8_length(id3_utf8_t const *utf8) {
    unsigned char const *bytes = bytesOf(utf8);
    id3_length_t length = 0;
    id3_ucs4_t ucs4 = 0;
    while (*bytes) {
        id3_length_t const used = decodeOne(bytes, 6, &ucs4);
        length += used ? 1 : 0;
        bytes += used ? used : 1;
    }
    return length;
}

id3_length_t id3_utf8_size(id3_utf8_t const *utf8) {
    return static_cast<id3_length_t>(std::strlen(reinterpret_cast<char const *>(utf8))) + 1;
}

void id3_utf8_decode(id3_utf8_t const *utf8, id3_ucs4_t *ucs4) {
    unsigned char const *bytes = bytesOf(utf8);
    decodeBytes(bytes, std::strlen(reinterpret_cast<char const *>(bytes)), ucs4);
}

void id3_utf8_encode(id3_utf8_t *utf8, id3_ucs4_t const *ucs4) {
    do {
        utf8 += id3_utf8_encodechar(utf8, *ucs4);
    } while (*ucs4++);
}

id3_length_t id3_utf8_put(id3_byte_t **ptr, id3_utf8_t utf8) {
    if (ptr) *(*ptr)++ = static_cast<id3_byte_t>(utf8);
    return 1;
}

id3_utf8_t id3_utf8_get(id3_byte_t const **ptr) {
    return static_cast<id3_utf8_t>(*(*ptr)++);
}

id3_length_t id3_utf8_serialize(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int terminate) {
    id3_length_t size = 0;
    id3_utf8_t units[6];
    for (; *ucs4; ++ucs4) {
        id3_length_t const count = id3_utf8_encodechar(units, *ucs4);
        for (id3_length_t i = 0; i < count; ++i) size += id3_utf8_put(ptr, units[i]);
    }
    if (terminate) size += id3_utf8_put(ptr, 0);
    return size;
}

id3_ucs4_t *id3_utf8_deserialize(id3_byte_t const **ptr, id3_length_t length) {
    id3_byte_t const *start = *ptr;
    auto const *nul =
        length ? static_cast<id3_byte_t const *>(std::memchr(start, 0, length)) : nullptr;
    std::size_t const count = nul ? static_cast<std::size_t>(nul - start) : length;
    *ptr += nul ? count + 1 : count;

    auto *ucs4 = static_cast<id3_ucs4_t *>(id3::allocate((count + 1) * sizeof(id3_ucs4_t)));
    if (ucs4) decodeBytes(start, count, ucs4);
    return ucs4;
}

}  // extern "C"
