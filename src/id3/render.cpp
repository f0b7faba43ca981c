// Writing ID3 bytes: big-endian and syncsafe numbers, texts, fields and frames. Every writer
// takes a null position to measure only, and measures exactly what it would write.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

using id3::Owned;

// The position to write at, or null when the call only measures.
id3_byte_t **target(id3_byte_t **ptr) {
    return ptr && *ptr ? ptr : nullptr;
}

id3_length_t renderFields(id3_frame const *frame, id3_byte_t **ptr) {
    int encoding = ID3_FIELD_TEXTENCODING_ISO_8859_1;
    id3_length_t size = 0;
    for (uint32_t i = 0; i < frame->nfields; ++i)
        size += id3_field_render(&frame->fields[i], ptr, &encoding, i + 1 < frame->nfields);
    return size;
}

// Frames are written under the 2.3.0 header, so their flags go out in the ID3v2.3 layout:
// status flags one place up, compression 0x0080, encryption 0x0040, grouping 0x0020.
constexpr int32_t kV23Compression = 0x0080;
constexpr int32_t kV23Encryption = 0x0040;
constexpr int32_t kV23Grouping = 0x0020;

int32_t v23StatusFlags(int32_t flags) {
    return (flags & (ID3_FRAME_FLAG_TAGALTERPRESERVATION | ID3_FRAME_FLAG_FILEALTERPRESERVATION |
                     ID3_FRAME_FLAG_READONLY))
           << 1;
}

// Whether a reader of a 2.3.0 tag takes the frame's ID for an old one that stands for a frame
// of other fields (IPLS, read from ID3v2.4 as bytes, is a list of texts there): its body would
// be read as those fields.
bool readAsAnotherFrameUnder23(id3_frame const *frame) {
    id3_compat const *compat = id3_compat_lookup(frame->id, 4);
    if (!compat || !compat->equiv || compat->translate) return false;
    id3_frametype const *own = id3_frametype_choose(frame->id);
    id3_frametype const *read = id3_frametype_choose(compat->equiv);
    return own->nfields != read->nfields ||
           std::memcmp(own->fields, read->fields, own->nfields * sizeof *own->fields) != 0;
}

// What follows a frame header: its flags as they go out (ID3v2.3 layout) and the body bytes.
struct FrameBody {
    int32_t flags = 0;
    id3_length_t size = 0;              // the whole body, with the bytes its flags announce
    id3_byte_t const *bytes = nullptr;  // written as they are; null: render the fields
    Owned<id3_byte_t> owned;            // compressed body
    bool encryptedPrefix = false;       // size, method and group before `bytes`
    id3_length_t decompressedSize = 0;  // written before a body compressed here
    bool compressedHere = false;
    bool outOfMemory = false;  // compression wanted but memory ran out
    bool leftOut = false;      // a body kept raw for flags this layout cannot announce
};

// The bytes an encrypted frame's ID3v2.3 flags announce before its stored (encrypted) body:
// the decompressed size when it is compressed, the method, the group when it has one.
id3_length_t encryptedPrefix(id3_frame const *frame, id3_byte_t **ptr) {
    id3_length_t size = 0;
    if (frame->flags & ID3_FRAME_FLAG_COMPRESSION)
        size += id3_render_int(ptr, frame->decoded_length, 4);
    size += id3_render_int(ptr, static_cast<uint32_t>(frame->encryption_method), 1);
    if (frame->flags & ID3_FRAME_FLAG_GROUPINGIDENTITY)
        size += id3_render_int(ptr, static_cast<uint32_t>(frame->group_id), 1);
    return size;
}

// Field bytes compressed with zlib at level 9 behind their decompressed size, when that is
// shorter; else the plain fields are written without the compression flag, so that readers do
// not try to inflate them. Measuring and writing each compress afresh. Memory can run out in
// one pass and not in the other, so a failure is flagged: the size then given is the plain
// one, an upper bound that a measure may use, and the writer leaves the frame out rather than
// outgrow what was measured.
void compressedBody(id3_frame const *frame, FrameBody &body) {
    const id3_length_t plainSize = renderFields(frame, nullptr);
    body.size = plainSize;
    if (plainSize == 0) return;
    Owned<id3_byte_t> plain(static_cast<id3_byte_t *>(id3::allocate(plainSize)));
    const uLong room = (plainSize + 12) + (plainSize + 12) / 1000;
    Owned<id3_byte_t> packed(static_cast<id3_byte_t *>(id3::allocate(room)));
    if (!plain || !packed) {
        body.outOfMemory = true;
        return;
    }
    id3_byte_t *p = plain.get();
    renderFields(frame, &p);
    uLongf packedSize = room;
    const int result = compress2(packed.get(), &packedSize, plain.get(), plainSize, 9);
    if (result == Z_MEM_ERROR) body.outOfMemory = true;
    if (result != Z_OK || packedSize + 4 >= plainSize) return;
    body.flags |= kV23Compression;
    body.compressedHere = true;
    body.decompressedSize = plainSize;
    body.size = 4 + static_cast<id3_length_t>(packedSize);
    body.owned = std::move(packed);
    body.bytes = body.owned.get();
}

