// Reading whole tags: recognition, ID3v1/v1.1, ID3v2 headers, tag-level unsynchronisation,
// extended headers with their CRCs, the frame area, and the year/date/time merge into TDRC.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "id3_internal.h"

namespace {

using id3::FramePtr;
using id3::Owned;
using id3::TagPtr;

// kId3v2Footer marks a "3DI" footer, which can be measured but not parsed from.
enum TagType { kNone, kId3v1, kId3v2, kId3v2Footer };

constexpr id3_length_t kHeaderSize = 10;
constexpr id3_length_t kV1Size = 128;

// An ID3v2 header or footer needs version bytes below 0xFF and four size bytes below 0x80, as a
// syncsafe size requires. "TAG" needs only three bytes here; id3_tag_parse_bounded checks for the
// full 128.
TagType tagType(id3_byte_t const *data, id3_length_t length) {
    if (length >= 3 && std::memcmp(data, "TAG", 3) == 0) return kId3v1;
    if (length >= kHeaderSize &&
        (std::memcmp(data, "ID3", 3) == 0 || std::memcmp(data, "3DI", 3) == 0) && data[3] < 0xFF &&
        data[4] < 0xFF && data[6] < 0x80 && data[7] < 0x80 && data[8] < 0x80 && data[9] < 0x80)
        return data[0] == 'I' ? kId3v2 : kId3v2Footer;
    return kNone;
}

struct Header {
    uint32_t version;
    int32_t flags;
    id3_length_t size;
};

// Layout after the three magic bytes: major and revision (e.g. 0x0300 for ID3v2.3), one flag byte,
// then a 28-bit syncsafe size that excludes the 10 header bytes.
Header readHeader(id3_byte_t const *data) {
    id3_byte_t const *p = data + 3;
    Header h;
    h.version = id3_parse_uint(&p, 2);
    h.flags = static_cast<int32_t>(id3_parse_uint(&p, 1));
    h.size = id3_parse_syncsafe(&p, 4);
    return h;
}

// ---- ID3v1 ---------------------------------------------------------------------------

// A fixed-width ISO-8859-1 field: up to its first 0x00, trailing spaces removed.
std::string_view v1Text(id3_byte_t const *p, size_t width) {
    // For example, "Song\0\0" in a 6-byte field gives "Song", and "Song  " gives "Song" too.
    std::string_view text(reinterpret_cast<char const *>(p), width);
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// One UCS-4 text of the ISO-8859-1 bytes; the buffer holds at most 30 characters.
struct Ucs4Text {
    // The array is zero-initialised and at most 30 characters are filled, so chars[30] always ends
    // the text. Each byte is widened as an unsigned ISO-8859-1 value.
    id3_ucs4_t chars[31] = {};
    explicit Ucs4Text(std::string_view s) {
        for (size_t i = 0; i < s.size() && i < 30; ++i) chars[i] = static_cast<id3_latin1_t>(s[i]);
    }
};

// Empty texts add no frame and still count as success. Once the frame is attached the tag owns it,
// so ownership is released only after every step succeeded.
bool attachText(id3_tag *tag, char const *id, std::string_view text) {
    if (text.empty()) return true;
    FramePtr frame(id3_frame_new(id));
    if (!frame) return false;
    Ucs4Text ucs4(text);
    id3_ucs4_t const *texts[] = {ucs4.chars};
    if (id3_field_settextencoding(&frame->fields[0], ID3_FIELD_TEXTENCODING_ISO_8859_1) != 0 ||
        id3_field_setstrings(&frame->fields[1], 1, texts) != 0 ||
        id3_tag_attachframe(tag, frame.get()) != 0)
        return false;
    frame.release();
    return true;
}

// The v1 comment goes into the full-text field, with language "XXX" and an empty description.
bool attachComment(id3_tag *tag, std::string_view text) {
    if (text.empty()) return true;
    FramePtr frame(id3_frame_new("COMM"));
    if (!frame) return false;
    Ucs4Text ucs4(text);
    if (id3_field_settextencoding(&frame->fields[0], ID3_FIELD_TEXTENCODING_ISO_8859_1) != 0 ||
        id3_field_setlanguage(&frame->fields[1], "XXX") != 0 ||
        id3_field_setstring(&frame->fields[2], id3_ucs4_empty) != 0 ||
        id3_field_setfullstring(&frame->fields[3], ucs4.chars) != 0 ||
        id3_tag_attachframe(tag, frame.get()) != 0)
        return false;
    frame.release();
    return true;
}

// The v1 layout: title at 3, artist at 33, album at 63 (30 bytes each), year at 93 (4 bytes),
// comment at 97 (30 bytes), genre at 127.
id3_tag *v1Parse(id3_byte_t const *data) {
    TagPtr tag(id3_tag_new());
    if (!tag) return nullptr;
    tag->version = 0x0100;
    tag->options = (tag->options | ID3_TAG_OPTION_ID3V1) & ~ID3_TAG_OPTION_COMPRESSION;
    tag->restrictions =
        ID3_TAG_RESTRICTION_TEXTENCODING_LATIN1_UTF8 | ID3_TAG_RESTRICTION_TEXTSIZE_30_CHARS;

    id3_byte_t const *comment = data + 97;
    // ID3v1.1: a 0x00 at comment byte 28 followed by a non-zero byte makes that byte the track
    // number. The comment then ends at byte 28, so the track byte is not part of its text.
    const unsigned track = (comment[28] == 0 && comment[29] != 0) ? comment[29] : 0;
    if (track) tag->version = 0x0101;
    const unsigned genre = data[127];

    // Numbers are at most 255, so three digits and a terminator fit.
    char number[4];
    bool ok = attachText(tag.get(), "TIT2", v1Text(data + 3, 30)) &&
              attachText(tag.get(), "TPE1", v1Text(data + 33, 30)) &&
              attachText(tag.get(), "TALB", v1Text(data + 63, 30)) &&
              attachText(tag.get(), "TDRC", v1Text(data + 93, 4));
    if (ok && track) {
        std::snprintf(number, sizeof number, "%u", track);
        ok = attachText(tag.get(), "TRCK", number);
    }
    // Genre 0xFF means no genre and adds no TCON frame.
    if (ok && genre != 0xFF) {
        std::snprintf(number, sizeof number, "%u", genre);
        ok = attachText(tag.get(), "TCON", number);
    }
    ok = ok && attachComment(tag.get(), v1Text(comment, 30));
    return ok ? tag.release() : nullptr;
}

// ---- ID3v2 extended headers ----------------------------------------------------------

// ID3v2.3: size (excluding itself), then optionally flags, padding size and CRC. Moves
// `frames` past the header and `end` before the padding. False refuses the tag.
bool readV23ExtendedHeader(id3_tag *tag, id3_byte_t const *&frames, id3_byte_t const *&end) {
    // The size counts the bytes after itself; `start`, just past the header, is where frames
    // begin.
    if (end - frames < 4) return false;
    id3_byte_t const *p = frames;
    const id3_length_t ehsize = id3_parse_uint(&p, 4);
    if (ehsize > static_cast<id3_length_t>(end - p)) return false;
    id3_byte_t const *start = p + ehsize;
    // Six bytes are enough for flags and a padding size. A CRC needs four more, 10 in all. The CRC
    // covers the frames without the padding.
    if (ehsize >= 6) {
        const uint32_t flags = id3_parse_uint(&p, 2);
        const id3_length_t padding = id3_parse_uint(&p, 4);
        if (padding > static_cast<id3_length_t>(end - start)) return false;
        end -= padding;
        if (flags & 0x8000) {
            if (ehsize < 10) return false;
            const uint32_t crc = id3_parse_uint(&p, 4);
            if (id3_crc_calculate(start, static_cast<id3_length_t>(end - start)) != crc)
                return false;
            tag->extendedflags |= ID3_TAG_EXTENDEDFLAG_CRCDATAPRESENT;
        }
    }
    frames = start;
    return true;
}

// ID3v2.4: syncsafe size (including itself), flag bytes, one data entry per set flag bit.
bool readV24ExtendedHeader(id3_tag *tag, id3_byte_t const *&frames, id3_byte_t const *end) {
    // The syncsafe size includes its own four bytes. So 6 is the least it can be: the size, the
    // count byte and one flag byte.
    if (end - frames < 4) return false;
    id3_byte_t const *p = frames;
    const id3_length_t ehsize = id3_parse_syncsafe(&p, 4);
    if (ehsize < 6 || ehsize > static_cast<id3_length_t>(end - frames)) return false;
    id3_byte_t const *ehEnd = frames + ehsize;
    const unsigned nflagbytes = *p++;
    // The flag bytes must lie inside the extended header.
    if (nflagbytes < 1 || nflagbytes > static_cast<unsigned>(ehEnd - p)) return false;
    id3_byte_t const *flagBytes = p;
    p += nflagbytes;

    // Entries of the first flag byte, by bit (7 down to 0); checked for every flag byte.
    id3_byte_t const *entries[8] = {};
    // Each set bit owns an entry of a length byte and that many data bytes, in bit order from 7
    // down. The check `len >= ehEnd - p` keeps `p + 1 + len` within the header: with 3 bytes left,
    // `len` can be at most 2.
    for (unsigned byte = 0; byte < nflagbytes; ++byte) {
        for (int bit = 7; bit >= 0; --bit) {
            if (!(flagBytes[byte] & (1u << bit))) continue;
            if (p >= ehEnd) return false;
            const unsigned len = *p;
            if (len > 127 || len >= static_cast<unsigned>(ehEnd - p)) return false;
            if (byte == 0) entries[bit] = p;
            p += 1 + len;
        }
    }

    // Only the first flag byte is kept as the tag's extended flags.
    tag->extendedflags = flagBytes[0];
    if (id3_byte_t const *crcEntry = entries[5]) {  // CRCDATAPRESENT
        // The CRC entry needs five bytes for its 32-bit syncsafe value. The check covers
        // everything from the end of the extended header to the tag's end.
        if (crcEntry[0] < 5) return false;
        id3_byte_t const *q = crcEntry + 1;
        const uint32_t crc = id3_parse_syncsafe(&q, 5);
        if (id3_crc_calculate(ehEnd, static_cast<id3_length_t>(end - ehEnd)) != crc) return false;
    }
    if (id3_byte_t const *restrictions = entries[4]) {  // TAGRESTRICTIONS
        if (restrictions[0] < 1) return false;
        tag->restrictions = restrictions[1];
    }
    frames = ehEnd;
    return true;
}

// ---- ID3v2 ---------------------------------------------------------------------------

bool readFrames(id3_tag *tag, id3_byte_t const *p, id3_byte_t const *end,
                id3_length_t inflateBudget) {
    // A 0x00 where a frame ID would start marks the padding. `inflateBudget` is a copy, so all
    // frames of this tag share one budget through parseFrame's reference. Any frame that fails
    // refuses the whole tag.
    while (p < end && *p != 0x00) {
        id3_frame *frame =
            id3::parseFrame(&p, static_cast<id3_length_t>(end - p), tag->version, inflateBudget);
        if (!frame) return false;
        if (id3_tag_attachframe(tag, frame) != 0) {
            id3_frame_delete(frame);
            return false;
        }
    }
    return true;
}

id3_tag *v2Parse(id3_byte_t const *data, id3_length_t inflateLimit) {
    const Header h = readHeader(data);
    const unsigned major = h.version >> 8;
    TagPtr tag(id3_tag_new());
    if (!tag) return nullptr;
    tag->version = h.version;
    tag->flags = h.flags;
    // `paddedsize` counts the header and the frame area, padding included.
    tag->paddedsize = h.size + kHeaderSize;

    id3_byte_t const *p = data + kHeaderSize;
    id3_byte_t const *end = p + h.size;
    Owned<id3_byte_t> copy;
    // Tag-wide unsynchronisation is undone here only for ID3v2.2 and v2.3. The copy is at least
    // one byte so that an empty tag still allocates. `end` moves to the length left after
    // de-unsynchronising.
    if ((h.flags & ID3_TAG_FLAG_UNSYNCHRONISATION) && major < 4) {
        copy.reset(static_cast<id3_byte_t *>(id3::allocate(h.size ? h.size : 1)));
        if (!copy) return nullptr;
        if (h.size) std::memcpy(copy.get(), p, h.size);
        p = copy.get();
        end = p + id3_util_deunsynchronise(copy.get(), h.size);
    }

    if (h.flags & ID3_TAG_FLAG_EXTENDEDHEADER) {
        if (major == 2) return nullptr;  // the bit means compression in ID3v2.2
        const bool ok = major == 3 ? readV23ExtendedHeader(tag.get(), p, end)
                                   : readV24ExtendedHeader(tag.get(), p, end);
        if (!ok) return nullptr;
    }
    if (!readFrames(tag.get(), p, end, inflateLimit)) return nullptr;
    // The year/date/time merge applies only to tags read from before ID3v2.4.
    if (major < 4 && id3_compat_fixup(tag.get()) != 0) return nullptr;
    return tag.release();
}

// ---- Year/date/time merge ------------------------------------------------------------

enum DatePart { kYear, kDate, kTime, kOther };

// The "Y" forms are the IDs that ID3v2.2 frames take once they are read.
DatePart datePart(char const *id) {
    const std::string_view s(id, 4);
    if (s == "TYER" || s == "YTYE") return kYear;
    if (s == "TDAT" || s == "YTDA") return kDate;
    if (s == "TIME" || s == "YTIM") return kTime;
    return kOther;
}

// Puts one obsolete frame's text into the YYYY-MM-DDTHH:MM timestamp. A text in an unknown
// encoding or shorter than 4 characters is skipped; false only when memory runs out.
bool mergeDatePart(id3_frame const *frame, id3_ucs4_t (&stamp)[17]) {
    // An obsolete frame holds the old ID in field 0 and the old body in field 1. The first body
    // byte is the text encoding and the rest is the text.
    const DatePart part = datePart(frame->fields[0].immediate.value);
    id3_length_t length = frame->fields[1].binary.length;
    if (part == kOther || length == 0) return true;
    id3_byte_t const *p = frame->fields[1].binary.data;
    const int encoding = *p++;
    if (encoding > ID3_FIELD_TEXTENCODING_UTF_8) return true;
    Owned<id3_ucs4_t> text(id3_parse_string(&p, length - 1, encoding, 0));
    if (!text) return false;
    if (id3_ucs4_length(text.get()) < 4) return true;
    id3_ucs4_t const *c = text.get();
    // A date is DDMM and a time HHMM. For example, TYER "2001", TDAT "1503" and TIME "0945" give
    // "2001-03-15T09:45".
    switch (part) {
        case kYear:
            std::copy(c, c + 4, stamp);
            break;
        case kDate:
            stamp[4] = '-', stamp[5] = c[2], stamp[6] = c[3];
            stamp[7] = '-', stamp[8] = c[0], stamp[9] = c[1];
            break;
        case kTime:
            stamp[10] = 'T', stamp[11] = c[0], stamp[12] = c[1];
            stamp[13] = ':', stamp[14] = c[2], stamp[15] = c[3];
            break;
        case kOther:
            break;
    }
    return true;
}

}  // namespace

extern "C" {

// Every ZOBS frame with at least two fields contributes its part to one shared stamp. Without a
// year (stamp[0] zero) no TDRC is added. The obsolete frames stay in the tag.
int id3_compat_fixup(struct id3_tag *tag) {
    id3_ucs4_t stamp[17] = {};
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        id3_frame const *frame = tag->frames[i];
        if (std::memcmp(frame->id, "ZOBS", 4) == 0 && frame->nfields >= 2 &&
            !mergeDatePart(frame, stamp))
            return -1;
    }
    if (stamp[0] == 0) return 0;
    // The stamp is cut at the first part that was not filled. Year and time without a date give
    // just "2001", because stamp[4] is zero. stamp[16] is always zero.
    for (int i = 0; i < 16; ++i)
        if (stamp[i] == 0) {
            std::fill(stamp + i, stamp + 17, 0);  // cut at the first empty position
            break;
        }
    FramePtr frame(id3_frame_new("TDRC"));
    if (!frame) return -1;
    id3_ucs4_t const *texts[] = {stamp};
    if (id3_field_settextencoding(&frame->fields[0], ID3_FIELD_TEXTENCODING_ISO_8859_1) != 0 ||
        id3_field_setstrings(&frame->fields[1], 1, texts) != 0 ||
        id3_tag_attachframe(tag, frame.get()) != 0)
        return -1;
    frame.release();
    return 0;
}

// The sizes include the 10-byte header, and the footer too when its flag is set. Zero means no tag
// was found.
int32_t id3_tag_query(id3_byte_t const *data, id3_length_t length) {
    if (!data) return 0;
    switch (tagType(data, length)) {
        case kId3v1:
            return static_cast<int32_t>(kV1Size);
        case kId3v2: {
            const Header h = readHeader(data);
            const id3_length_t footer = (h.flags & ID3_TAG_FLAG_FOOTERPRESENT) ? kHeaderSize : 0;
            return static_cast<int32_t>(kHeaderSize + h.size + footer);
        }
        case kId3v2Footer:
            // From a footer, the result is negative: the distance back to the header start, which
            // is the frame area plus the 10-byte header.
            return -static_cast<int32_t>(readHeader(data).size + kHeaderSize);
        case kNone:
            break;
    }
    return 0;
}

struct id3_tag *id3_tag_parse(id3_byte_t const *data, id3_length_t length) {
    return id3_tag_parse_bounded(data, length, ID3_TAG_INFLATE_LIMIT_DEFAULT);
}

// A tag is parsed only from its start ("TAG" or "ID3"), and only when the whole tag lies within
// `length`. `inflateLimit` caps the total inflated bytes of all compressed frames of one tag.
struct id3_tag *id3_tag_parse_bounded(id3_byte_t const *data, id3_length_t length,
                                      id3_length_t inflateLimit) {
    if (!data) return nullptr;
    switch (tagType(data, length)) {
        case kId3v1:
            return length >= kV1Size ? v1Parse(data) : nullptr;
        case kId3v2: {
            const Header h = readHeader(data);
            const unsigned major = h.version >> 8;
            if (major < 2 || major > 4) return nullptr;
            // An ID3v2.4 footer adds another 10 bytes that must be present, even though parsing
            // does not read them.
            uint64_t needed = uint64_t{h.size} + kHeaderSize;
            if (major == 4 && (h.flags & ID3_TAG_FLAG_FOOTERPRESENT)) needed += kHeaderSize;
            return length >= needed ? v2Parse(data, inflateLimit) : nullptr;
        }
        case kNone:
        case kId3v2Footer:
            break;
    }
    return nullptr;
}

}  // extern "C"
