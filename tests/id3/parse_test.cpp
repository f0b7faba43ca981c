// Parsing: ID3v1/v1.1, ID3v2.2-2.4 tags and frames, the compatibility mapping, the
// year/date/time merge, extended headers and refused input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "id3_bytes.h"
#include "id3_internal.h"

using namespace id3test;

namespace {

// Builds 128 bytes. "TAG" and the title come first, with title, artist and album filled with
// spaces to 3 + 30 + 30 + 30 = 93 bytes. Then the year makes 97, the comment zero-filled to 30
// makes 127, and the genre byte makes 128.
Bytes v1Tag(std::string_view title, Bytes comment, int genre) {
    Bytes out = text("TAG") + text(title);
    out.resize(3 + 30 + 30 + 30, ' ');
    out = out + text("1999");
    comment.resize(30, 0);
    return out + comment + bytes({genre});
}

// Takes exactly the four ID characters.
std::string id(const id3_frame *frame) {
    return std::string(frame->id, 4);
}

// 127 bytes are one short and refused; the full tag reads as version 0x0100 with the ID3v1 option
// set and compression not.
TEST(Id3v1Parse, NeedsAll128Bytes) {
    Bytes tag = v1Tag("Song   ", text("note"), 17);
    EXPECT_EQ(id3_tag_parse(tag.data(), 127), nullptr);
    Tag parsed = parse(tag);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->version, 0x0100u);
    EXPECT_EQ(parsed->restrictions, 0x38);
    EXPECT_EQ(parsed->options & (ID3_TAG_OPTION_ID3V1 | ID3_TAG_OPTION_COMPRESSION),
              ID3_TAG_OPTION_ID3V1);
    // Empty artist and album give no frames; title, year, genre and comment do, in this order.
    ASSERT_EQ(parsed->nframes, 4u);
    // The trailing spaces of "Song   " are stripped.
    EXPECT_EQ(id(parsed->frames[0]), "TIT2");
    EXPECT_EQ(texts(parsed->frames[0]), std::vector<std::string>{"Song"});
    EXPECT_EQ(texts(parsed->frames[1]), std::vector<std::string>{"1999"});
    EXPECT_EQ(id(parsed->frames[2]), "TCON");
    // Genre byte 17 becomes the text "17".
    EXPECT_EQ(texts(parsed->frames[2]), std::vector<std::string>{"17"});
    const id3_frame *comm = parsed->frames[3];
    EXPECT_EQ(id(comm), "COMM");
    // The comment frame gets language "XXX", an empty description and the comment bytes up to
    // their first NUL.
    EXPECT_STREQ(comm->fields[1].immediate.value, "XXX");
    EXPECT_EQ(utf8(id3_field_getstring(&comm->fields[2])), "");
    EXPECT_EQ(utf8(id3_field_getfullstring(&comm->fields[3])), "note");
}

// Comment byte 28 is 0 and byte 29 is 0xC8, so the tag reads as ID3v1.1 (version 0x0101) with
// track 200. Genre 255 gives no TCON frame.
TEST(Id3v1Parse, TrackAndGenreRules) {
    Bytes comment = text("c");
    comment.resize(30, 0);
    comment[29] = 0xC8;
    Tag withTrack = parse(v1Tag("t", comment, 255));
    ASSERT_NE(withTrack, nullptr);
    EXPECT_EQ(withTrack->version, 0x0101u);
    const id3_frame *trck = id3_tag_findframe(withTrack.get(), "TRCK", 0);
    ASSERT_NE(trck, nullptr);
    EXPECT_EQ(texts(trck), std::vector<std::string>{"200"});
    EXPECT_EQ(id3_tag_findframe(withTrack.get(), "TCON", 0), nullptr);
    // Re-rendered as ID3v1, the same 128 bytes come back (apart from the space padding).
    const Bytes again = render(withTrack.get());
    // The render puts the 0 separator at 125, track 200 at 126 and genre 0xFF at 127, as in the
    // input.
    ASSERT_EQ(again.size(), 128u);
    EXPECT_EQ(again[125], 0);
    EXPECT_EQ(again[126], 0xC8);
    EXPECT_EQ(again[127], 0xFF);
}

