// JSON text of a parsed ID3 tag (see id3json.h).
#include "id3json.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

namespace id3json {
namespace {

// JSON text building.
void appendUtf8(std::string &out, uint32_t c) {
    // The code point is encoded as UTF-8 in 1 to 4 bytes. For example, U+00E9 gives 0xC3 0xA9,
    // since 0xE9>>6 is 3 and 0xE9&0x3F is 0x29. It is only called with values up to U+10FFFF that
    // are not surrogates, so a four-byte lead never goes above 0xF4.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendCodePoint(std::string &out, uint32_t c) {
    char esc[8];
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    // Controls (C0, DEL, C1) are escaped, so that the JSON on a terminal stays text. A lone
    // surrogate has no UTF-8 form and its \\u escape alone is not valid JSON either: like a code
    // point past U+10FFFF it prints as U+FFFD.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
        out += esc;
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        appendUtf8(out, 0xFFFD);
    } else {
        appendUtf8(out, c);
    }
}

}  // namespace

std::string quoteUcs4(const id3_ucs4_t *s) {
    std::string out = "\"";
    // A null pointer gives "", the empty JSON string, and the text ends at its first 0.
    for (; s && *s; ++s) appendCodePoint(out, *s);
    return out + "\"";
}

std::string quoteLatin1(const id3_latin1_t *s, size_t max) {
    std::string out = "\"";
    // Each Latin-1 byte is its own code point U+0000 to U+00FF, so byte 0xE9 comes out as UTF-8 é.
    // The string stops at a NUL or after max bytes, whichever is first, which lets callers pass
    // ids that have no terminator.
    for (size_t i = 0; s && i < max && s[i]; ++i) appendCodePoint(out, s[i]);
    return out + "\"";
}

std::string hex(const id3_byte_t *data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    // There are no blanks between the pairs, unlike elview::spacedHex. For example, {0x01, 0xab}
    // gives "01ab", and null data gives "".
    for (size_t i = 0; data && i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out + "\"";
}

namespace {

// This table is indexed by the field's type value, so its order has to follow the id3_field_type
// enumeration. frameJson prints UNKNOWN for anything past its end.
constexpr const char *kTypeNames[] = {
    "TEXTENCODING", "LATIN1",   "LATIN1FULL", "LATIN1LIST", "STRING", "STRINGFULL",
    "STRINGLIST",   "LANGUAGE", "FRAMEID",    "DATE",       "INT8",   "INT16",
    "INT24",        "INT32",    "INT32PLUS",  "BINARYDATA",
};

std::string fieldValue(const union id3_field &field) {
    switch (field.type) {
        case ID3_FIELD_TYPE_TEXTENCODING:
        case ID3_FIELD_TYPE_INT8:
        case ID3_FIELD_TYPE_INT16:
        case ID3_FIELD_TYPE_INT24:
        case ID3_FIELD_TYPE_INT32:
            // All five number types are printed as the decimal of number.value, without quotes.
            return std::to_string(field.number.value);
        case ID3_FIELD_TYPE_LATIN1:
        case ID3_FIELD_TYPE_LATIN1FULL:
            return quoteLatin1(field.latin1.ptr);
        case ID3_FIELD_TYPE_LATIN1LIST: {
            std::string out = "[";
            for (unsigned i = 0; i < field.latin1list.nstrings; ++i)
                out += (i ? ", " : "") + quoteLatin1(field.latin1list.strings[i]);
            return out + "]";
        }
        case ID3_FIELD_TYPE_STRING:
        case ID3_FIELD_TYPE_STRINGFULL:
            return quoteUcs4(field.string.ptr);
        case ID3_FIELD_TYPE_STRINGLIST: {
            std::string out = "[";
            for (unsigned i = 0; i < field.stringlist.nstrings; ++i)
                out += (i ? ", " : "") + quoteUcs4(field.stringlist.strings[i]);
            return out + "]";
        }
        case ID3_FIELD_TYPE_LANGUAGE:
        case ID3_FIELD_TYPE_FRAMEID:
        case ID3_FIELD_TYPE_DATE:
            // These fields are fixed-size arrays that may be full with no NUL, so their whole size
            // is the limit.
            return quoteLatin1(reinterpret_cast<const id3_latin1_t *>(field.immediate.value),
                               sizeof field.immediate.value);
        case ID3_FIELD_TYPE_INT32PLUS:
        case ID3_FIELD_TYPE_BINARYDATA:
            return hex(field.binary.data, field.binary.length);
    }
    // This is reached only for a type outside the cases above.
    return "null";
}

}  // namespace

std::string frameJson(const id3_frame &frame) {
    std::string out =
        "{\"id\": " + quoteLatin1(reinterpret_cast<const id3_latin1_t *>(frame.id), 4) +
        ", \"flags\": " + std::to_string(frame.flags) +
        ", \"group_id\": " + std::to_string(frame.group_id);
    // The encoded bytes and their method are listed only when the frame still carries them.
    if (frame.encoded) {
        out += ", \"encoded\": " + hex(frame.encoded, frame.encoded_length) +
               ", \"encryption_method\": " + std::to_string(frame.encryption_method) +
               ", \"decoded_length\": " + std::to_string(frame.decoded_length);
    }
    out += ", \"fields\": [";
    for (unsigned i = 0; i < frame.nfields; ++i) {
        const union id3_field &field = frame.fields[i];
        const unsigned type = field.type;
        out += i ? ", " : "";
        out += "{\"type\": \"";
        // The type is compared as unsigned, so a value that a signed enum would make negative also
        // falls back to UNKNOWN.
        out += type < std::size(kTypeNames) ? kTypeNames[type] : "UNKNOWN";
        out += "\", \"value\": " + fieldValue(field) + "}";
    }
    return out + "]}";
}

std::string tagJson(const id3_tag &tag) {
    char version[16];
    std::snprintf(version, sizeof version, "0x%04x", static_cast<unsigned>(tag.version));
    // The tag is printed over several lines with two-space indents and ends with a newline, ready
    // to print as it is. With no frames it gives "frames": [].
    std::string out = "{\n  \"version\": \"" + std::string(version) + "\",\n" +
                      "  \"flags\": " + std::to_string(tag.flags) + ",\n" +
                      "  \"extendedflags\": " + std::to_string(tag.extendedflags) + ",\n" +
                      "  \"restrictions\": " + std::to_string(tag.restrictions) + ",\n" +
                      "  \"options\": " + std::to_string(tag.options) + ",\n" + "  \"frames\": [";
    for (unsigned i = 0; i < tag.nframes; ++i)
        out += (i ? ",\n    " : "\n    ") + frameJson(*tag.frames[i]);
    return out + (tag.nframes ? "\n  ]\n}\n" : "]\n}\n");
}

}  // namespace id3json