// A decoded frame's fields go out plain: no grouping byte, data length, unsynchronisation
// or encryption. Its header keeps the status flags but announces only the format that the
// body really has (compression when it was applied), so that no reader misreads the body.
// An encrypted frame goes out as stored, with its method, group and decompressed size in the
// ID3v2.3 order. A frame kept raw because its flags were not understood cannot be announced
// faithfully and is left out.
FrameBody frameBody(id3_frame const *frame) {
    FrameBody body;
    body.flags = v23StatusFlags(frame->flags);
    if (frame->encoded && (frame->flags & ID3_FRAME_FLAG_ENCRYPTION)) {
        // Stored after its unsynchronisation was undone, so it goes out without it.
        body.flags |= kV23Encryption;
        if (frame->flags & ID3_FRAME_FLAG_COMPRESSION) body.flags |= kV23Compression;
        if (frame->flags & ID3_FRAME_FLAG_GROUPINGIDENTITY) body.flags |= kV23Grouping;
        body.encryptedPrefix = true;
        body.bytes = frame->encoded;
        body.size = encryptedPrefix(frame, nullptr) + frame->encoded_length;
    } else if (frame->encoded) {
        body.leftOut = true;
    } else if (frame->flags & ID3_FRAME_FLAG_COMPRESSION) {
        compressedBody(frame, body);
    } else {
        body.size = renderFields(frame, nullptr);
    }
    return body;
}

id3_length_t renderFrameSize(id3_byte_t **ptr, id3_length_t size) {
    return id3_is_syncsafe_frame_enabled() ? id3_render_syncsafe(ptr, size, 4)
                                           : id3_render_int(ptr, size, 4);
}

// A frame whose body is its fields as they are (neither kept encoded nor to be compressed).
bool writesPlainFields(id3_frame const *frame) {
    return !frame->encoded && !(frame->flags & ID3_FRAME_FLAG_COMPRESSION);
}

// Whether any field of the frame gives a byte; stops at the first that does (most frames
// start with a text encoding or a number, which always does).
bool anyFieldBytes(id3_frame const *frame) {
    int encoding = ID3_FIELD_TEXTENCODING_ISO_8859_1;
    for (uint32_t i = 0; i < frame->nfields; ++i)
        if (id3_field_render(&frame->fields[i], nullptr, &encoding, i + 1 < frame->nfields) > 0)
            return true;
    return false;
}

// Writes a frame of plain fields in one pass: the header with room for the size, the fields,
// then the size. A frame whose fields give nothing is left out, as a measure leaves it out.
id3_length_t renderPlainFrame(id3_frame const *frame, id3_byte_t **ptr) {
    if (!anyFieldBytes(frame)) return 0;
    id3_byte_t *start = *ptr;
    id3_render_immediate(ptr, frame->id, 4);
    id3_byte_t *sizeAt = *ptr;
    *ptr += 4;
    id3_render_int(ptr, static_cast<uint32_t>(v23StatusFlags(frame->flags)), 2);
    const id3_length_t body = renderFields(frame, ptr);
    renderFrameSize(&sizeAt, body);
    return static_cast<id3_length_t>(*ptr - start);
}

// The ISO-8859-1 serialiser's output, written here in one pass: texts in this encoding are
// what every PSD tag carries, and this is the renderer's innermost loop.
id3_length_t renderLatin1Text(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int terminate) {
    const id3_length_t count = id3_ucs4_length(ucs4);
    if (ptr) {
        id3::narrowLatin1(ucs4, count, *ptr);
        if (terminate) (*ptr)[count] = 0;
        *ptr += count + (terminate ? 1 : 0);
    }
    return count + (terminate ? 1 : 0);
}

}  // namespace

