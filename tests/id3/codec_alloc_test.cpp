// Parsing and rendering under memory exhaustion: with one allocation made to fail at each point
// in turn, a tag either parses whole or is refused, nothing taken for a refused tag leaks (the
// sanitizer tree checks for leaks), and a render never writes more than it measured.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "failing_allocation.h"
#include "id3_bytes.h"

using namespace id3test;

namespace {

// Fails each allocation of one parse in turn until a parse needs no more.
void expectAllOrNothing(const Bytes &tag, uint32_t frames) {
    for (int failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        Tag parsed;
        bool failed = false;
        {
            FailingAllocation failing(failAt);
            parsed = parse(tag);
            failed = failing.failed();
        }
        if (!failed) {
            ASSERT_NE(parsed, nullptr);
            EXPECT_EQ(parsed->nframes, frames);
            return;
        }
        EXPECT_EQ(parsed, nullptr);
        ASSERT_LT(failAt, 1000);
    }
}

TEST(ParseAllocationFailure, Version23WithMergeAndUnsynchronisation) {
    const Bytes area = v23Frame("TYER", bytes({0}) + text("2004")) +
                       v23Frame("TDAT", bytes({1, 0xFF, 0xFE, '2', 0, '5', 0, '1', 0, '2', 0})) +
                       v23Frame("TCON", bytes({0}) + text("(17)Rock")) +
                       v23Frame("COMM", bytes({0}) + text("eng") + bytes({0}) + text("c")) +
                       v23Frame("TALB", bytes({0}) + text("x"), 0x0001);
    expectAllOrNothing(tagBytes(3, ID3_TAG_FLAG_UNSYNCHRONISATION, area), 6);
}

TEST(ParseAllocationFailure, Version24CompressedAndEncrypted) {
    const Bytes plain = bytes({0}) + text("packed packed packed");
    Bytes packed(compressBound(plain.size()));
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress(packed.data(), &packedSize, plain.data(), plain.size()), Z_OK);
    packed.resize(packedSize);
    const Bytes area = v24Frame("TIT2", syncsafe(plain.size()) + packed, 0x0009) +
                       v24Frame("TPE1", bytes({0, 'a', 0xFF, 0x00, 'b'}), 0x0002) +
                       v24Frame("TALB", bytes({1, 2, 3}), 0x0004) +
                       v24Frame("LINK", text("TIT2") + text("u") + bytes({0}) + text("a") +
                                            bytes({0}) + text("b"));
    expectAllOrNothing(tagBytes(4, 0, area), 4);
}

TEST(ParseAllocationFailure, Id3v1) {
    Bytes v1 = text("TAG") + text("title");
    v1.resize(125, ' ');
    v1 = v1 + bytes({0, 3, 17});
    expectAllOrNothing(v1, 3);  // title, track and genre; blank fields give no frames
}

// A frame that asks for compression is compressed once to measure and again to write. When
// memory runs out only in the writing pass, the frame must not come out plain (and larger) in a
// buffer sized by the measure.
TEST(RenderAllocationFailure, CompressedFrameNeverOutgrowsItsMeasure) {
    const Ucs4 longText = ucs4(std::string(400, 'a'));
    id3_frame *frame = textFrame("TIT2", ID3_FIELD_TEXTENCODING_ISO_8859_1, {longText});
    ASSERT_NE(frame, nullptr);
    frame->flags = ID3_FRAME_FLAG_COMPRESSION;
    const id3_length_t measured = id3_frame_render(frame, nullptr, 0);
    ASSERT_GT(measured, 0u);
    ASSERT_LT(measured, 400u);  // compression pays here, so the plain body would not fit
    for (int failAt = 0; failAt < 2; ++failAt) {  // the plain and the packed buffer
        SCOPED_TRACE(failAt);
        Bytes out(measured);
        id3_byte_t *p = out.data();
        id3_length_t written = 0;
        {
            FailingAllocation failing(failAt);
            written = id3_frame_render(frame, &p, 0);
            EXPECT_TRUE(failing.failed());
        }
        EXPECT_LE(written, measured);
        EXPECT_EQ(static_cast<id3_length_t>(p - out.data()), written);
    }
    id3_frame_delete(frame);
}

}  // namespace
