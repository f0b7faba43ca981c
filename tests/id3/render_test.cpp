// Rendering: the byte-exact tag, frame and field forms, padding, options, ID3v1, and the
// primitives; every render is measured first and must write exactly what it measured.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "id3_bytes.h"

using namespace id3test;

namespace {

// Drops the 10-byte frame header, leaving the encoding byte and the text.
Bytes hiFrameBody(int encoding) {
    Tag tag = tagWith({textFrame("TIT2", encoding, {ucs4("Hi")})});
    Bytes frame = renderFrame(tag->frames[0]);
    return Bytes(frame.begin() + 10, frame.end());
}

// Header "ID3" 3.0 with no flags and size 13, which is frame header 10 + body 3; the body is
// encoding 0 then "Hi", 23 bytes in all.
TEST(TagRender, HiTagIsTwentyThreeBytes) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4("Hi")})});
    EXPECT_EQ(render(tag.get()),
              bytes({0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x54, 0x49,
                     0x54, 0x32, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x48, 0x69}));
}

// Encoding 1 writes the big-endian mark FE FF before the units, and encoding 2 writes big-endian
// units with no mark. Encodings 0 and 3 write one byte per ASCII character.
TEST(FrameRender, TextInEachEncoding) {
    struct Case {
        int encoding;
        Bytes body;
    } cases[] = {
        {0, bytes({0x00, 0x48, 0x69})},
        {1, bytes({0x01, 0xFE, 0xFF, 0x00, 0x48, 0x00, 0x69})},
        {2, bytes({0x02, 0x00, 0x48, 0x00, 0x69})},
        {3, bytes({0x03, 0x48, 0x69})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        EXPECT_EQ(hiFrameBody(c.encoding), c.body);
    }
}

// Latin-1 "A","B" is 0 A 0 B: one NUL between texts and none after the last, size 4. In UTF-16 the
// size is 11: the encoding byte, two marked texts of four bytes each, and a two-byte separator.
TEST(FrameRender, ListsAreSeparatedNotTerminated) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4("A"), ucs4("B")}),
                       textFrame("TPE1", 1, {ucs4("A"), ucs4("B")})});
    EXPECT_EQ(renderFrame(tag->frames[0]),
              text("TIT2") + bytes({0, 0, 0, 4, 0, 0, 0x00, 0x41, 0x00, 0x42}));
    // Each UTF-16 text carries its own byte-order mark.
    EXPECT_EQ(renderFrame(tag->frames[1]),
              text("TPE1") + bytes({0, 0, 0, 11, 0, 0, 0x01, 0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00,
                                    0xFE, 0xFF, 0x00, 0x42}));
}

// An empty last text of several is terminated, so that it reads back: without the NUL the
// separator before it would end the list.
TEST(FrameRender, EmptyLastTextOfAListReadsBack) {
    Tag tag =
        tagWith({textFrame("TIT2", 0, {ucs4("A"), ucs4("")}), textFrame("TPE1", 0, {ucs4("")})});
    // The empty last text adds a NUL after the separator, giving size 4; a single empty text
    // writes only its encoding byte.
    EXPECT_EQ(renderFrame(tag->frames[0]), text("TIT2") + bytes({0, 0, 0, 4, 0, 0, 0, 'A', 0, 0}));
    EXPECT_EQ(renderFrame(tag->frames[1]), text("TPE1") + bytes({0, 0, 0, 1, 0, 0, 0}));
    const Bytes whole = render(tag.get());
    Tag again(id3_tag_parse(whole.data(), static_cast<id3_length_t>(whole.size())));
    ASSERT_NE(again, nullptr);
    // The reparsed frame keeps both texts, and rendering it again gives the same bytes.
    EXPECT_EQ(id3_field_getnstrings(&again->frames[0]->fields[1]), 2u);
    EXPECT_EQ(render(again.get()), whole);
}

