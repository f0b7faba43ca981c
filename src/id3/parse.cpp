// Reading ID3 bytes: big-endian and syncsafe numbers, texts, fields and frames of ID3v2.2,
// v2.3 and v2.4. Every read is bounded by the length the caller gives.
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

using id3::FramePtr;
using id3::Owned;

// Both UTF-16 forms read text in two-byte units; parseStringList uses this to decide when too few
// bytes remain for another text.
bool isUtf16(int encoding) {
    return encoding == ID3_FIELD_TEXTENCODING_UTF_16 || encoding == ID3_FIELD_TEXTENCODING_UTF_16BE;
}

// Grows a list array by one slot holding `item`; false (list unchanged) when memory runs out.
template <typename T>
bool appendToList(T ***strings, uint32_t *count, T *item) {
    // The count goes up only after the resize succeeds, so on failure `*strings` and `*count`
    // still describe the old array and the caller still owns `item`.
    auto *grown = static_cast<T **>(id3::resize(*strings, (*count + 1) * sizeof(T *)));
    if (!grown) return false;
    grown[(*count)++] = item;
    *strings = grown;
    return true;
}

// Each text ends at a 0x00 byte or at `end`. While bytes remain, every call consumes at least one
// byte (the 0x00, or all the rest), so the loop ends. Newlines become spaces. Texts appended
// before a failure stay in the field's list.
int parseLatin1List(union id3_field *field, id3_byte_t const **ptr, id3_byte_t const *end) {
    while (*ptr < end) {
        id3_latin1_t *text = id3_parse_latin1(ptr, static_cast<id3_length_t>(end - *ptr), 0);
        if (!text) return -1;
        if (!appendToList(&field->latin1list.strings, &field->latin1list.nstrings, text)) {
            std::free(text);
            return -1;
        }
    }
    return 0;
}

// Texts one after the other until the bytes are used up. A single byte left behind a UTF-16
// list cannot hold a character; it is ignored (and not consumed) so that the loop ends.
int parseStringList(union id3_field *field, id3_byte_t const **ptr, id3_byte_t const *end,
                    int encoding) {
    // For example, with UTF-16 and three bytes left, one text is read; if a single byte then
    // remains, the loop stops.
    const id3_length_t unit = isUtf16(encoding) ? 2 : 1;
    while (static_cast<id3_length_t>(end - *ptr) >= unit) {
        id3_byte_t const *before = *ptr;
        id3_ucs4_t *text =
            id3_parse_string(ptr, static_cast<id3_length_t>(end - *ptr), encoding, 0);
        if (!text) return -1;
        if (!appendToList(&field->stringlist.strings, &field->stringlist.nstrings, text)) {
            std::free(text);
            return -1;
        }
        if (*ptr == before) break;  // cannot happen with a whole unit left; guards the loop
    }
    return 0;
}

// Reads a 1- to 4-byte big-endian value only when `length` covers it; otherwise `*ptr` does not
// move.
int parseNumber(union id3_field *field, id3_byte_t const **ptr, id3_length_t length,
                uint32_t bytes) {
    if (length < bytes) return -1;
    field->number.value = static_cast<int32_t>(id3_parse_uint(ptr, bytes));
    return 0;
}

// id3_parse_immediate writes `bytes` characters plus a terminator, so the field's buffer needs
// room for `bytes + 1`.
int parseImmediate(union id3_field *field, id3_byte_t const **ptr, id3_length_t length,
                   uint32_t bytes) {
    if (length < bytes) return -1;
    id3_parse_immediate(ptr, bytes, field->immediate.value);
    return 0;
}

}  // namespace

extern "C" {

// Big-endian: 0x01 0x02 gives 0x0102 = 258. The caller must make sure `bytes` bytes are readable;
// above 4, the high bytes are shifted out.
uint32_t id3_parse_uint(id3_byte_t const **ptr, uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) value = (value << 8) | *(*ptr)++;
    return value;
}

int32_t id3_parse_int(id3_byte_t const **ptr, uint32_t bytes) {
    if (bytes == 0) return 0;
    // The sign is taken from the first byte before the read advances `*ptr`.
    const bool negative = (**ptr & 0x80) != 0;
    uint32_t value = id3_parse_uint(ptr, bytes);
    // Sign extension: with two bytes 0xFF 0x80, the value 0xFF80 becomes 0xFFFFFF80, which is
    // -128. With four bytes the sign bit is already in place.
    if (negative && bytes < 4) value |= ~0u << (8 * bytes);
    return static_cast<int32_t>(value);
}

// Each byte gives its low 7 bits: 0x00 0x00 0x02 0x01 gives 2 * 128 + 1 = 257. The 5-byte form
// takes 4 bits from the first byte and 28 from the rest, 32 in all.
uint32_t id3_parse_syncsafe(id3_byte_t const **ptr, uint32_t bytes) {
    uint32_t value = 0;
    if (bytes == 5) value = *(*ptr)++ & 0x0F, bytes = 4;
    for (uint32_t i = 0; i < bytes; ++i) value = (value << 7) | (*(*ptr)++ & 0x7F);
    return value;
}

// There is no bounds check here; callers check `length` first.
void id3_parse_immediate(id3_byte_t const **ptr, uint32_t bytes, char *value) {
    std::memcpy(value, *ptr, bytes);
    value[bytes] = '\0';
    *ptr += bytes;
}

