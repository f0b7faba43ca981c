// Test helpers: building ID3 tag and frame bytes by hand, and holding codec objects.
#ifndef TESTS_ID3_BYTES_H
#define TESTS_ID3_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "id3tag.h"

namespace id3test {

using Bytes = std::vector<id3_byte_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<id3_byte_t>(v));
    return out;
}

inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes syncsafe(uint32_t n) {
    return bytes(
        {int((n >> 21) & 0x7F), int((n >> 14) & 0x7F), int((n >> 7) & 0x7F), int(n & 0x7F)});
}

inline Bytes bigEndian(uint32_t n, int count) {
    Bytes out;
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<id3_byte_t>(n >> (8 * i)));
    return out;
}

inline Bytes v22Frame(std::string_view id, const Bytes &body) {
    return text(id) + bigEndian(static_cast<uint32_t>(body.size()), 3) + body;
}

inline Bytes v23Frame(std::string_view id, const Bytes &body, int flags = 0) {
    return text(id) + bigEndian(static_cast<uint32_t>(body.size()), 4) + bigEndian(flags, 2) + body;
}

inline Bytes v24Frame(std::string_view id, const Bytes &body, int flags = 0) {
    return text(id) + syncsafe(static_cast<uint32_t>(body.size())) + bigEndian(flags, 2) + body;
}

// Header plus frame area; `extra` adds to the size field (e.g. for padding beyond the area).
inline Bytes tagBytes(int major, int flags, const Bytes &area) {
    return text("ID3") + bytes({major, 0, flags}) + syncsafe(static_cast<uint32_t>(area.size())) +
           area;
}

struct TagDeleter {
    void operator()(id3_tag *tag) const { id3_tag_delete(tag); }
};
using Tag = std::unique_ptr<id3_tag, TagDeleter>;

inline Tag parse(const Bytes &b) {
    return Tag(id3_tag_parse(b.data(), static_cast<id3_length_t>(b.size())));
}

// UTF-8 of a UCS-4 text (code points below U+0800 suffice for these tests).
inline std::string utf8(id3_ucs4_t const *s) {
    std::string out;
    for (; s && *s; ++s) {
        if (*s < 0x80) {
            out += static_cast<char>(*s);
        } else {
            out += static_cast<char>(0xC0 | (*s >> 6));
            out += static_cast<char>(0x80 | (*s & 0x3F));
        }
    }
    return out;
}

inline std::vector<std::string> texts(const id3_frame *frame, unsigned field = 1) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < id3_field_getnstrings(&frame->fields[field]); ++i)
        out.push_back(utf8(id3_field_getstrings(&frame->fields[field], i)));
    return out;
}

// A NUL-terminated UCS-4 text of ISO-8859-1 characters, or of explicit code points.
using Ucs4 = std::vector<id3_ucs4_t>;
inline Ucs4 ucs4(std::string_view s) {
    Ucs4 out;
    for (unsigned char c : s) out.push_back(c);
    out.push_back(0);
    return out;
}
inline Ucs4 ucs4(std::initializer_list<id3_ucs4_t> points) {
    Ucs4 out(points);
    out.push_back(0);
    return out;
}

// A new frame of a text type (encoding, list of texts).
inline id3_frame *textFrame(char const *id, int encoding, std::initializer_list<Ucs4> list) {
    id3_frame *frame = id3_frame_new(id);
    std::vector<id3_ucs4_t const *> ptrs;
    for (const Ucs4 &t : list) ptrs.push_back(t.data());
    id3_field_settextencoding(&frame->fields[0], encoding);
    id3_field_setstrings(&frame->fields[1], static_cast<uint32_t>(ptrs.size()), ptrs.data());
    return frame;
}

inline Tag tagWith(std::initializer_list<id3_frame *> frames) {
    Tag tag(id3_tag_new());
    for (id3_frame *f : frames) id3_tag_attachframe(tag.get(), f);
    return tag;
}

// The bytes of one frame as id3_frame_render writes them.
inline Bytes renderFrame(const id3_frame *frame, int options = 0) {
    const id3_length_t measured = id3_frame_render(frame, nullptr, options);
    Bytes out(measured);
    id3_byte_t *p = out.data();
    if (id3_frame_render(frame, &p, options) != measured || p != out.data() + measured)
        out.assign(1, 0xEE);
    return out;
}

// Renders a tag, checking that measuring and writing give the same count.
inline Bytes render(const id3_tag *tag) {
    const id3_length_t measured = id3_tag_render(tag, nullptr);
    Bytes out(measured);
    const id3_length_t written = measured ? id3_tag_render(tag, out.data()) : 0;
    if (written != measured) out.assign(1, 0xEE);  // fails any comparison loudly
    return out;
}

}  // namespace id3test

#endif  // TESTS_ID3_BYTES_H