// TDAT "2512" is day 25 of month 12 and TIME "1830" is 18:30. With TYER 2004 they merge into one
// TDRC text "2004-12-25T18:30", appended after the three originals.
TEST(V2Parse, YearDateTimeMergeIntoTdrc) {
    const Bytes area = v23Frame("TYER", bytes({0}) + text("2004")) +
                       v23Frame("TDAT", bytes({0}) + text("2512")) +
                       v23Frame("TIME", bytes({0}) + text("1830"));
    Tag tag = parse(tagBytes(3, 0, area));
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(tag->nframes, 4u);
    for (int i = 0; i < 3; ++i) {
        // Each source frame stays in place renamed ZOBS with flags 0x6000, and its first field
        // keeps the original ID, as frame 1 shows for TDAT.
        EXPECT_EQ(id(tag->frames[i]), "ZOBS");
        EXPECT_EQ(tag->frames[i]->flags, 0x6000);
    }
    EXPECT_EQ(id3_field_getframeid(&tag->frames[1]->fields[0]), std::string("TDAT"));
    EXPECT_EQ(texts(tag->frames[3]), std::vector<std::string>{"2004-12-25T18:30"});
    // Only TDRC renders; the obsolete frames are kept out.
    tag->paddedsize = 0;
    // With padding off, the size is the 10-byte header plus a 10-byte frame header plus a 17-byte
    // body: one encoding byte and the 16 characters.
    EXPECT_EQ(render(tag.get()).size(), 10u + 10 + 17);
}

// Without a date the time is dropped and only the year remains. A date without a year, a year
// shorter than four digits, or a text in an unknown encoding yields no TDRC. Of two years the
// later is used, even in UTF-16 with a little-endian byte-order mark.
TEST(V2Parse, MergeCases) {
    struct Case {
        const char *name;
        Bytes area;
        const char *tdrc;  // null: no TDRC
    } cases[] = {
        {"year and time, no date",
         v23Frame("TYER", bytes({0}) + text("2004")) + v23Frame("TIME", bytes({0}) + text("1830")),
         "2004"},
        {"date without year", v23Frame("TDAT", bytes({0}) + text("2512")), nullptr},
        {"short year skipped", v23Frame("TYER", bytes({0}) + text("99")), nullptr},
        {"undecodable encoding skipped", v23Frame("TYER", bytes({9}) + text("2004")), nullptr},
        {"later year wins",
         v23Frame("TYER", bytes({0}) + text("2004")) +
             v23Frame("TYER", bytes({1, 0xFF, 0xFE, '1', 0, '9', 0, '9', 0, '9', 0})),
         "1999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tag tag = parse(tagBytes(3, 0, c.area));
        ASSERT_NE(tag, nullptr);
        const id3_frame *tdrc = id3_tag_findframe(tag.get(), "TDRC", 0);
        if (!c.tdrc) {
            EXPECT_EQ(tdrc, nullptr);
        } else {
            ASSERT_NE(tdrc, nullptr);
            EXPECT_EQ(texts(tdrc), std::vector<std::string>{c.tdrc});
        }
    }
}

// In ID3v2.3 the "(17)" reference is split from the text after it, giving the two texts "17" and
// "Rock".
TEST(V2Parse, GenreReferencesAreSplit) {
    Tag tag = parse(tagBytes(3, 0, v23Frame("TCON", bytes({0}) + text("(17)Rock"))));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(texts(tag->frames[0]), (std::vector<std::string>{"17", "Rock"}));
    // ID3v2.4 has no translation: the text stays as it is.
    Tag v24 = parse(tagBytes(4, 0, v24Frame("TCON", bytes({0}) + text("(17)Rock"))));
    ASSERT_NE(v24, nullptr);
    EXPECT_EQ(texts(v24->frames[0]), std::vector<std::string>{"(17)Rock"});
}

TEST(V2Parse, Version22FramesAreMappedAndKeptOutOfRendering) {
    const Bytes area = v22Frame("TT2", bytes({0}) + text("Title")) +
                       v22Frame("XYZ", bytes({1, 2})) + v22Frame("TCO", bytes({0}) + text("(4)")) +
                       v22Frame("TYE", bytes({0}) + text("2001"));
    Tag tag = parse(tagBytes(2, 0, area));
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(tag->nframes, 5u);
    // TT2 maps to TIT2 and, like every frame read from this tag, carries flags 0x6000.
    EXPECT_EQ(id(tag->frames[0]), "TIT2");
    EXPECT_EQ(tag->frames[0]->flags, 0x6000);
    // An ID with no mapping becomes "Y" plus its three characters and takes the experimental frame
    // type.
    EXPECT_EQ(id(tag->frames[1]), "YXYZ");
    EXPECT_STREQ(tag->frames[1]->description, id3_frametype_experimental.description);
    EXPECT_EQ(id(tag->frames[2]), "TCON");
    EXPECT_EQ(texts(tag->frames[2]), std::vector<std::string>{"4"});
    // TYE is kept as an obsolete frame whose first field holds "YTYE", and the merge appends a
    // TDRC holding "2001" after it.
    EXPECT_EQ(id3_field_getframeid(&tag->frames[3]->fields[0]), std::string("YTYE"));
    EXPECT_EQ(texts(tag->frames[4]), std::vector<std::string>{"2001"});  // merged TDRC
    // Every v2.2 frame carries 0x6000; only the merged TDRC renders.
    tag->paddedsize = 0;
    // 10 + 10 + 5: tag header, frame header, and an encoding byte plus "2001".
    EXPECT_EQ(render(tag.get()).size(), 10u + 10 + 5);
}

// Flag 0x0001 is not understood in v2.3, so the frame keeps its bytes undecoded in encoded and its
// flags read as 0. Its text field stays empty and a render reports it left out undecoded.
TEST(V2Parse, UnknownFormatFlagsKeepTheFrameRaw) {
    Tag v23 = parse(tagBytes(3, 0, v23Frame("TIT2", bytes({0}) + text("raw"), 0x0001)));
    ASSERT_NE(v23, nullptr);
    const id3_frame *f = v23->frames[0];
    EXPECT_EQ(f->flags, 0);
    ASSERT_NE(f->encoded, nullptr);
    EXPECT_EQ(Bytes(f->encoded, f->encoded + f->encoded_length), bytes({0}) + text("raw"));
    EXPECT_EQ(id3_field_getnstrings(&f->fields[1]), 0u);
    EXPECT_EQ(id3_frame_renderfate(f), ID3_FRAME_FATE_LEFTOUT_UNDECODED);

    // The body starts with the byte 0x55, not a known encoding; under the v2.4 flags 0x0050 the
    // frame is kept raw with those flags.
    const Bytes frame24 = v24Frame("TIT2", bytes({0x55}) + text("raw"), 0x0050);
    Tag v24 = parse(tagBytes(4, 0, frame24));
    ASSERT_NE(v24, nullptr);
    EXPECT_EQ(v24->frames[0]->flags, 0x0050);
    // Flags the 2.3.0 header cannot announce (0x0080 would read as compression there): the
    // frame is left out of a render rather than written so that readers misread it.
    EXPECT_EQ(renderFrame(v24->frames[0]), Bytes{});
    // Its only frame left out, the whole tag renders to nothing.
    EXPECT_EQ(render(v24.get()), Bytes{});
    EXPECT_EQ(id3_frame_renderfate(v24->frames[0]), ID3_FRAME_FATE_LEFTOUT_UNDECODED);
}

// IPLS in an ID3v2.4 tag is a frame of bytes; under the 2.3.0 header of a render it would be
// read as the list of texts it names there, so the render leaves it out and still parses.
TEST(V2Parse, OldIdOfOtherFieldsIsLeftOutOfARender) {
    // The IPLS body is the raw bytes "ID3 junk", kept as bytes under v2.4.
    Tag v24 = parse(tagBytes(
        4, 0,
        v24Frame("IPLS", text("ID3 junk"), 0) + v24Frame("TIT2", bytes({0}) + text("kept"), 0)));
    ASSERT_NE(v24, nullptr);
    ASSERT_EQ(v24->nframes, 2u);
    EXPECT_EQ(renderFrame(v24->frames[0]), Bytes{});
    EXPECT_EQ(id3_frame_renderfate(v24->frames[0]), ID3_FRAME_FATE_LEFTOUT_OLDID);
    EXPECT_EQ(id3_frame_renderfate(v24->frames[1]), ID3_FRAME_FATE_KEPT);
    // The rendered tag parses again and holds only the TIT2 frame.
    const Bytes whole = render(v24.get());
    Tag again = parse(whole);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->nframes, 1u);
    EXPECT_EQ(texts(again->frames[0]), std::vector<std::string>{"kept"});
}