TEST(FrameRender, CommentAndCommercialLayouts) {
    id3_frame *comm = id3_frame_new("COMM");
    id3_field_setlanguage(&comm->fields[1], "eng");
    id3_field_setstring(&comm->fields[2], ucs4("d").data());
    id3_field_setfullstring(&comm->fields[3], ucs4("c\nx").data());
    // COMR sums to 20 bytes. The encoding byte, "$1" and its NUL, and an eight-byte date make 12.
    // "u" and its NUL, the received-as byte, and "s" and its NUL make 5. The empty description and
    // MIME type take one NUL each, and the logo one byte.
    id3_frame *comr = id3_frame_new("COMR");
    id3_field_setlatin1(&comr->fields[1], reinterpret_cast<id3_latin1_t const *>("$1"));
    id3_field_setlatin1(&comr->fields[3], reinterpret_cast<id3_latin1_t const *>("u"));
    id3_field_setstring(&comr->fields[5], ucs4("s").data());
    id3_field_setbinarydata(&comr->fields[8], bytes({0xAB}).data(), 1);
    Tag tag = tagWith({comm, comr});

    // Size 9: encoding 1, "eng" 3, "d" and its NUL 2, and "c\nx" 3; the full string keeps its line
    // feed.
    EXPECT_EQ(renderFrame(comm), text("COMM") + bytes({0, 0, 0, 9, 0, 0}) + bytes({0}) +
                                     text("eng") + text("d") + bytes({0}) + text("c\nx"));
    // encoding, price, date (eight 0 characters), URL, received-as, seller, description,
    // MIME type, logo
    EXPECT_EQ(renderFrame(comr), text("COMR") + bytes({0, 0, 0, 20, 0, 0}) + bytes({0}) +
                                     text("$1") + bytes({0}) + Bytes(8, 0) + text("u") +
                                     bytes({0, 0}) + text("s") + bytes({0, 0, 0, 0xAB}));
}

// An empty list still writes its encoding byte, making the frame 11 bytes; a tag with no frames
// renders 0 bytes.
TEST(TagRender, EmptyListStillRendersButNoFramesGiveNothing) {
    Tag withEmpty = tagWith({textFrame("TIT2", 0, {})});
    EXPECT_EQ(render(withEmpty.get()), text("ID3") + bytes({3, 0, 0, 0, 0, 0, 11}) + text("TIT2") +
                                           bytes({0, 0, 0, 1, 0, 0, 0}));
    Tag none(id3_tag_new());
    EXPECT_EQ(id3_tag_render(none.get(), nullptr), 0u);
}

TEST(TagRender, PreservationFlagsLeaveFramesOut) {
    id3_frame *kept = textFrame("TIT2", 0, {ucs4("x")});
    id3_frame *tagAlter = textFrame("TPE1", 0, {ucs4("y")});
    tagAlter->flags = ID3_FRAME_FLAG_TAGALTERPRESERVATION;
    id3_frame *fileAlter = textFrame("TLEN", 0, {ucs4("5")});  // default flags 0x2000
    Tag tag = tagWith({kept, tagAlter, fileAlter});
    // A frame flagged for tag-alter preservation measures 0.
    EXPECT_EQ(id3_frame_render(tagAlter, nullptr, 0), 0u);
    // Under the 2.3.0 header the file-alter flag is 0x4000.
    EXPECT_EQ(renderFrame(fileAlter), text("TLEN") + bytes({0, 0, 0, 2, 0x40, 0, 0, '5'}));
    // With the FILEALTERED option the file-alter frame measures 0 too.
    EXPECT_EQ(id3_frame_render(fileAlter, nullptr, ID3_TAG_OPTION_FILEALTERED), 0u);
    // Left out as asked is not a loss the render has to report.
    for (const id3_frame *f : {kept, tagAlter, fileAlter})
        EXPECT_EQ(id3_frame_renderfate(f), ID3_FRAME_FATE_KEPT) << f->id;
    EXPECT_EQ(id3_frame_renderfate(nullptr), ID3_FRAME_FATE_KEPT);

    // With kept gone, frames[1] is the TLEN frame. Given the tag-alter flag, every remaining frame
    // is left out and the tag renders nothing.
    id3_tag_detachframe(tag.get(), kept);
    id3_frame_delete(kept);
    tag->frames[1]->flags = ID3_FRAME_FLAG_TAGALTERPRESERVATION;
    EXPECT_EQ(id3_tag_render(tag.get(), nullptr), 0u);
}