// The text ends at the first 0x00 within `length`. That byte is consumed but not copied; without
// one, all `length` bytes are taken. For example, "ab\0cd" gives "ab" and moves `*ptr` by 3.
// `*ptr` moves even when allocation fails.
id3_latin1_t *id3_parse_latin1(id3_byte_t const **ptr, id3_length_t length, int full) {
    auto const *nul =
        length ? static_cast<id3_byte_t const *>(std::memchr(*ptr, 0, length)) : nullptr;
    const id3_length_t count = nul ? static_cast<id3_length_t>(nul - *ptr) : length;
    auto *text = static_cast<id3_latin1_t *>(id3::allocate(count + 1));
    if (text) {
        if (count) std::memcpy(text, *ptr, count);
        text[count] = '\0';
        if (!full)
            for (id3_length_t i = 0; i < count; ++i)
                if (text[i] == '\n') text[i] = ' ';
    }
    *ptr += nul ? count + 1 : count;
    return text;
}

// An unknown encoding returns null without moving `*ptr`. Unless `full` is set, newlines in the
// decoded text become spaces.
id3_ucs4_t *id3_parse_string(id3_byte_t const **ptr, id3_length_t length, int encoding, int full) {
    id3_ucs4_t *text = nullptr;
    switch (encoding) {
        case ID3_FIELD_TEXTENCODING_ISO_8859_1:
            text = id3_latin1_deserialize(ptr, length);
            break;
        case ID3_FIELD_TEXTENCODING_UTF_16:
            text = id3_utf16_deserialize(ptr, length, ID3_UTF16_BYTEORDER_ANY);
            break;
        case ID3_FIELD_TEXTENCODING_UTF_16BE:
            text = id3_utf16_deserialize(ptr, length, ID3_UTF16_BYTEORDER_BE);
            break;
        case ID3_FIELD_TEXTENCODING_UTF_8:
            text = id3_utf8_deserialize(ptr, length);
            break;
        default:
            return nullptr;
    }
    if (text && !full)
        for (id3_ucs4_t *c = text; *c; ++c)
            if (*c == '\n') *c = ' ';
    return text;
}

id3_byte_t *id3_parse_binary(id3_byte_t const **ptr, id3_length_t length) {
    // At least one byte is allocated, so a zero-length field still gives a non-null pointer and
    // null means only that memory ran out.
    auto *data = static_cast<id3_byte_t *>(id3::allocate(length ? length : 1));
    if (!data) return nullptr;
    if (length) std::memcpy(data, *ptr, length);
    *ptr += length;
    return data;
}

int id3_field_parse(union id3_field *field, id3_byte_t const **ptr, id3_length_t length,
                    int *encoding) {
    // id3_field_finish runs before the field takes new content. `*encoding` carries the value of a
    // TEXTENCODING field to the STRING fields that follow it in the same frame.
    id3_field_finish(field);
    id3_byte_t const *end = *ptr + length;
    switch (field->type) {
        case ID3_FIELD_TYPE_TEXTENCODING:
            if (parseNumber(field, ptr, length, 1) != 0) return -1;
            *encoding = field->number.value;
            return 0;
        case ID3_FIELD_TYPE_INT8:
            return parseNumber(field, ptr, length, 1);
        case ID3_FIELD_TYPE_INT16:
            return parseNumber(field, ptr, length, 2);
        case ID3_FIELD_TYPE_INT24:
            return parseNumber(field, ptr, length, 3);
        case ID3_FIELD_TYPE_INT32:
            return parseNumber(field, ptr, length, 4);
        case ID3_FIELD_TYPE_LATIN1:
        case ID3_FIELD_TYPE_LATIN1FULL:
            field->latin1.ptr =
                id3_parse_latin1(ptr, length, field->type == ID3_FIELD_TYPE_LATIN1FULL);
            return field->latin1.ptr ? 0 : -1;
        case ID3_FIELD_TYPE_LATIN1LIST:
            return parseLatin1List(field, ptr, end);
        case ID3_FIELD_TYPE_STRING:
        case ID3_FIELD_TYPE_STRINGFULL:
            // Only encodings 0 up to UTF-8 are accepted, before any byte is read.
            if (*encoding < 0 || *encoding > ID3_FIELD_TEXTENCODING_UTF_8) return -1;
            field->string.ptr =
                id3_parse_string(ptr, length, *encoding, field->type == ID3_FIELD_TYPE_STRINGFULL);
            return field->string.ptr ? 0 : -1;
        case ID3_FIELD_TYPE_STRINGLIST:
            if (*encoding < 0 || *encoding > ID3_FIELD_TEXTENCODING_UTF_8) return -1;
            return parseStringList(field, ptr, end, *encoding);
        case ID3_FIELD_TYPE_LANGUAGE:
            return parseImmediate(field, ptr, length, 3);
        case ID3_FIELD_TYPE_FRAMEID:
            return parseImmediate(field, ptr, length, 4);
        case ID3_FIELD_TYPE_DATE:
            return parseImmediate(field, ptr, length, 8);
        case ID3_FIELD_TYPE_INT32PLUS:
        // These types take every byte left in `length`.
        case ID3_FIELD_TYPE_BINARYDATA:
            field->binary.data = id3_parse_binary(ptr, length);
            if (!field->binary.data) return -1;
            field->binary.length = length;
            return 0;
    }
    // A type not listed here reads nothing and succeeds.
    return 0;
}

}  // extern "C"