// The first body byte 0x07 is the group byte that flag 0x0020 announces, read into group_id before
// the text. The high status bits move down one place (0xE000 to 0x7000) and grouping becomes
// 0x0040, giving 0x7040.
TEST(V2Parse, Version23FlagsMoveToTheV24Layout) {
    const Bytes body = bytes({0x07}) + bytes({0}) + text("grouped");
    Tag tag = parse(tagBytes(3, 0, v23Frame("TIT2", body, 0xE020)));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->frames[0]->flags, 0x7040);
    EXPECT_EQ(tag->frames[0]->group_id, 7);
    EXPECT_EQ(texts(tag->frames[0]), std::vector<std::string>{"grouped"});
}

// The first frame is compressed with a stated length (0x0009), the second is unsynchronised
// (0x0002), and the third carries grouping and encryption (0x0044).
TEST(V2Parse, CompressedEncryptedAndUnsynchronisedFrames) {
    const Bytes plain = bytes({3}) + text("zipped text zipped text zipped text");
    Bytes packed(compressBound(plain.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress(packed.data(), &packedSize, plain.data(), plain.size()), Z_OK);
    packed.resize(packedSize);

    // The compressed body is the syncsafe plain length followed by the zlib stream.
    const Bytes area = v24Frame("TIT2", syncsafe(plain.size()) + packed, 0x0009) +
                       v24Frame("TPE1", bytes({0, 0xFF, 0x00, 0xE1}), 0x0002) +
                       v24Frame("TALB", bytes({0x21, 0x80, 0xAA, 0xBB}), 0x0044);
    Tag tag = parse(tagBytes(4, 0, area));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(texts(tag->frames[0]),
              std::vector<std::string>{"zipped text zipped text zipped text"});
    // The stuffed 0x00 after 0xFF is removed, leaving the Latin-1 bytes 0xFF 0xE1, which come back
    // as UTF-8.
    EXPECT_EQ(texts(tag->frames[1]), std::vector<std::string>{"\xC3\xBF\xC3\xA1"});  // FF E1
    const id3_frame *enc = tag->frames[2];
    EXPECT_EQ(enc->group_id, 0x21);
    EXPECT_EQ(enc->encryption_method, 0x80);
    // The encrypted body is not decoded: the group byte 0x21 comes first, then the method 0x80,
    // and only 0xAA 0xBB remain as encoded data.
    EXPECT_EQ(Bytes(enc->encoded, enc->encoded + enc->encoded_length), bytes({0xAA, 0xBB}));
    // The encrypted frame goes out in the ID3v2.3 layout (encryption 0x40, grouping 0x20),
    // with the method and group bytes in that order, and reads back the same.
    const Bytes written = text("TALB") + bytes({0, 0, 0, 4, 0, 0x60, 0x80, 0x21, 0xAA, 0xBB});
    EXPECT_EQ(renderFrame(enc), written);
    // Parsed under a v2.3 header, the written frame yields the same group and method and renders
    // to identical bytes.
    Tag again = parse(tagBytes(3, 0, written));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->frames[0]->group_id, 0x21);
    EXPECT_EQ(again->frames[0]->encryption_method, 0x80);
    EXPECT_EQ(renderFrame(again->frames[0]), written);

    // A stated decompressed length that zlib does not produce refuses the tag.
    const Bytes wrongLength = v24Frame("TIT2", syncsafe(plain.size() + 1) + packed, 0x0009);
    EXPECT_EQ(parse(tagBytes(4, 0, wrongLength)), nullptr);
}