// The body is 200 bytes, an encoding byte plus 199 'a'. Plain that is 0xC8; syncsafe it is 1*128 +
// 72, which is 0x01 0x48.
TEST(FrameRender, SizeFieldPlainOrSyncsafe) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4(std::string(199, 'a'))})});
    const Bytes plainFrame = renderFrame(tag->frames[0]);
    EXPECT_EQ(Bytes(plainFrame.begin() + 4, plainFrame.begin() + 8), bytes({0, 0, 0, 0xC8}));
    id3_enable_syncsafe_frame();
    const Bytes syncsafeFrame = renderFrame(tag->frames[0]);
    // Switched off at once, since the setting is global and would change later renders.
    id3_disable_syncsafe_frame();
    EXPECT_EQ(Bytes(syncsafeFrame.begin() + 4, syncsafeFrame.begin() + 8),
              bytes({0, 0, 0x01, 0x48}));
}

// 10 header + 10 frame header + 20 body end at 40; paddedsize 100 gives header size 90 and 60 zero
// bytes.
TEST(TagRender, PaddingUpToPaddedSize) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4(std::string(19, 'a'))})});  // ends at 40
    tag->paddedsize = 100;
    const Bytes out = render(tag.get());
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 10), bytes({0, 0, 0, 90}));
    EXPECT_EQ(Bytes(out.begin() + 40, out.end()), Bytes(60, 0));

    tag->paddedsize = 300;
    const Bytes big = render(tag.get());
    ASSERT_EQ(big.size(), 300u);
    // 290 syncsafe is 0x02 0x22, where plain big-endian would be 0x01 0x22, so the tag size is
    // syncsafe.
    EXPECT_EQ(Bytes(big.begin() + 6, big.begin() + 10), bytes({0, 0, 0x02, 0x22}));
}

// Header flags, extended flags, and the CRC and compression options change nothing: still 23 bytes
// with flag byte 0.
TEST(TagRender, HeaderFlagsStayZeroWhateverTheTagHolds) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4("Hi")})});
    tag->flags = 0xF0;
    tag->extendedflags = 0x70;
    tag->options |= ID3_TAG_OPTION_CRC | ID3_TAG_OPTION_COMPRESSION;
    EXPECT_EQ(render(tag.get()).size(), 23u);
    EXPECT_EQ(render(tag.get())[5], 0);
}

// The body is the empty owner's NUL then 0x01 0xFF. With no padding the final 0xFF is stuffed: 10
// + 10 + 3 + 1 = 24 bytes, tag size 14.
TEST(TagRender, UnsynchronisationOptionStuffsAFinalFF) {
    id3_frame *priv = id3_frame_new("PRIV");
    id3_field_setbinarydata(&priv->fields[1], bytes({0x01, 0xFF}).data(), 2);
    Tag tag = tagWith({priv});
    tag->options |= ID3_TAG_OPTION_UNSYNCHRONISATION;
    const Bytes out = render(tag.get());
    ASSERT_EQ(out.size(), 10u + 10 + 3 + 1);
    EXPECT_EQ(out.back(), 0x00);
    EXPECT_EQ(out[out.size() - 2], 0xFF);
    EXPECT_EQ(out[9], 14);  // the stuffed byte is part of the tag
    // With padding there is nothing to stuff.
    tag->paddedsize = 64;
    EXPECT_EQ(render(tag.get()).size(), 64u);
}

