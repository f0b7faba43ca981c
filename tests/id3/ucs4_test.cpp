// UCS-4 utilities: sizes in each encoding, copies and conversions, decimal numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "encoding_helpers.h"

namespace {

using id3test::ucs4;

// Sizes count the terminator. U+FFFF U+10000 takes 1+2+1 = 4 UTF-16 units and 3+4+1 = 8 UTF-8
// bytes. The value 0x110000 still takes the 4-byte UTF-8 form, 4+1 = 5, while UTF-16 replaces it
// with one unit, 1+1 = 2.
TEST(Ucs4, SizesInEachEncoding) {
    struct Case {
        std::u32string text;
        id3_length_t length, latin1, utf16, utf8;
    } const cases[] = {
        {U"", 0, 1, 1, 1},
        {U"abc", 3, 4, 4, 4},
        {U"\u00E9", 1, 2, 2, 3},
        {U"\u20AC", 1, 2, 2, 4},
        {U"\uFFFF\U00010000", 2, 3, 4, 8},
        {U"\U0010FFFF", 1, 2, 3, 5},
        {std::u32string(1, char32_t{0x110000}), 1, 2, 2, 5},  // UTF-16 replaces it
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(id3_ucs4_length(ucs4(c.text)), c.length);
        EXPECT_EQ(id3_ucs4_size(ucs4(c.text)), c.length + 1);
        EXPECT_EQ(id3_ucs4_latin1size(ucs4(c.text)), c.latin1);
        EXPECT_EQ(id3_ucs4_utf16size(ucs4(c.text)), c.utf16);
        EXPECT_EQ(id3_ucs4_utf8size(ucs4(c.text)), c.utf8);
    }
}

TEST(Ucs4, DuplicatesInEachEncoding) {
    std::u32string const text = U"\u00E9\u20AC\U0001F600";

    // Characters above U+00FF have no Latin-1 form and come back as 0xB7, so the euro sign and the
    // emoji both become that byte.
    id3::Owned<id3_latin1_t> latin1(id3_ucs4_latin1duplicate(ucs4(text)));
    ASSERT_NE(latin1, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(latin1.get()), "\xE9\xB7\xB7");

    id3::Owned<id3_utf16_t> utf16(id3_ucs4_utf16duplicate(ucs4(text)));
    ASSERT_NE(utf16, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(utf16.get())), u"\u00E9\u20AC\U0001F600");

    id3::Owned<id3_utf8_t> utf8(id3_ucs4_utf8duplicate(ucs4(text)));
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(utf8.get()), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");

    id3::Owned<id3_ucs4_t> copy(id3_ucs4_duplicate(ucs4(text)));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(id3test::text(copy.get()), text);

    // Three characters plus the terminator fill all four slots and overwrite every 9; any 9 left
    // over would show that the copy stopped short.
    id3_ucs4_t target[4] = {9, 9, 9, 9};
    id3_ucs4_copy(target, ucs4(text));
    EXPECT_EQ(id3test::text(target), text);
}

TEST(Ucs4, EmptyIsOneTerminator) {
    EXPECT_EQ(id3_ucs4_empty[0], 0u);
    EXPECT_EQ(id3_ucs4_length(id3_ucs4_empty), 0u);
}

TEST(Ucs4, PutNumber) {
    struct Case {
        uint32_t number;
        std::u32string text;
    } const cases[] = {
        {0, U"0"}, {7, U"7"}, {10, U"10"}, {200, U"200"}, {4294967295u, U"4294967295"},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.number);
        // Twelve slots hold the ten digits of 4294967295, its terminator, and one 0xFFFF sentinel
        // that must stay untouched.
        id3_ucs4_t buffer[12];
        std::fill(std::begin(buffer), std::end(buffer), 0xFFFFu);
        id3_ucs4_putnumber(buffer, c.number);
        EXPECT_EQ(id3test::text(buffer), c.text);
        EXPECT_EQ(buffer[c.text.size() + 1], 0xFFFFu);  // writes nothing past the terminator
    }
}

// Digits are read up to the first non-digit, so "12ab" gives 12 and "17 (Rock)" gives 17. Text
// that starts with a letter or a minus sign, or is empty, gives 0.
TEST(Ucs4, GetNumber) {
    struct Case {
        std::u32string text;
        uint32_t number;
    } const cases[] = {
        {U"12ab", 12},      {U"abc", 0}, {U"", 0},
        {U"007", 7},        {U"-5", 0},  {U"4294967295", 4294967295u},
        {U"4294967296", 0},  // unsigned 32-bit arithmetic wraps
        {U"17 (Rock)", 17},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text.begin(), c.text.end())));
        EXPECT_EQ(id3_ucs4_getnumber(ucs4(c.text)), c.number);
    }
}

}  // namespace