// ---- bounded inflation ----

Bytes deflate(const Bytes &plain) {
    Bytes packed(compressBound(plain.size()));
    uLongf packedSize = packed.size();
    // Level 9 packs long runs of zeros into few bytes, which lets a small tag state a huge body.
    EXPECT_EQ(compress2(packed.data(), &packedSize, plain.data(), plain.size(), 9), Z_OK);
    packed.resize(packedSize);
    return packed;
}

// An ID3v2.4 PRIV frame whose body, `plainSize` zero bytes behind an owner, is compressed and
// states `statedSize` as its decompressed length.
Bytes compressedPriv(uint32_t plainSize, uint32_t statedSize) {
    // The owner "owner" and its NUL come first, then zeros up to plainSize bytes in all.
    Bytes plain = text("owner") + bytes({0});
    plain.resize(plainSize, 0);
    return v24Frame("PRIV", syncsafe(statedSize) + deflate(plain), 0x0009);
}

// Records the largest block the codec asks for while it lives.
class LargestAllocation {
  public:
    // The constructor saves the global allocator and installs the counting hooks; the destructor
    // puts the saved one back. Copies are deleted so the restore happens once. largest_ is static
    // because the hooks are plain functions with no object, and each construction resets it.
    LargestAllocation() : saved_(id3::gAllocator) {
        largest_ = 0;
        id3::gAllocator = {allocate, resize};
    }
    ~LargestAllocation() { id3::gAllocator = saved_; }
    LargestAllocation(LargestAllocation const &) = delete;
    LargestAllocation &operator=(LargestAllocation const &) = delete;
    static std::size_t largest() { return largest_; }

  private:
    // Both hooks record the size asked for before passing the request to the C allocator.
    static void *allocate(std::size_t size) {
        largest_ = std::max(largest_, size);
        return std::malloc(size);
    }
    static void *resize(void *block, std::size_t size) {
        largest_ = std::max(largest_, size);
        return std::realloc(block, size);
    }
    id3::Allocator saved_;
    static inline std::size_t largest_ = 0;
};

Tag parseBounded(const Bytes &b, id3_length_t limit) {
    return Tag(id3_tag_parse_bounded(b.data(), static_cast<id3_length_t>(b.size()), limit));
}