// An appended tag drops its 200-byte padding and ends with a 10-byte footer, 23 + 10 = 33 bytes,
// its header marking the footer.
TEST(TagRender, AppendedTagGetsAnnouncedFooterAndNoPadding) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4("Hi")})});
    tag->paddedsize = 200;
    tag->options |= ID3_TAG_OPTION_APPENDEDTAG;
    const Bytes out = render(tag.get());
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(out[5], ID3_TAG_FLAG_FOOTERPRESENT);
    EXPECT_EQ(Bytes(out.begin() + 23, out.begin() + 26), text("3DI"));
    EXPECT_EQ(Bytes(out.begin() + 26, out.end()), Bytes(out.begin() + 3, out.begin() + 10));
    // Measured from the header the tag spans 33 bytes; from the footer it measures -23, the bytes
    // before the footer.
    EXPECT_EQ(id3_tag_query(out.data(), 33), 33);
    EXPECT_EQ(id3_tag_query(out.data() + 23, 10), -23);
}

// longText asks for compression with a length indicator and compresses well; shortText asks for
// compression that gains nothing.
TEST(FrameRender, CompressedWhenShorterElsePlainWithoutTheFlag) {
    id3_frame *longText = textFrame("TIT2", 0, {ucs4(std::string(300, 'z'))});
    longText->flags = ID3_FRAME_FLAG_COMPRESSION | ID3_FRAME_FLAG_DATALENGTHINDICATOR;
    id3_frame *shortText = textFrame("TPE1", 0, {ucs4("ab")});
    shortText->flags = ID3_FRAME_FLAG_COMPRESSION;
    Tag tag = tagWith({longText, shortText});

    // The ID3v2.3 form: flag 0x0080, the decompressed size, then the zlib stream.
    const Bytes packed = renderFrame(longText);
    ASSERT_GT(packed.size(), 14u);
    EXPECT_LT(packed.size(), 100u);
    // Flag bytes 0x00 0x80 come first, then the plain size 301 (0x12D: encoding byte + 300 'z'),
    // then the zlib stream from byte 14.
    EXPECT_EQ(packed[8], 0);
    EXPECT_EQ(packed[9], 0x80);
    EXPECT_EQ(Bytes(packed.begin() + 10, packed.begin() + 14), bytes({0, 0, 0x01, 0x2D}));
    Bytes plain(301);
    uLongf plainSize = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plainSize, packed.data() + 14, packed.size() - 14), Z_OK);
    EXPECT_EQ(plainSize, 301u);
    EXPECT_EQ(plain[0], 0);
    EXPECT_EQ(plain[300], 'z');

    // And the whole tag reads back with the text whole and the frame still compressed.
    const Bytes whole = render(tag.get());
    Tag again(id3_tag_parse(whole.data(), static_cast<id3_length_t>(whole.size())));
    ASSERT_NE(again, nullptr);
    const id3_frame *title = id3_tag_findframe(again.get(), "TIT2", 0);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(id3_ucs4_length(id3_field_getstrings(&title->fields[1], 0)), 300u);
    EXPECT_EQ(title->flags & ID3_FRAME_FLAG_COMPRESSION, ID3_FRAME_FLAG_COMPRESSION);
    // Reparsed, the frame keeps the compression flag and renders to the same bytes.
    EXPECT_EQ(renderFrame(title), packed);

    // Compressing "ab" would not be shorter, so it is written plain with the flag cleared, and its
    // fate reports the compression dropped.
    EXPECT_EQ(renderFrame(shortText), text("TPE1") + bytes({0, 0, 0, 3, 0, 0, 0}) + text("ab"));
    EXPECT_EQ(id3_frame_renderfate(longText), ID3_FRAME_FATE_KEPT);
    EXPECT_EQ(id3_frame_renderfate(shortText), ID3_FRAME_FATE_UNCOMPRESSED);
}

