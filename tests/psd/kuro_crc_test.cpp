// Tests of the CRC engine: published check values and table entries, refused widths, and the
// fast path against the one-lookup-per-byte form and a bit-serial model.
#include "kuro_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "kuro_crc_internal.h"

namespace {

KURO_UINT32 crcOf(std::string_view text) {
    KURO_UINT32 crc = 0x12345678;
    EXPECT_EQ(kuro_crc_calc(reinterpret_cast<const KURO_UINT8 *>(text.data()),
                            static_cast<KURO_SINT32>(text.size()), &crc),
              1u);
    return crc;
}

// Bit-at-a-time model of the register: the CRC lies left-aligned in 32 bits for both widths.
KURO_UINT32 bitSerial(unsigned width, const std::vector<KURO_UINT8> &data) {
    const KURO_UINT32 poly = width == 32 ? 0x04C11DD7u : 0x31u << 24;
    KURO_UINT32 r = width == 32 ? 0xFFFFFFFFu : 0xFF000000u;
    for (KURO_UINT8 byte : data) {
        r ^= static_cast<KURO_UINT32>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ poly : r << 1;
    }
    return r;
}

TEST(KuroCrc, VersionText) {
    EXPECT_STREQ(kuro_crc_getVersion(), "crc v1.0 Jan 30 2007");
}

TEST(KuroCrc, CheckValuesAndEmptyInput) {
    struct Case {
        KURO_UINT32 width;
        std::string_view input;
        KURO_UINT32 expected;
    };
    const Case cases[] = {
        {32, "123456789", 0xD63FA26Bu},
        {32, "", 0xFFFFFFFFu},
        {8, "123456789", 0xF7000000u},
        {8, "", 0xFF000000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " input '" << c.input << "'");
        ASSERT_EQ(kuro_crc_init(c.width), 1u);
        EXPECT_EQ(crcOf(c.input), c.expected);
    }
}

TEST(KuroCrc, TableEntries) {
    ASSERT_EQ(kuro_crc_init(32), 1u);
    const KURO_UINT32 *t = kuro_crci_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 0x00000000u);
    EXPECT_EQ(t[1], 0x04C11DD7u);
    EXPECT_EQ(t[2], 0x09823BAEu);
    EXPECT_EQ(t[3], 0x0D432679u);
    EXPECT_EQ(t[255], 0xB1F76034u);

    ASSERT_EQ(kuro_crc_init(8), 1u);
    t = kuro_crci_table();
    EXPECT_EQ(t[0], 0x00000000u);
    EXPECT_EQ(t[1], 0x31000000u);
    EXPECT_EQ(t[2], 0x62000000u);
    EXPECT_EQ(t[3], 0x53000000u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i] & 0x00FFFFFFu, 0u) << "entry " << i;
}

TEST(KuroCrc, RefusedWidthKeepsThePreviousOne) {
    for (KURO_UINT32 previous : {8u, 32u}) {
        SCOPED_TRACE(testing::Message() << "previous width " << previous);
        ASSERT_EQ(kuro_crc_init(previous), 1u);
        const KURO_UINT32 before = crcOf("123456789");
        for (KURO_UINT32 bad : {0u, 1u, 16u, 31u, 33u, 64u, 0xFFFFFFFFu}) {
            EXPECT_EQ(kuro_crc_init(bad), 2u) << "width " << bad;
        }
        EXPECT_EQ(crcOf("123456789"), before);
        EXPECT_EQ(kuro_crci_table()[1], previous == 32 ? 0x04C11DD7u : 0x31000000u);
    }
}

TEST(KuroCrc, NoStateCarriedAcrossCallsOrInits) {
    ASSERT_EQ(kuro_crc_init(32), 1u);
    const KURO_UINT32 first = crcOf("PSD body");
    EXPECT_EQ(crcOf("PSD body"), first);
    ASSERT_EQ(kuro_crc_init(32), 1u);
    EXPECT_EQ(crcOf("PSD body"), first);
}

// The sliced fast path must give the one-lookup-per-byte result for every length and start
// alignment, including the tails shorter than one slice.
TEST(KuroCrc, FastPathMatchesBytewiseAndBitSerial) {
    std::mt19937 rng(20070130);
    std::vector<KURO_UINT8> pool(1 << 20);
    for (auto &b : pool) b = static_cast<KURO_UINT8>(rng());

    for (KURO_UINT32 width : {8u, 32u}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        ASSERT_EQ(kuro_crc_init(width), 1u);
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t len = 0; len <= 70; ++len) {
                const KURO_UINT8 *p = pool.data() + offset;
                KURO_UINT32 fast = 0;
                kuro_crc_calc(p, static_cast<KURO_SINT32>(len), &fast);
                ASSERT_EQ(fast, kuro_crci_calcBytewise(p, len)) << offset << "+" << len;
                ASSERT_EQ(fast, bitSerial(width, {p, p + len})) << offset << "+" << len;
            }
        }
        KURO_UINT32 fast = 0;
        kuro_crc_calc(pool.data(), static_cast<KURO_SINT32>(pool.size()), &fast);
        EXPECT_EQ(fast, kuro_crci_calcBytewise(pool.data(), pool.size()));
    }
}

// The pure width-32 form gives kuro_crc_calc's result whatever width is selected, and leaves
// the selection alone.
TEST(KuroCrc, PureCrc32IgnoresAndKeepsTheSelectedWidth) {
    const std::string_view check = "123456789";
    const auto *p = reinterpret_cast<const KURO_UINT8 *>(check.data());
    ASSERT_EQ(kuro_crc_init(8), 1u);
    EXPECT_EQ(kuro_crci_crc32(p, check.size()), 0xD63FA26Bu);
    EXPECT_EQ(kuro_crci_crc32(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(crcOf(check), 0xF7000000u);
}

// The pure form takes the carry-less multiply path from 64 bytes on where the processor has
// it: every length around the block and fold boundaries, every start alignment, and long
// inputs agree with the table path and the bit-serial model.
TEST(KuroCrc, PureCrc32MatchesTheTablePathAndTheModel) {
    std::mt19937 rng(32);
    std::vector<KURO_UINT8> pool((1 << 20) + 64);
    for (auto &b : pool) b = static_cast<KURO_UINT8>(rng());
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t len = 0; len <= 300; ++len) {
            const KURO_UINT8 *p = pool.data() + offset;
            const KURO_UINT32 expected = bitSerial(32, {p, p + len});
            ASSERT_EQ(kuro_crci_crc32(p, len), expected) << offset << "+" << len;
            ASSERT_EQ(kuro_crci_crc32Table(p, len), expected) << offset << "+" << len;
        }
    }
    for (std::size_t len : {1000u, 1024u, 4099u, 65536u, 1u << 20}) {
        const KURO_UINT8 *p = pool.data() + 3;
        EXPECT_EQ(kuro_crci_crc32(p, len), kuro_crci_crc32Table(p, len)) << len;
        EXPECT_EQ(kuro_crci_crc32(p, len), bitSerial(32, {p, p + len})) << len;
    }
    // All-ones and all-zero blocks exercise the seed's place in the first block.
    for (KURO_UINT8 fill : {0x00, 0xFF}) {
        const std::vector<KURO_UINT8> same(200, fill);
        EXPECT_EQ(kuro_crci_crc32(same.data(), same.size()), bitSerial(32, same)) << int{fill};
    }
}

}  // namespace