extern "C" {

id3_length_t id3_render_immediate(id3_byte_t **ptr, char const *value, uint32_t bytes) {
    if ((ptr = target(ptr))) {
        std::memcpy(*ptr, value, bytes);
        *ptr += bytes;
    }
    return bytes;
}

id3_length_t id3_render_int(id3_byte_t **ptr, uint32_t num, uint32_t bytes) {
    if ((ptr = target(ptr)))
        for (uint32_t i = bytes; i-- > 0;) *(*ptr)++ = static_cast<id3_byte_t>(num >> (8 * i));
    return bytes;
}

id3_length_t id3_render_syncsafe(id3_byte_t **ptr, uint32_t num, uint32_t bytes) {
    if ((ptr = target(ptr))) {
        if (bytes == 5) *(*ptr)++ = static_cast<id3_byte_t>((num >> 28) & 0x0F);
        for (int shift = 21; shift >= 0; shift -= 7)
            *(*ptr)++ = static_cast<id3_byte_t>((num >> shift) & 0x7F);
    }
    return bytes;
}

id3_length_t id3_render_binary(id3_byte_t **ptr, id3_byte_t const *data, id3_length_t size) {
    if (!data) return 0;
    if ((ptr = target(ptr)) && size) {
        std::memcpy(*ptr, data, size);
        *ptr += size;
    }
    return size;
}

id3_length_t id3_render_padding(id3_byte_t **ptr, id3_byte_t value, id3_length_t size) {
    if ((ptr = target(ptr)) && size) {
        std::memset(*ptr, value, size);
        *ptr += size;
    }
    return size;
}

id3_length_t id3_render_latin1(id3_byte_t **ptr, id3_latin1_t const *latin1, int terminate) {
    const id3_length_t size =
        (latin1 ? static_cast<id3_length_t>(std::strlen(reinterpret_cast<char const *>(latin1)))
                : 0) +
        (terminate ? 1 : 0);
    if ((ptr = target(ptr)) && size) {
        if (latin1) std::memcpy(*ptr, latin1, size - (terminate ? 1 : 0));
        if (terminate) (*ptr)[size - 1] = 0;
        *ptr += size;
    }
    return size;
}

id3_length_t id3_render_string(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int encoding,
                               int terminate) {
    if (!ucs4) ucs4 = id3_ucs4_empty;
    ptr = target(ptr);
    switch (encoding) {
        case ID3_FIELD_TEXTENCODING_ISO_8859_1:
            return renderLatin1Text(ptr, ucs4, terminate);
        case ID3_FIELD_TEXTENCODING_UTF_16:
            return id3_utf16_serialize(ptr, ucs4, ID3_UTF16_BYTEORDER_ANY, terminate);
        case ID3_FIELD_TEXTENCODING_UTF_16BE:
            return id3_utf16_serialize(ptr, ucs4, ID3_UTF16_BYTEORDER_BE, terminate);
        case ID3_FIELD_TEXTENCODING_UTF_8:
            return id3_utf8_serialize(ptr, ucs4, terminate);
        default:
            return 0;
    }
}

id3_length_t id3_render_paddedstring(id3_byte_t **ptr, id3_ucs4_t const *ucs4,
                                     id3_length_t length) {
    if ((ptr = target(ptr))) {
        bool ended = !ucs4;
        for (id3_length_t i = 0; i < length; ++i) {
            id3_ucs4_t c = ended ? 0 : ucs4[i];
            if (c == 0) ended = true;
            if (ended || c == '\n') c = ' ';
            if (c > 0xFF) c = ID3_UCS4_REPLACEMENTCHAR;
            *(*ptr)++ = static_cast<id3_byte_t>(c);
        }
    }
    return length;
}

id3_length_t id3_field_render(union id3_field const *field, id3_byte_t **ptr, int *encoding,
                              int terminate) {
    switch (field->type) {
        case ID3_FIELD_TYPE_TEXTENCODING:
            *encoding = field->number.value;
            return id3_render_int(ptr, static_cast<uint32_t>(field->number.value), 1);
        case ID3_FIELD_TYPE_INT8:
        case ID3_FIELD_TYPE_INT16:
        case ID3_FIELD_TYPE_INT24:
        case ID3_FIELD_TYPE_INT32:
            return id3_render_int(ptr, static_cast<uint32_t>(field->number.value),
                                  field->type - ID3_FIELD_TYPE_INT8 + 1);
        case ID3_FIELD_TYPE_LATIN1:
        case ID3_FIELD_TYPE_LATIN1FULL:
            return id3_render_latin1(ptr, field->latin1.ptr, terminate);
        case ID3_FIELD_TYPE_LATIN1LIST: {
            id3_length_t size = 0;
            const uint32_t n = field->latin1list.nstrings;
            for (uint32_t i = 0; i < n; ++i)
                size +=
                    id3_render_latin1(ptr, field->latin1list.strings[i], i + 1 < n ? 1 : terminate);
            return size;
        }
        case ID3_FIELD_TYPE_STRING:
        case ID3_FIELD_TYPE_STRINGFULL:
            return id3_render_string(ptr, field->string.ptr, *encoding, terminate);
        case ID3_FIELD_TYPE_STRINGLIST: {
            // Texts are separated, not terminated; an empty last text of several is terminated
            // all the same, or a reader would see the separator before it as the end.
            id3_length_t size = 0;
            const uint32_t n = field->stringlist.nstrings;
            for (uint32_t i = 0; i < n; ++i) {
                id3_ucs4_t const *text = field->stringlist.strings[i];
                const bool emptyLast = i > 0 && i + 1 == n && (!text || !text[0]);
                size +=
                    id3_render_string(ptr, text, *encoding, i + 1 < n || emptyLast ? 1 : terminate);
            }
            return size;
        }
        case ID3_FIELD_TYPE_LANGUAGE:
            return id3_render_immediate(ptr, field->immediate.value, 3);
        case ID3_FIELD_TYPE_FRAMEID:
            return id3_render_immediate(ptr, field->immediate.value, 4);
        case ID3_FIELD_TYPE_DATE:
            return id3_render_immediate(ptr, field->immediate.value, 8);
        case ID3_FIELD_TYPE_INT32PLUS:
        case ID3_FIELD_TYPE_BINARYDATA:
            return id3_render_binary(ptr, field->binary.data, field->binary.length);
    }
    return 0;
}

id3_length_t id3_frame_render(struct id3_frame const *frame, id3_byte_t **ptr, int options) {
    if (!frame || (frame->flags & ID3_FRAME_FLAG_TAGALTERPRESERVATION) ||
        ((options & ID3_TAG_OPTION_FILEALTERED) &&
         (frame->flags & ID3_FRAME_FLAG_FILEALTERPRESERVATION)))
        return 0;
    if (readAsAnotherFrameUnder23(frame)) return 0;
    if (target(ptr) && writesPlainFields(frame)) return renderPlainFrame(frame, target(ptr));
    const FrameBody body = frameBody(frame);
    if (body.leftOut || (body.size == 0 && !frame->encoded)) return 0;

    ptr = target(ptr);
    if (ptr && body.outOfMemory) return 0;
    id3_length_t size = id3_render_immediate(ptr, frame->id, 4);
    size += renderFrameSize(ptr, body.size);
    size += id3_render_int(ptr, static_cast<uint32_t>(body.flags) & 0xFFFF, 2);
    if (!body.bytes) return size + renderFields(frame, ptr);
    id3_length_t stored = body.size;
    if (body.encryptedPrefix) stored -= encryptedPrefix(frame, ptr);
    if (body.compressedHere) stored -= id3_render_int(ptr, body.decompressedSize, 4);
    return size + (body.size - stored) + id3_render_binary(ptr, body.bytes, stored);
}

enum id3_frame_fate id3_frame_renderfate(struct id3_frame const *frame) {
    if (!frame || (frame->flags & ID3_FRAME_FLAG_TAGALTERPRESERVATION)) return ID3_FRAME_FATE_KEPT;
    if (frame->encoded && !(frame->flags & ID3_FRAME_FLAG_ENCRYPTION))
        return ID3_FRAME_FATE_LEFTOUT_UNDECODED;
    if (readAsAnotherFrameUnder23(frame)) return ID3_FRAME_FATE_LEFTOUT_OLDID;
    if (frame->encoded || !(frame->flags & ID3_FRAME_FLAG_COMPRESSION)) return ID3_FRAME_FATE_KEPT;
    const FrameBody body = frameBody(frame);
    return body.compressedHere || body.size == 0 ? ID3_FRAME_FATE_KEPT
                                                 : ID3_FRAME_FATE_UNCOMPRESSED;
}

}  // extern "C"