// Title "x" is padded with spaces to 30, and artist, album, year and 28 comment bytes are spaces.
// Then come a 0, track 5 and genre 0xFF for no TCON: 3+30+30+30+4+28+3 = 128.
TEST(Id3v1Render, TitleAndTrackExample) {
    Tag tag = tagWith({textFrame("TIT2", 0, {ucs4("x")}), textFrame("TRCK", 0, {ucs4("5")})});
    tag->options |= ID3_TAG_OPTION_ID3V1;
    const Bytes expected = text("TAG") + text("x") + Bytes(29, ' ') + Bytes(30, ' ') +
                           Bytes(30, ' ') + Bytes(4, ' ') + Bytes(28, ' ') + bytes({0, 5, 0xFF});
    EXPECT_EQ(render(tag.get()), expected);
}

// U+20AC becomes 0xB7 in the artist at offset 33. The year takes the first four characters of TDRC
// at 93, and the comment's line feed becomes a space at 97.
TEST(Id3v1Render, FieldsGenreAndReplacement) {
    id3_frame *comm = id3_frame_new("COMM");
    id3_field_setfullstring(&comm->fields[3], ucs4("line\nfeed").data());
    Tag tag =
        tagWith({textFrame("TPE1", 0, {ucs4({'a', 0x20AC, 'b'})}),
                 textFrame("TDRC", 0, {ucs4("2004-12-25")}), textFrame("TCON", 0, {ucs4("273")}),
                 textFrame("TRCK", 0, {ucs4("256")}), comm});
    tag->options |= ID3_TAG_OPTION_ID3V1;
    const Bytes out = render(tag.get());
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(Bytes(out.begin() + 33, out.begin() + 36), bytes({'a', 0xB7, 'b'}));
    EXPECT_EQ(Bytes(out.begin() + 93, out.begin() + 97), text("2004"));
    EXPECT_EQ(Bytes(out.begin() + 97, out.begin() + 106), text("line feed"));
    EXPECT_EQ(out[125], ' ');  // track 256 has no low byte: no ID3v1.1 track
    // Genre 273 keeps only its low byte, 17.
    EXPECT_EQ(out[127], 273 & 0xFF);
}

// A tag with no frames writes no ID3v1 block, whether measured or written.
TEST(Id3v1Render, EmptyTagWritesNothingWhenMeasuredOrWritten) {
    Tag tag(id3_tag_new());
    tag->options |= ID3_TAG_OPTION_ID3V1;
    EXPECT_EQ(id3_tag_render(tag.get(), nullptr), 0u);
    id3_byte_t buffer[128];
    EXPECT_EQ(id3_tag_render(tag.get(), buffer), 0u);
    // A TCON whose list is empty counts as genre 0, which is not empty.
    id3_tag_attachframe(tag.get(), textFrame("TCON", 0, {}));
    EXPECT_EQ(render(tag.get()).at(127), 0);
}

// A three-byte int keeps the low bytes 34 56 78. Syncsafe 0xFFFFFFFF in five bytes is 0F 7F 7F 7F
// 7F, and 290 in four is 00 00 02 22.
TEST(RenderPrimitives, NumbersAndTexts) {
    Bytes out(16);
    id3_byte_t *p = out.data();
    EXPECT_EQ(id3_render_int(&p, 0x12345678, 3), 3u);
    EXPECT_EQ(id3_render_syncsafe(&p, 0xFFFFFFFF, 5), 5u);
    EXPECT_EQ(id3_render_syncsafe(&p, 290, 4), 4u);
    EXPECT_EQ(Bytes(out.data(), p),
              bytes({0x34, 0x56, 0x78, 0x0F, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0x02, 0x22}));

    // Unknown encoding 7 measures 0.
    EXPECT_EQ(id3_render_string(nullptr, ucs4("x").data(), 7, 1), 0u);
    EXPECT_EQ(id3_render_string(nullptr, nullptr, 1, 1), 4u);  // mark and terminator
    // A null Latin-1 text with a terminator measures just the NUL; null binary data measures 0
    // whatever the length.
    EXPECT_EQ(id3_render_latin1(nullptr, nullptr, 1), 1u);
    EXPECT_EQ(id3_render_binary(nullptr, nullptr, 5), 0u);

    Bytes padded(5);
    p = padded.data();
    // The line feed becomes a space, 0x100 becomes 0xB7, and spaces pad the output to five bytes.
    EXPECT_EQ(id3_render_paddedstring(&p, ucs4({'a', '\n', 0x100}).data(), 5), 5u);
    EXPECT_EQ(padded, bytes({'a', ' ', 0xB7, ' ', ' '}));
}

