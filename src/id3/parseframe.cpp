// Reading one ID3v2.2, v2.3 or v2.4 frame into its ID3v2.4 in-memory form: ID mapping, flag
// translation, unsynchronisation, decompression, raw storage of frames it cannot decode.
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

using id3::FramePtr;
using id3::Owned;

// Unknown format flags: such a frame is kept raw instead of being decoded.
constexpr int32_t kV23UnknownFlags = 0x001F;
constexpr int32_t kV24UnknownFlags = 0x00B0;

// What a frame header and the bytes its flags announce said.
struct FrameHeader {
    char id[5] = {};  // as read: 3 characters for ID3v2.2, else 4
    id3_compat const *compat = nullptr;
    int32_t flags = 0;
    int32_t groupId = 0;
    int32_t encryptionMethod = 0;
    id3_length_t decodedLength = 0;
    bool raw = false;                  // unknown format flags: keep the body undecoded
    id3_byte_t const *body = nullptr;  // after the announced extra bytes
    id3_byte_t const *end = nullptr;   // end of the frame
};

// ID3v2.3 frame flags in the ID3v2.4 layout.
int32_t v23FlagsToV24(int32_t old) {
    return ((old >> 1) & 0xFF00) | ((old >> 4) & 0x000C) | ((old << 1) & 0x0040);
}

bool readV22Header(id3_byte_t const *p, id3_length_t length, FrameHeader &h) {
    if (length < 6) return false;
    std::memcpy(h.id, p, 3);
    p += 3;
    const id3_length_t size = id3_parse_uint(&p, 3);
    if (size > length - 6) return false;
    h.compat = id3_compat_lookup(h.id, 3);
    h.body = p;
    h.end = p + size;
    return true;
}

// Reads `bytes` more header bytes from the body, when they are there.
bool takeUint(FrameHeader &h, uint32_t bytes, uint32_t &value, bool syncsafe = false) {
    if (static_cast<id3_length_t>(h.end - h.body) < bytes) return false;
    value = syncsafe ? id3_parse_syncsafe(&h.body, bytes) : id3_parse_uint(&h.body, bytes);
    return true;
}

bool readV23Header(id3_byte_t const *p, id3_length_t length, FrameHeader &h) {
    if (length < 10) return false;
    std::memcpy(h.id, p, 4);
    p += 4;
    const id3_length_t size = id3_parse_uint(&p, 4);
    const int32_t flags = static_cast<int32_t>(id3_parse_uint(&p, 2));
    if (size > length - 10) return false;
    h.compat = id3_compat_lookup(h.id, 4);
    h.body = p;
    h.end = p + size;
    if (flags & kV23UnknownFlags) {
        h.raw = true;
        return true;
    }
    h.flags = v23FlagsToV24(flags);
    uint32_t value = 0;
    if (h.flags & ID3_FRAME_FLAG_COMPRESSION) {
        if (!takeUint(h, 4, value)) return false;
        h.decodedLength = value;
    }
    if (h.flags & ID3_FRAME_FLAG_ENCRYPTION) {
        if (!takeUint(h, 1, value)) return false;
        h.encryptionMethod = static_cast<int32_t>(value);
    }
    if (h.flags & ID3_FRAME_FLAG_GROUPINGIDENTITY) {
        if (!takeUint(h, 1, value)) return false;
        h.groupId = static_cast<int32_t>(value);
    }
    return true;
}

bool readV24Header(id3_byte_t const *p, id3_length_t length, FrameHeader &h) {
    if (length < 10) return false;
    std::memcpy(h.id, p, 4);
    p += 4;
    const id3_length_t size = id3_parse_syncsafe(&p, 4);
    h.flags = static_cast<int32_t>(id3_parse_uint(&p, 2));
    if (size > length - 10) return false;
    h.body = p;
    h.end = p + size;
    if (h.flags & kV24UnknownFlags) {
        h.raw = true;
        return true;
    }
    uint32_t value = 0;
    if (h.flags & ID3_FRAME_FLAG_GROUPINGIDENTITY) {
        if (!takeUint(h, 1, value)) return false;
        h.groupId = static_cast<int32_t>(value);
    }
    if ((h.flags & ID3_FRAME_FLAG_COMPRESSION) && !(h.flags & ID3_FRAME_FLAG_DATALENGTHINDICATOR))
        return false;
    if (h.flags & ID3_FRAME_FLAG_ENCRYPTION) {
        if (!takeUint(h, 1, value)) return false;
        h.encryptionMethod = static_cast<int32_t>(value);
    }
    if (h.flags & ID3_FRAME_FLAG_DATALENGTHINDICATOR) {
        if (!takeUint(h, 4, value, true)) return false;
        h.decodedLength = value;
    }
    return true;
}