// Two frames each stating 600 bytes need a limit of at least 1200 together, so 1199 refuses the
// tag.
TEST(BoundedInflation, TheLimitCountsEveryCompressedFrameOfTheTag) {
    const Bytes tag = tagBytes(4, 0, compressedPriv(600, 600) + compressedPriv(600, 600));
    EXPECT_NE(parseBounded(tag, 1200), nullptr);
    EXPECT_EQ(parseBounded(tag, 1199), nullptr);
    EXPECT_NE(parse(tag), nullptr) << "the default limit is generous";
    const Bytes plainOnly = tagBytes(4, 0, v24Frame("TIT2", bytes({0}) + text("Song")));
    EXPECT_NE(parseBounded(plainOnly, 0), nullptr) << "frames that are not compressed are free";
}

TEST(BoundedInflation, ABombIsRefusedBeforeItIsInflated) {
    // 8 MiB of zeros in about 8 KiB: within the default limit, far beyond a small one.
    const Bytes bomb = tagBytes(
        4, 0, v24Frame("TIT2", bytes({0}) + text("Song")) + compressedPriv(8u << 20, 8u << 20));
    ASSERT_LT(bomb.size(), 16u * 1024);
    {
        // The watch covers only the bounded parse, whose largest request must stay far below the 8
        // MiB stated body.
        LargestAllocation watch;
        EXPECT_EQ(parseBounded(bomb, 32 * 1024), nullptr);
        EXPECT_LT(watch.largest(), 64u * 1024) << "nothing was taken for the inflated body";
    }
    EXPECT_NE(parse(bomb), nullptr) << "the default limit takes it";
}

// The stream inflates to 8 MiB but states 100. Both the bounded and the default parse refuse it,
// and no request reaches 64 KiB.
TEST(BoundedInflation, InflationStopsAtTheStatedSize) {
    // A frame that states 100 bytes but inflates to 8 MiB is refused after 100 bytes.
    const Bytes liar = tagBytes(4, 0, compressedPriv(8u << 20, 100));
    LargestAllocation watch;
    EXPECT_EQ(parseBounded(liar, 32 * 1024), nullptr);
    EXPECT_EQ(parse(liar), nullptr);
    EXPECT_LT(watch.largest(), 64u * 1024);
}

// The loop stuffs the frame: a 0 follows each 0xFF that ends the data or comes before a 0 or a
// byte of 0xE0 or more. So FF E0 becomes FF 00 E0 and FF 00 becomes FF 00 00.
TEST(V2Parse, TagLevelUnsynchronisationForVersion23) {
    const Bytes frame = v23Frame("PRIV", text("o") + bytes({0, 0xFF, 0xE0, 0xFF, 0x00}));
    Bytes stuffed;
    for (size_t i = 0; i < frame.size(); ++i) {
        stuffed.push_back(frame[i]);
        if (frame[i] == 0xFF &&
            (i + 1 == frame.size() || frame[i + 1] == 0 || frame[i + 1] >= 0xE0))
            stuffed.push_back(0);
    }
    // Under the tag's unsynchronisation flag the stuffing is undone before the frame is read,
    // giving back the original binary data.
    Tag tag = parse(tagBytes(3, ID3_TAG_FLAG_UNSYNCHRONISATION, stuffed));
    ASSERT_NE(tag, nullptr);
    id3_length_t length = 0;
    id3_byte_t const *data = id3_field_getbinarydata(&tag->frames[0]->fields[1], &length);
    EXPECT_EQ(Bytes(data, data + length), bytes({0xFF, 0xE0, 0xFF, 0x00}));
}

// Twenty zero bytes are all padding: no frames, paddedsize 30 (10 header + 20), and a tag without
// frames renders to 0 bytes.
TEST(V2Parse, PaddingAndEmptyFrameArea) {
    Tag empty = parse(tagBytes(3, 0, Bytes(20, 0)));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nframes, 0u);
    EXPECT_EQ(empty->paddedsize, 30u);
    EXPECT_EQ(id3_tag_render(empty.get(), nullptr), 0u);

    Tag padded = parse(tagBytes(4, 0, v24Frame("TIT2", bytes({0}) + text("x")) + Bytes(50, 0)));
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->nframes, 1u);
    // The render fills exactly the size read from the parsed tag.
    EXPECT_EQ(render(padded.get()).size(), padded->paddedsize);
}

// Size 10, flag 0x80 announcing a CRC, the padding length, then the CRC, all big-endian.
Bytes v23ExtendedHeader(uint32_t crc, uint32_t padding) {
    return bigEndian(10, 4) + bytes({0x80, 0}) + bigEndian(padding, 4) + bigEndian(crc, 4);
}