// ISO-8859-1 texts of every length around the sixteen-unit steps of the writer, with code
// points at and past each boundary (a byte, the replacement, the largest values), written
// with and without a terminator, against the one-unit-at-a-time rule.
TEST(RenderPrimitives, Latin1TextsOfEveryLengthAndValue) {
    // The values sit on both sides of 0x7F/0x80 and 0xFF/0x100, up to 0xFFFFFFFF. The expected
    // byte is the value itself up to 0xFF and 0xB7 above.
    const id3_ucs4_t values[] = {'a',    0x7F,     0x80,       0xFF,       0x100,     0x1FF,
                                 0xFFFD, 0x10FFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (std::size_t length = 0; length <= 70; ++length) {
        std::vector<id3_ucs4_t> text(length + 1, 0);
        Bytes expected;
        for (std::size_t i = 0; i < length; ++i) {
            text[i] = values[(i * 7 + length) % std::size(values)];
            expected.push_back(static_cast<id3_byte_t>(text[i] <= 0xFF ? text[i] : 0xB7));
        }
        for (int terminate : {0, 1}) {
            SCOPED_TRACE(testing::Message() << length << " units, terminate " << terminate);
            // The 0xEE fill shows any byte written past the text.
            Bytes out(length + 2, 0xEE);
            id3_byte_t *p = out.data();
            // The measuring pass must give the count that the writing pass returns.
            const id3_length_t measured = id3_render_string(
                nullptr, text.data(), ID3_FIELD_TEXTENCODING_ISO_8859_1, terminate);
            ASSERT_EQ(
                id3_render_string(&p, text.data(), ID3_FIELD_TEXTENCODING_ISO_8859_1, terminate),
                measured);
            Bytes want = expected;
            if (terminate) want.push_back(0);
            EXPECT_EQ(Bytes(out.data(), p), want);
            EXPECT_EQ(out[want.size()], 0xEE) << "nothing written past the text";
        }
    }
}

// A 0x00 is inserted after each 0xFF followed by 0x00 or a byte of 0xE0 or more. A 0xFF before
// 0xDF, or at the end, stays as is. Three 0xFF become FF 00 FF 00 FF.
TEST(Unsynchronise, InsertsAfterFFBeforeZeroOrHighBytes) {
    struct Case {
        Bytes in, out;
    } cases[] = {
        {bytes({0xFF, 0x00}), bytes({0xFF, 0x00, 0x00})},
        {bytes({0xFF, 0xE0, 0x41}), bytes({0xFF, 0x00, 0xE0, 0x41})},
        {bytes({0xFF, 0xDF}), bytes({0xFF, 0xDF})},
        {bytes({0x41, 0xFF}), bytes({0x41, 0xFF})},
        {bytes({0xFF, 0xFF, 0xFF}), bytes({0xFF, 0x00, 0xFF, 0x00, 0xFF})},
    };
    for (const Case &c : cases) {
        Bytes buffer = c.in;
        // Doubling the buffer leaves room for the worst case, one insert per byte.
        buffer.resize(c.in.size() * 2);
        SCOPED_TRACE(::testing::PrintToString(c.in));
        const id3_length_t n = id3_util_unsynchronise(buffer.data(), c.in.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), c.out);
        // Deunsynchronising in place restores the input and returns its length.
        EXPECT_EQ(id3_util_deunsynchronise(buffer.data(), n), c.in.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.in.size()), c.in);
    }
}

}  // namespace
