// EL message format: datagram 2 packed and read back.
#include "elmsg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A 10-byte tag packs to 25 bytes, 15 of head and then the tag; parsing those 25 bytes gives back
// the same control value, a prefix judged good, and the same tag bytes.
TEST(ElMsg, PsdDatagramLayout) {
    const std::vector<UINT8> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    std::vector<UINT8> out(64);
    const UINT32 n = elmsg_packPsd(out.data(), out.size(), tag.data(), tag.size());
    ASSERT_EQ(n, 25u);
    const std::vector<UINT8> head(out.begin(), out.begin() + 15);
    // Head bytes 0 to 3 are 0, 0, 10, 2; the ten bytes after them are zero except the last, the
    // marker 0x51.
    EXPECT_EQ(head, (std::vector<UINT8>{0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51}));
    // Prefix bytes 9 and 10 read as a little-endian 16-bit number.
    EXPECT_EQ(out[4 + 9] | out[4 + 10] << 8, 0x5100);

    ELMSG_PSD_VIEW_t view{};
    ASSERT_EQ(elmsg_parse(out.data(), n, &view), 1u);
    EXPECT_EQ(view.header.elCtrl, 2);
    EXPECT_EQ(view.prefixOk, 1);
    EXPECT_EQ(std::vector<UINT8>(view.tag, view.tag + view.tagLen), tag);
}

TEST(ElMsg, LimitsAndShortDatagrams) {
    std::vector<UINT8> out(ELMSG_MAX_DATAGRAM + 16);
    std::vector<UINT8> tag(ELMSG_MAX_DATAGRAM - 15);
    // A tag of ELMSG_MAX_DATAGRAM - 15 bytes fills the datagram exactly; with one byte more,
    // packing returns 0.
    EXPECT_EQ(elmsg_packPsd(out.data(), out.size(), tag.data(), tag.size()), ELMSG_MAX_DATAGRAM);
    tag.push_back(0);
    EXPECT_EQ(elmsg_packPsd(out.data(), out.size(), tag.data(), tag.size()), 0u);
    // The 15-byte head needs 15 bytes of room even with no tag, so 14 is refused with 0 and 15
    // packs an empty tag.
    EXPECT_EQ(elmsg_packPsd(out.data(), 14, nullptr, 0), 0u);
    EXPECT_EQ(elmsg_packPsd(out.data(), 15, nullptr, 0), 15u);

    ELMSG_PSD_VIEW_t view{};
    const UINT8 start[4] = {0, 0, 10, 1};
    // Fewer than 4 bytes are refused with 2; 4 bytes parse, with prefixOk 0 and no tag.
    EXPECT_EQ(elmsg_parse(start, 3, &view), 2u);
    ASSERT_EQ(elmsg_parse(start, 4, &view), 1u);
    EXPECT_EQ(view.prefixOk, 0);
    EXPECT_EQ(view.tagLen, 0u);
    // Only the last byte differs from a good head, and that alone makes prefixOk 0.
    UINT8 wrongMark[15] = {0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x52};
    ASSERT_EQ(elmsg_parse(wrongMark, 15, &view), 1u);
    EXPECT_EQ(view.prefixOk, 0);
}

}  // namespace