TEST(V2Parse, Version23ExtendedHeaderCrc) {
    const Bytes area = v23Frame("TALB", bytes({0}) + text("Album"));
    // In v2.3 the CRC covers the frames only, not the six padding bytes after them.
    const uint32_t crc = id3_crc_calculate(area.data(), area.size());
    Tag good = parse(tagBytes(3, 0x40, v23ExtendedHeader(crc, 6) + area + Bytes(6, 0)));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->extendedflags, ID3_TAG_EXTENDEDFLAG_CRCDATAPRESENT);
    EXPECT_EQ(good->nframes, 1u);
    // A CRC one bit off refuses the tag.
    EXPECT_EQ(parse(tagBytes(3, 0x40, v23ExtendedHeader(crc ^ 1, 6) + area + Bytes(6, 0))),
              nullptr);
    // Padding larger than what follows the extended header is refused.
    EXPECT_EQ(parse(tagBytes(3, 0x40, v23ExtendedHeader(crc, 99) + area)), nullptr);
}

// The extended header body is one flag byte 0x70, an empty entry, a five-byte CRC entry and a
// one-byte restrictions entry 0x9C. Its stated size counts its own four size bytes, and here the
// CRC covers the padding too.
TEST(V2Parse, Version24ExtendedHeader) {
    const Bytes area = v24Frame("TIT2", bytes({0}) + text("x")) + Bytes(4, 0);
    const uint32_t crc = id3_crc_calculate(area.data(), area.size());
    // The 32-bit CRC is stored as its top four bits in one byte, followed by the low 28 bits
    // syncsafe.
    const Bytes crc5 = bytes({int(crc >> 28)}) + syncsafe(crc & 0x0FFFFFFF);
    const Bytes body = bytes({1, 0x70, 0, 5}) + crc5 + bytes({1, 0x9C});
    Tag tag = parse(tagBytes(4, 0x40, syncsafe(4 + body.size()) + body + area));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->extendedflags, 0x70);
    EXPECT_EQ(tag->restrictions, 0x9C);
    EXPECT_EQ(tag->nframes, 1u);

    struct Case {
        const char *name;
        Bytes eh;
    } bad[] = {
        {"crc mismatch", syncsafe(4 + body.size()) + bytes({1, 0x70, 0, 5}) +
                             bytes({0, 0, 0, 0, 1}) + bytes({1, 0x9C})},
        {"size below 6", syncsafe(5) + bytes({1})},
        {"no flag bytes", syncsafe(6) + bytes({0, 0})},
        {"entry length over 127", syncsafe(7) + bytes({1, 0x40, 0x80})},
        {"entry past the header", syncsafe(7) + bytes({1, 0x10, 0x01})},
        {"restrictions entry empty", syncsafe(7) + bytes({1, 0x10, 0x00})},
    };
    // Each malformed extended header alone refuses the tag.
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(tagBytes(4, 0x40, c.eh + area)), nullptr);
    }
}

// Each case is refused as a whole. The causes: a frame size past the end, a lower-case ID,
// compression without a length indicator, v2.2 with flag 0x40, major versions 5 and 1, encoding 4,
// a cut v2.2 frame header, and an encryption flag with no method byte.
TEST(V2Parse, RefusedTags) {
    const Bytes good = v23Frame("TIT2", bytes({0}) + text("x"));
    struct Case {
        const char *name;
        Bytes tag;
    } cases[] = {
        {"frame runs past the tag",
         tagBytes(3, 0, text("TIT2") + bigEndian(50, 4) + bytes({0, 0, 0}))},
        {"lower-case frame ID", tagBytes(3, 0, v23Frame("TiT2", bytes({0}) + text("x")))},
        {"compression without data length",
         tagBytes(4, 0, v24Frame("TIT2", bytes({0, 1}), 0x0008))},
        {"version 2.2 with bit 0x40", tagBytes(2, 0x40, v22Frame("TT2", bytes({0}) + text("x")))},
        {"major version 5", tagBytes(5, 0, good)},
        {"major version 1", tagBytes(1, 0, good)},
        {"text in encoding 4", tagBytes(3, 0, v23Frame("TIT2", bytes({4}) + text("x")))},
        {"v2.2 frame too short", tagBytes(2, 0, bytes({'T', 'T', '2', 0}))},
        {"missing encryption method", tagBytes(3, 0, v23Frame("TIT2", {}, 0x0040))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.tag), nullptr);
    }
    // A tag needs all the bytes its header counts; with a footer in v2.4, 10 more.
    Bytes whole = tagBytes(3, 0, good);
    // One byte short of what the header counts is refused.
    EXPECT_EQ(id3_tag_parse(whole.data(), whole.size() - 1), nullptr);
    Bytes footered = tagBytes(4, 0x10, v24Frame("TIT2", bytes({0}) + text("x")));
    // Flag 0x10 announces a footer, so the tag without one is 10 bytes short.
    EXPECT_EQ(parse(footered), nullptr);
    // The footer is "3DI" followed by header bytes 3 to 9.
    footered = footered + text("3DI") + Bytes(footered.begin() + 3, footered.begin() + 10);
    EXPECT_NE(parse(footered), nullptr);
}

