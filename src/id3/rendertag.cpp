// Writing whole tags: the ID3v2.3.0 header over the frames, padding, the optional footer,
// and the 128-byte ID3v1 form for tags read from ID3v1.
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

constexpr id3_length_t kHeaderSize = 10;
constexpr id3_length_t kV1Size = 128;

// ---- ID3v1 ---------------------------------------------------------------------------

// The first text of a frame's list (field 1), or null when the frame or the text is missing.
id3_ucs4_t const *firstText(id3_tag const *tag, char const *id, bool *present = nullptr) {
    id3_frame const *frame = id3_tag_findframe(tag, id, 0);
    if (present) *present = frame != nullptr;
    if (!frame || frame->nfields < 2) return nullptr;
    return id3_field_getstrings(&frame->fields[1], 0);
}

id3_ucs4_t const *commentText(id3_tag const *tag) {
    id3_frame const *frame = id3_tag_findframe(tag, "COMM", 0);
    if (!frame || frame->nfields < 4) return nullptr;
    return id3_field_getfullstring(&frame->fields[3]);
}

// The 128 bytes, composed whether or not the caller gives a buffer, so that measuring and
// writing agree: 0 for an empty tag, else 128.
id3_length_t v1Render(id3_tag const *tag, id3_byte_t *buffer) {
    id3_byte_t bytes[kV1Size];
    id3_byte_t *p = bytes;
    id3_render_immediate(&p, "TAG", 3);
    id3_render_paddedstring(&p, firstText(tag, "TIT2"), 30);
    id3_render_paddedstring(&p, firstText(tag, "TPE1"), 30);
    id3_render_paddedstring(&p, firstText(tag, "TALB"), 30);
    id3_render_paddedstring(&p, firstText(tag, "TDRC"), 4);
    id3_render_paddedstring(&p, commentText(tag), 30);

    bool present = false;
    id3_ucs4_t const *track = firstText(tag, "TRCK", &present);
    const uint32_t trackNumber = present && track ? id3_ucs4_getnumber(track) : 0;
    if (present && (trackNumber & 0xFF)) {
        bytes[125] = 0x00;
        bytes[126] = static_cast<id3_byte_t>(trackNumber);
    }
    id3_ucs4_t const *genre = firstText(tag, "TCON", &present);
    bytes[127] = present ? static_cast<id3_byte_t>(genre ? id3_ucs4_getnumber(genre) : 0) : 0xFF;

    bool empty = bytes[127] == 0xFF;
    for (id3_length_t i = 3; empty && i < 127; ++i) empty = bytes[i] == ' ';
    if (empty) return 0;
    if (buffer) std::memcpy(buffer, bytes, kV1Size);
    return kV1Size;
}

// ---- ID3v2 ---------------------------------------------------------------------------

bool anyFrameRenders(id3_tag const *tag) {
    for (uint32_t i = 0; i < tag->nframes; ++i)
        if (id3_frame_render(tag->frames[i], nullptr, 0) > 0) return true;
    return false;
}

// Header, frames, padding and footer. With `stuffAfterFF` (and a buffer) a last frame byte of
// 0xFF that no padding follows gets one 0x00 after it. `framesBytes`, when given, receives
// what the frames alone took.
id3_length_t v2Render(id3_tag const *tag, id3_byte_t *buffer, bool stuffAfterFF,
                      id3_length_t *framesBytes = nullptr) {
    id3_byte_t *p = buffer;
    id3_byte_t **ptr = buffer ? &p : nullptr;
    const bool footer = tag->options & ID3_TAG_OPTION_APPENDEDTAG;

    id3_length_t total = id3_render_immediate(ptr, "ID3", 3);
    total += id3_render_int(ptr, 0x0300, 2);
    total += id3_render_int(ptr, footer ? ID3_TAG_FLAG_FOOTERPRESENT : 0, 1);
    total += id3_render_int(ptr, 0, 4);  // size, filled in below
    const id3_length_t header = total;
    for (uint32_t i = 0; i < tag->nframes; ++i)
        total += id3_frame_render(tag->frames[i], ptr, tag->options);
    if (framesBytes) *framesBytes = total - header;

    bool padded = false;
    if (!footer && total < tag->paddedsize) {
        total += id3_render_padding(ptr, 0, tag->paddedsize - total);
        padded = true;
    }
    // A final 0xFF would form a false sync with what follows the tag.
    if (stuffAfterFF && !padded && buffer && buffer[total - 1] == 0xFF)
        total += id3_render_padding(ptr, 0, 1);

    if (buffer) {
        id3_byte_t *size = buffer + 6;
        id3_render_syncsafe(&size, total - kHeaderSize, 4);
    }
    if (footer) {
        total += id3_render_immediate(ptr, "3DI", 3);
        if (buffer) std::memcpy(p, buffer + 3, 7), p += 7;
        total += 7;
    }
    return total;
}

}  // namespace

extern "C" id3_length_t id3_tag_render(struct id3_tag const *tag, id3_byte_t *buffer) {
    if (!tag) return 0;
    if (tag->options & ID3_TAG_OPTION_ID3V1) return v1Render(tag, buffer);
    const bool unsync = tag->options & ID3_TAG_OPTION_UNSYNCHRONISATION;
    if (!buffer && !unsync) {  // one measuring pass tells whether any frame renders
        id3_length_t frames = 0;
        const id3_length_t total = v2Render(tag, nullptr, false, &frames);
        return frames > 0 ? total : 0;
    }
    if (!anyFrameRenders(tag)) return 0;
    if (buffer) return v2Render(tag, buffer, unsync);
    // Measuring with the unsynchronisation option needs the last byte: render into scratch.
    const id3_length_t plain = v2Render(tag, nullptr, false);
    id3::Owned<id3_byte_t> scratch(static_cast<id3_byte_t *>(std::malloc(plain + 1)));
    return scratch ? v2Render(tag, scratch.get(), true) : plain + 1;
}
