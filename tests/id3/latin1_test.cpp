// ISO-8859-1 coder: replacement of what it cannot hold, terminators, measuring and reading.
#include <gtest/gtest.h>

#include "encoding_helpers.h"

namespace {

using id3test::Bytes;

// Each case gives text, a terminate flag and the exact bytes. Code points above 0xFF, such as
// U+20AC or U+0100, become 0xB7, and 0xFF itself passes through. A code point beyond 16 bits still
// yields a single 0xB7. A nonzero flag appends one 0x00, even to empty text.
TEST(Latin1, SerialiseReplacesWhatLatin1CannotHold) {
    struct Case {
        std::u32string text;
        int terminate;
        Bytes bytes;
    } const cases[] = {
        {U"\u20AC", 0, {0xB7}},
        {U"\u20AC", 1, {0xB7, 0x00}},
        {U"A\u00FF\u0100", 0, {0x41, 0xFF, 0xB7}},
        {U"\U0001F600", 0, {0xB7}},
        {U"", 1, {0x00}},
        {U"", 0, {}},
    };
    for (auto const &c : cases) {
        // Printing the expected bytes names the case that failed.
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto out = id3test::serialise([&](id3_byte_t **ptr) {
            return id3_latin1_serialize(ptr, id3test::ucs4(c.text), c.terminate);
        });
        EXPECT_EQ(out, c.bytes);
    }
}

// A NUL ends the text and is counted as consumed, so "ab\0c" reads "ab" and consumes 3. Without a
// NUL every byte is read. Bytes 0x80 to 0xFF map to the code point of the same value, and empty
// input consumes nothing.
TEST(Latin1, DeserialiseStopsAtAndConsumesTheTerminator) {
    struct Case {
        Bytes bytes;
        std::u32string text;
        std::size_t consumed;
    } const cases[] = {
        {{'a', 'b', 0x00, 'c'}, U"ab", 3},
        {{'a', 'b', 'c'}, U"abc", 3},
        {{0x00, 'a'}, U"", 1},
        {{0xE9, 0xFF}, U"\u00E9\u00FF", 2},
        {{}, U"", 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto read = id3test::deserialise(c.bytes, id3_latin1_deserialize);
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.consumed, c.consumed);
    }
}

// The length 2 is the limit even with no NUL inside it: the read yields "ab" and the position
// moves exactly two bytes.
TEST(Latin1, DeserialiseReadsNoFurtherThanTheLength) {
    Bytes const bytes = {'a', 'b', 'c', 0x00};
    id3_byte_t const *pos = bytes.data();
    id3::Owned<id3_ucs4_t> text(id3_latin1_deserialize(&pos, 2));
    EXPECT_EQ(id3test::text(text.get()), U"ab");
    EXPECT_EQ(pos, bytes.data() + 2);
}

TEST(Latin1, StringsCharactersAndUnits) {
    // "h\xE9llo" is five units plus a terminator, so length gives 5 and size, which counts the
    // terminator, gives 6.
    id3_latin1_t const hello[] = "h\xE9llo";
    EXPECT_EQ(id3_latin1_length(hello), 5u);
    EXPECT_EQ(id3_latin1_size(hello), 6u);

    id3::Owned<id3_latin1_t> copy(id3_latin1_duplicate(hello));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), hello);
    EXPECT_STREQ(reinterpret_cast<char *>(copy.get()), reinterpret_cast<char const *>(hello));

    id3_ucs4_t decoded[6];
    id3_latin1_decode(hello, decoded);
    EXPECT_EQ(id3test::text(decoded), U"h\u00E9llo");

    // 0x263A cannot be held and becomes 0xB7; 0xFF is kept and the terminator is written, filling
    // all four units.
    id3_latin1_t encoded[4];
    id3_ucs4_t const wide[] = {'x', 0x263A, 0xFF, 0};
    id3_latin1_encode(encoded, wide);
    EXPECT_EQ(Bytes(encoded, encoded + 4), (Bytes{'x', 0xB7, 0xFF, 0x00}));

    id3_ucs4_t one = 0;
    // Single-unit decode and encode each report one unit used.
    EXPECT_EQ(id3_latin1_decodechar(hello + 1, &one), 1u);
    EXPECT_EQ(one, 0xE9u);
    id3_latin1_t unit = 0;
    EXPECT_EQ(id3_latin1_encodechar(&unit, 0x20AC), 1u);
    EXPECT_EQ(unit, 0xB7);

    Bytes buffer(2);
    id3_byte_t *out = buffer.data();
    // With a null position the call only measures and returns 1; with one it writes and advances
    // one byte.
    EXPECT_EQ(id3_latin1_put(nullptr, 'q'), 1u);
    EXPECT_EQ(id3_latin1_put(&out, 'q'), 1u);
    EXPECT_EQ(out, buffer.data() + 1);
    id3_byte_t const *in = buffer.data();
    EXPECT_EQ(id3_latin1_get(&in), 'q');
    EXPECT_EQ(in, buffer.data() + 1);
}

// Every byte value, at every length around the sixteen-byte steps of the reader, reads as its
// own code point and stops at a NUL.
TEST(Latin1Deserialize, EveryLengthAndByteValue) {
    // Each byte is 1 + (i*37 + length) % 255, so values run from 1 to 255 and no NUL stops the
    // read early; for length 3, byte 0 is 1 + 3 = 4.
    for (id3_length_t length = 0; length <= 70; ++length) {
        Bytes in(length);
        for (id3_length_t i = 0; i < length; ++i)
            in[i] = static_cast<id3_byte_t>(1 + (i * 37 + length) % 255);
        id3_byte_t const *p = in.data();
        id3_ucs4_t *text = id3_latin1_deserialize(&p, length);
        ASSERT_NE(text, nullptr);
        for (id3_length_t i = 0; i < length; ++i) ASSERT_EQ(text[i], in[i]) << length << "@" << i;
        // Past the last character the result holds a 0 terminator.
        EXPECT_EQ(text[length], 0u);
        EXPECT_EQ(p, in.data() + length);
        std::free(text);
    }
}

}  // namespace
