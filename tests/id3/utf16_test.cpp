// UTF-16 coder: byte orders and marks, surrogate pairs, lone surrogates, odd lengths.
#include <gtest/gtest.h>

#include "encoding_helpers.h"

namespace {

using id3test::Bytes;

// With ANY the coder writes a big-endian mark FE FF before the text, even for empty text;
// terminate adds a two-byte zero unit. U+1F600 becomes a pair: 0x1F600 - 0x10000 = 0xF600, high
// unit 0xD800 + (0xF600 >> 10) = 0xD83D, low unit 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
TEST(Utf16, SerialiseByByteOrder) {
    struct Case {
        std::u32string text;
        id3_utf16_byteorder order;
        int terminate;
        Bytes bytes;
    } const cases[] = {
        {U"\u20AC", ID3_UTF16_BYTEORDER_ANY, 1, {0xFE, 0xFF, 0x20, 0xAC, 0x00, 0x00}},
        {U"\u20AC", ID3_UTF16_BYTEORDER_BE, 0, {0x20, 0xAC}},
        {U"\u20AC", ID3_UTF16_BYTEORDER_LE, 0, {0xAC, 0x20}},
        {U"\U0001F600", ID3_UTF16_BYTEORDER_BE, 0, {0xD8, 0x3D, 0xDE, 0x00}},
        {U"\U0001F600", ID3_UTF16_BYTEORDER_LE, 1, {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}},
        {U"\U0010FFFF", ID3_UTF16_BYTEORDER_BE, 0, {0xDB, 0xFF, 0xDF, 0xFF}},
        {U"", ID3_UTF16_BYTEORDER_ANY, 0, {0xFE, 0xFF}},
        {U"", ID3_UTF16_BYTEORDER_BE, 1, {0x00, 0x00}},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto out = id3test::serialise([&](id3_byte_t **ptr) {
            return id3_utf16_serialize(ptr, id3test::ucs4(c.text), c.order, c.terminate);
        });
        EXPECT_EQ(out, c.bytes);
    }
}

// A value past U+10FFFF is written as the single unit 0x00B7, while a lone surrogate value passes
// through as its own unit.
TEST(Utf16, SerialiseReplacesBeyondUnicodeAndKeepsSurrogateValues) {
    id3_ucs4_t const beyond[] = {0x110000, 0};
    auto out = id3test::serialise([&](id3_byte_t **ptr) {
        return id3_utf16_serialize(ptr, beyond, ID3_UTF16_BYTEORDER_BE, 0);
    });
    EXPECT_EQ(out, (Bytes{0x00, 0xB7}));

    id3_ucs4_t const surrogate[] = {0xD800, 0};
    out = id3test::serialise([&](id3_byte_t **ptr) {
        return id3_utf16_serialize(ptr, surrogate, ID3_UTF16_BYTEORDER_BE, 0);
    });
    EXPECT_EQ(out, (Bytes{0xD8, 0x00}));
}

// With ANY, FF FE selects little-endian and FE FF big-endian, and either mark is consumed but not
// returned; without a mark the bytes are read big-endian. An explicit order reads FE FF as an
// ordinary U+FEFF character. A single byte, or no bytes at all, makes no unit, so nothing is
// consumed.
TEST(Utf16, DeserialiseDetectsTheByteOrderMark) {
    struct Case {
        Bytes bytes;
        id3_utf16_byteorder order;
        std::u32string text;
        std::size_t consumed;
    } const cases[] = {
        {{0xFF, 0xFE, 0x41, 0x00}, ID3_UTF16_BYTEORDER_ANY, U"A", 4},
        {{0xFE, 0xFF, 0x00, 0x41}, ID3_UTF16_BYTEORDER_ANY, U"A", 4},
        {{0x00, 0x41}, ID3_UTF16_BYTEORDER_ANY, U"A", 2},
        {{0xFE, 0xFF, 0x00, 0x41}, ID3_UTF16_BYTEORDER_BE, U"\uFEFFA", 4},
        {{0x41, 0x00}, ID3_UTF16_BYTEORDER_LE, U"A", 2},
        {{0xFE, 0xFF}, ID3_UTF16_BYTEORDER_ANY, U"", 2},
        {{0xFE}, ID3_UTF16_BYTEORDER_ANY, U"", 0},
        {{}, ID3_UTF16_BYTEORDER_ANY, U"", 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto read = id3test::deserialise(c.bytes, [&](id3_byte_t const **ptr, id3_length_t n) {
            return id3_utf16_deserialize(ptr, n, c.order);
        });
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.consumed, c.consumed);
    }
}

// Only whole two-byte units are read, and reading stops after the first zero unit, which counts as
// consumed: in the third case the mark (2), A (2) and the terminator (2) make 6.
TEST(Utf16, DeserialiseStopsAtTheTerminatorOrTheEvenLength) {
    struct Case {
        Bytes bytes;
        std::u32string text;
        std::size_t consumed;
    } const cases[] = {
        {{0x00, 0x41, 0x00, 0x42, 0x43}, U"AB", 4},       // the odd fifth byte stays
        {{0x00, 0x41, 0x00, 0x00, 0x00, 0x42}, U"A", 4},  // terminator consumed
        {{0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, U"A", 6},
        {{0x00, 0x00, 0x00, 0x41}, U"", 2},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto read = id3test::deserialise(c.bytes, [](id3_byte_t const **ptr, id3_length_t n) {
            return id3_utf16_deserialize(ptr, n, ID3_UTF16_BYTEORDER_ANY);
        });
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.consumed, c.consumed);
    }
}

// Surrogates that do not form a high-then-low pair are dropped, and decoding goes on with the next
// unit; a zero unit inside a pair ends the text, and the waiting high unit is lost.
TEST(Utf16, DecodingPairsSurrogatesAndDropsLoneOnes) {
    struct Case {
        Bytes bytes;  // big-endian units
        std::u32string text;
    } const cases[] = {
        {{0xD8, 0x3D, 0xDE, 0x00}, U"\U0001F600"},
        {{0xDC, 0x00, 0x00, 0x41}, U"A"},                       // low unit without a high one
        {{0xD8, 0x00, 0x00, 0x41}, U"A"},                       // high unit without a low one
        {{0x00, 0x41, 0xD8, 0x00}, U"A"},                       // high unit at the end
        {{0xD8, 0x00, 0xD8, 0x3D, 0xDE, 0x00}, U"\U0001F600"},  // high, then a pair
        {{0xD8, 0x3D, 0x00, 0x00, 0xDE, 0x00}, U""},            // the terminator splits the pair
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto read = id3test::deserialise(c.bytes, [](id3_byte_t const **ptr, id3_length_t n) {
            return id3_utf16_deserialize(ptr, n, ID3_UTF16_BYTEORDER_BE);
        });
        EXPECT_EQ(read.text, c.text);
    }
}

// Serialising with a terminator and reading back in the same order must return the text and use up
// every byte, including any mark and the terminator.
TEST(Utf16, RoundTripThroughEveryByteOrder) {
    std::u32string const text = U"Gr\u00FC\u00DFe \u20AC \U0001F600 \U00010000\U0010FFFF";
    for (auto order : {ID3_UTF16_BYTEORDER_ANY, ID3_UTF16_BYTEORDER_BE, ID3_UTF16_BYTEORDER_LE}) {
        SCOPED_TRACE(order);
        auto bytes = id3test::serialise([&](id3_byte_t **ptr) {
            return id3_utf16_serialize(ptr, id3test::ucs4(text), order, 1);
        });
        auto read = id3test::deserialise(bytes, [&](id3_byte_t const **ptr, id3_length_t n) {
            return id3_utf16_deserialize(ptr, n, order);
        });
        EXPECT_EQ(read.text, text);
        EXPECT_EQ(read.consumed, bytes.size());
    }
}

TEST(Utf16, StringsCharactersAndUnits) {
    id3_utf16_t const units[] = {'a', 0xD83D, 0xDE00, 0xDC00, 'b', 0xD800, 0};
    EXPECT_EQ(id3_utf16_length(units), 3u);  // a, U+1F600, b; the lone units do not count
    // Size counts units, including the terminator and the lone units and both pair halves, so it
    // is seven.
    EXPECT_EQ(id3_utf16_size(units), 7u);

    id3_ucs4_t decoded[7];
    id3_utf16_decode(units, decoded);
    EXPECT_EQ(id3test::text(decoded), U"a\U0001F600b");

    id3_ucs4_t one = 0;
    // decodechar returns how many units it used: 2 for a pair, and 0 for a lone low unit or for a
    // high unit followed by the terminator.
    EXPECT_EQ(id3_utf16_decodechar(units + 1, &one), 2u);
    EXPECT_EQ(one, 0x1F600u);
    EXPECT_EQ(id3_utf16_decodechar(units + 3, &one), 0u);
    EXPECT_EQ(id3_utf16_decodechar(units + 5, &one), 0u);

    id3_utf16_t pair[2];
    EXPECT_EQ(id3_utf16_encodechar(pair, 0x1F600), 2u);
    EXPECT_EQ(pair[0], 0xD83D);
    EXPECT_EQ(pair[1], 0xDE00);
    // encodechar returns the number of units written: a pair for U+1F600, or one 0x00B7 unit for a
    // value past U+10FFFF.
    EXPECT_EQ(id3_utf16_encodechar(pair, 0x110000), 1u);
    EXPECT_EQ(pair[0], 0x00B7);

    std::u32string const wide = U"x\U0001F600";
    id3_utf16_t encoded[4];
    // encode also writes the terminator, so x, the pair and a zero fill all four units.
    id3_utf16_encode(encoded, id3test::ucs4(wide));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(encoded), 4),
              std::u16string(u"x\U0001F600\0", 4));

    for (auto order : {ID3_UTF16_BYTEORDER_ANY, ID3_UTF16_BYTEORDER_BE, ID3_UTF16_BYTEORDER_LE}) {
        SCOPED_TRACE(order);
        Bytes buffer(2);
        id3_byte_t *out = buffer.data();
        // With a null pointer, put still reports two bytes. ANY writes big-endian, since only LE
        // reverses the bytes, and get advances the input pointer by two.
        EXPECT_EQ(id3_utf16_put(nullptr, 0x1234, order), 2u);
        EXPECT_EQ(id3_utf16_put(&out, 0x1234, order), 2u);
        EXPECT_EQ(buffer,
                  order == ID3_UTF16_BYTEORDER_LE ? (Bytes{0x34, 0x12}) : (Bytes{0x12, 0x34}));
        id3_byte_t const *in = buffer.data();
        EXPECT_EQ(id3_utf16_get(&in, order), 0x1234);
        EXPECT_EQ(in, buffer.data() + 2);
    }
}

}  // namespace