// A frame whose body is kept as bytes in `encoded` instead of being decoded into fields.
FramePtr rawFrame(char const *id, id3_byte_t const *body, id3_length_t length,
                  FrameHeader const &h) {
    FramePtr frame(id3_frame_new(id));
    if (!frame) return nullptr;
    frame->encoded = static_cast<id3_byte_t *>(id3::allocate(length ? length : 1));
    if (!frame->encoded) return nullptr;
    if (length) std::memcpy(frame->encoded, body, length);
    frame->encoded_length = length;
    frame->flags = h.flags;
    frame->group_id = h.groupId;
    frame->encryption_method = h.encryptionMethod;
    frame->decoded_length = h.decodedLength;
    return frame;
}

// An obsolete frame: ZOBS holding the old ID and the old body.
FramePtr obsoleteFrame(char const *oldId, id3_byte_t const *body, id3_length_t length) {
    FramePtr frame(id3_frame_new("ZOBS"));
    if (!frame || id3_field_setframeid(&frame->fields[0], oldId) != 0 ||
        id3_field_setbinarydata(&frame->fields[1], body, length) != 0)
        return nullptr;
    return frame;
}

int parseFields(id3_frame *frame, id3_byte_t const *body, id3_byte_t const *end) {
    int encoding = ID3_FIELD_TEXTENCODING_ISO_8859_1;
    for (uint32_t i = 0; i < frame->nfields; ++i)
        if (id3_field_parse(&frame->fields[i], &body, static_cast<id3_length_t>(end - body),
                            &encoding) != 0)
            return -1;
    return 0;  // bytes after the last field are ignored
}

// Everything after the header: undo the frame's encodings and decode its fields. A compressed
// body is inflated only when its stated size fits what is left of `inflateBudget`, which it then
// uses up; inflation cannot go past that size.
FramePtr decodeFrame(FrameHeader &h, unsigned major, id3_length_t &inflateBudget) {
    id3_compat const *compat = h.compat;
    char const *idInUse = (compat && compat->equiv && !compat->translate) ? compat->equiv : h.id;
    id3_byte_t const *body = h.body;
    id3_length_t length = static_cast<id3_length_t>(h.end - h.body);

    Owned<id3_byte_t> plain;
    if ((h.flags & ID3_FRAME_FLAG_UNSYNCHRONISATION) && length > 0) {
        plain.reset(static_cast<id3_byte_t *>(id3::allocate(length)));
        if (!plain) return nullptr;
        std::memcpy(plain.get(), body, length);
        length = id3_util_deunsynchronise(plain.get(), length);
        body = plain.get();
    }
    if (h.flags & ID3_FRAME_FLAG_ENCRYPTION) return rawFrame(idInUse, body, length, h);

    Owned<id3_byte_t> inflated;
    if (h.flags & ID3_FRAME_FLAG_COMPRESSION) {
        if (h.decodedLength > inflateBudget) return nullptr;
        inflateBudget -= h.decodedLength;
        inflated.reset(id3_util_decompress(body, length, h.decodedLength));
        if (!inflated) return nullptr;
        body = inflated.get();
        length = h.decodedLength;
    }

    char id[5] = {};
    if (major == 2) {  // every ID3v2.2 frame is kept out of rendering
        id[0] = 'Y';
        std::memcpy(id + 1, h.id, 3);
        h.flags |= ID3_FRAME_FLAG_TAGALTERPRESERVATION | ID3_FRAME_FLAG_FILEALTERPRESERVATION;
    } else {
        std::memcpy(id, h.id, 4);
    }
    if (compat && !compat->equiv) return obsoleteFrame(id, body, length);
    if (compat) std::memcpy(id, compat->equiv, 4);

    FramePtr frame(id3_frame_new(id));
    if (!frame) return nullptr;
    frame->flags = h.flags;
    frame->group_id = h.groupId;
    const int rc = compat && compat->translate
                       ? compat->translate(frame.get(), compat->id, body, length)
                       : parseFields(frame.get(), body, body + length);
    return rc == 0 ? std::move(frame) : nullptr;
}

}  // namespace

id3_frame *id3::parseFrame(id3_byte_t const **ptr, id3_length_t length, uint32_t version,
                           id3_length_t &inflateBudget) {
    const unsigned major = (version >> 8) & 0xFF;
    FrameHeader h;
    bool ok = false;
    if (major == 2)
        ok = readV22Header(*ptr, length, h);
    else if (major == 3)
        ok = readV23Header(*ptr, length, h);
    else if (major >= 4)
        ok = readV24Header(*ptr, length, h);
    if (!ok) return nullptr;

    FramePtr frame = h.raw ? rawFrame(h.id, h.body, static_cast<id3_length_t>(h.end - h.body), h)
                           : decodeFrame(h, major, inflateBudget);
    if (frame) *ptr = h.end;
    return frame.release();
}

extern "C" struct id3_frame *id3_frame_parse(id3_byte_t const **ptr, id3_length_t length,
                                             uint32_t version) {
    id3_length_t inflateBudget = ID3_TAG_INFLATE_LIMIT_DEFAULT;
    return id3::parseFrame(ptr, length, version, inflateBudget);
}