// The header counts 300 body bytes, so header and body measure 310.
TEST(TagQuery, Lengths) {
    const Bytes v2 = tagBytes(3, 0, Bytes(300, 0));
    EXPECT_EQ(id3_tag_query(v2.data(), v2.size()), 310);
    Bytes footer = v2;
    footer[5] = ID3_TAG_FLAG_FOOTERPRESENT;
    // The footer flag adds its 10 bytes.
    EXPECT_EQ(id3_tag_query(footer.data(), footer.size()), 320);
    footer[0] = '3', footer[1] = 'D', footer[2] = 'I';
    // Read from a footer the length is negative, -310, the bytes that lie before it.
    EXPECT_EQ(id3_tag_query(footer.data(), 10), -310);
    EXPECT_EQ(id3_tag_query(text("TAG").data(), 3), 128);
    // Fewer than 10 bytes, a size byte with its high bit set, or version byte 0xFF all give 0.
    EXPECT_EQ(id3_tag_query(v2.data(), 9), 0);
    Bytes badSize = v2;
    badSize[7] = 0x80;
    EXPECT_EQ(id3_tag_query(badSize.data(), badSize.size()), 0);
    badSize = v2;
    badSize[3] = 0xFF;
    EXPECT_EQ(id3_tag_query(badSize.data(), badSize.size()), 0);
}

// Every prefix of a tag that exercises many paths must be refused or parsed without reading
// past the given length (the sanitizer tree turns any stray read into a failure).
TEST(V2Parse, EveryTruncationIsHandled) {
    const Bytes area =
        v23Frame("TIT2", bytes({1, 0xFF, 0xFE, 'a', 0, 0, 0})) +
        v23Frame("COMM", bytes({0}) + text("eng") + text("d") + bytes({0}) + text("c")) +
        v23Frame("TYER", bytes({0}) + text("2004")) +
        v23Frame("APIC", bytes({0}) + text("image/png") + bytes({0, 3, 0, 1, 2}));
    const Bytes whole = tagBytes(3, 0, area);
    // shrink_to_fit keeps the buffer exactly n bytes, so the sanitizer catches any read past it;
    // every shorter prefix must be refused.
    for (size_t n = 0; n < whole.size(); ++n) {
        Bytes prefix(whole.begin(), whole.begin() + n);
        prefix.shrink_to_fit();
        Tag tag(id3_tag_parse(prefix.data(), n));
        EXPECT_EQ(tag, nullptr) << n;
        // The same header over fewer frame bytes: frames that run out are refused.
        Bytes shortened = tagBytes(3, 0, Bytes(area.begin(), area.begin() + (n % area.size())));
        // n % area.size() cuts the frame area at each length under a fresh header. The result
        // either parses or is refused, and whatever parses must also render.
        Tag partial = parse(shortened);
        if (partial) render(partial.get());
    }
    EXPECT_NE(parse(whole), nullptr);
}

// consumed counts bytes taken on success. An encoding byte is one, an int24 three of four, a
// Latin-1 text up to and including its NUL, a list everything, a date eight of nine, binary data
// all. In encoding 2 a trailing odd byte is left unread. Short input or an unknown encoding gives
// -1.
TEST(FieldParse, EachTypeAndItsFailures) {
    struct Case {
        const char *name;
        enum id3_field_type type;
        int encoding;
        Bytes in;
        int result;
        size_t consumed;
    } cases[] = {
        {"encoding byte", ID3_FIELD_TYPE_TEXTENCODING, 0, bytes({7}), 0, 1},
        {"encoding needs a byte", ID3_FIELD_TYPE_TEXTENCODING, 0, {}, -1, 0},
        {"int24", ID3_FIELD_TYPE_INT24, 0, bytes({1, 2, 3, 4}), 0, 3},
        {"int16 short", ID3_FIELD_TYPE_INT16, 0, bytes({1}), -1, 0},
        {"latin1 up to NUL", ID3_FIELD_TYPE_LATIN1, 0, text("ab") + bytes({0, 'c'}), 0, 3},
        {"latin1 list", ID3_FIELD_TYPE_LATIN1LIST, 0, text("a") + bytes({0}) + text("b"), 0, 3},
        {"string in encoding 4", ID3_FIELD_TYPE_STRING, 4, text("a"), -1, 0},
        {"string list in encoding 9", ID3_FIELD_TYPE_STRINGLIST, 9, text("a"), -1, 0},
        {"utf-16 list ignores an odd byte", ID3_FIELD_TYPE_STRINGLIST, 2, bytes({0, 'a', 0}), 0, 2},
        {"language short", ID3_FIELD_TYPE_LANGUAGE, 0, text("en"), -1, 0},
        {"date", ID3_FIELD_TYPE_DATE, 0, text("20301231x"), 0, 8},
        {"binary takes all", ID3_FIELD_TYPE_BINARYDATA, 0, bytes({1, 2, 3}), 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        union id3_field field;
        id3_field_init(&field, c.type);
        int encoding = c.encoding;
        id3_byte_t const *p = c.in.data();
        EXPECT_EQ(id3_field_parse(&field, &p, c.in.size(), &encoding), c.result);
        // The position is checked only when the parse succeeds.
        if (c.result == 0) {
            EXPECT_EQ(static_cast<size_t>(p - c.in.data()), c.consumed);
        }
        id3_field_finish(&field);
    }
}

// The UTF-16 input has a little-endian mark, "a" and a line feed, then a NUL separator and a
// big-endian second text "b". In a list the line feed becomes a space, while a full string keeps
// it.
TEST(FieldParse, TextsAndLineFeeds) {
    union id3_field field;
    id3_field_init(&field, ID3_FIELD_TYPE_STRINGLIST);
    int encoding = 1;
    const Bytes in = bytes({0xFF, 0xFE, 'a', 0, '\n', 0, 0, 0, 0xFE, 0xFF, 0, 'b'});
    id3_byte_t const *p = in.data();
    ASSERT_EQ(id3_field_parse(&field, &p, in.size(), &encoding), 0);
    ASSERT_EQ(id3_field_getnstrings(&field), 2u);
    EXPECT_EQ(utf8(id3_field_getstrings(&field, 0)), "a ");
    EXPECT_EQ(utf8(id3_field_getstrings(&field, 1)), "b");
    id3_field_finish(&field);

    id3_field_init(&field, ID3_FIELD_TYPE_STRINGFULL);
    const Bytes full = text("x\ny");
    p = full.data();
    encoding = 0;
    ASSERT_EQ(id3_field_parse(&field, &p, full.size(), &encoding), 0);
    EXPECT_EQ(utf8(id3_field_getfullstring(&field)), "x\ny");
    id3_field_finish(&field);
}

// FF FE read as a two-byte signed number is -2. Five syncsafe bytes 0F 7F 7F 7F 7F fill all 32
// bits, giving 0xFFFFFFFF. 00 00 02 22 is 2*128 + 0x22 = 290.
TEST(ParsePrimitives, NumbersCrcAndInflate) {
    const Bytes in = bytes({0xFF, 0xFE, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F, 0x00, 0x00, 0x02, 0x22});
    id3_byte_t const *p = in.data();
    EXPECT_EQ(id3_parse_int(&p, 2), -2);
    EXPECT_EQ(id3_parse_syncsafe(&p, 5), 0xFFFFFFFFu);
    EXPECT_EQ(id3_parse_syncsafe(&p, 4), 290u);
    EXPECT_EQ(p, in.data() + in.size());

    const Bytes check = text("123456789");
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(id3_crc_calculate(check.data(), check.size()), 0xCBF43926u);

    const Bytes plain = text("hello hello hello");
    Bytes packed(compressBound(plain.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress(packed.data(), &packedSize, plain.data(), plain.size()), Z_OK);
    id3_byte_t *out = id3_util_decompress(packed.data(), packedSize, plain.size());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out, plain.data(), plain.size()), 0);
    std::free(out);
    // Decompression succeeds only when the output is exactly the stated length: one byte less, one
    // more, or a huge size returns null.
    EXPECT_EQ(id3_util_decompress(packed.data(), packedSize, plain.size() - 1), nullptr);
    EXPECT_EQ(id3_util_decompress(packed.data(), packedSize, plain.size() + 1), nullptr);
    EXPECT_EQ(id3_util_decompress(packed.data(), packedSize, 0xFFFFFFF0u), nullptr);
}

}  // namespace

namespace {

// The PSD library hands fields empty values; a null position with no bytes is one of them.
TEST(FieldParse, NoBytesAtANullPosition) {
    // For each of these types an empty input at a null position parses as success and leaves the
    // position null.
    const enum id3_field_type types[] = {ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_LATIN1LIST,
                                         ID3_FIELD_TYPE_STRING, ID3_FIELD_TYPE_STRINGLIST,
                                         ID3_FIELD_TYPE_BINARYDATA};
    for (enum id3_field_type type : types) {
        SCOPED_TRACE(type);
        union id3_field field;
        id3_field_init(&field, type);
        int encoding = 0;
        id3_byte_t const *p = nullptr;
        EXPECT_EQ(id3_field_parse(&field, &p, 0, &encoding), 0);
        EXPECT_EQ(p, nullptr);
        id3_field_finish(&field);
    }
}

}  // namespace
