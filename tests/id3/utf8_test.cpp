// UTF-8 coder: 1- to 6-byte forms, the replacement character, and how overlong forms and stray
// bytes are skipped.
#include <gtest/gtest.h>

#include "encoding_helpers.h"

namespace {

using id3test::Bytes;

TEST(Utf8, SerialiseEveryFormLength) {
    struct Case {
        id3_ucs4_t code;
        Bytes bytes;
    } const cases[] = {
        {0x41, {0x41}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xD800, {0xED, 0xA0, 0x80}},  // surrogate values are written like any other
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x1F600, {0xF0, 0x9F, 0x98, 0x80}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x80000000, {0xC2, 0xB7}},
        {0xFFFFFFFF, {0xC2, 0xB7}},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.code);
        id3_ucs4_t const text[] = {c.code, 0};
        auto out =
            id3test::serialise([&](id3_byte_t **ptr) { return id3_utf8_serialize(ptr, text, 0); });
        EXPECT_EQ(out, c.bytes);
        EXPECT_EQ(id3_ucs4_utf8size(text), c.bytes.size() + 1);

        if (c.code < 0x80000000) {  // everything but the replacement reads back
            Bytes withNul = c.bytes;
            withNul.push_back(0);
            auto read = id3test::deserialise(withNul, id3_utf8_deserialize);
            EXPECT_EQ(read.text, std::u32string(1, static_cast<char32_t>(c.code)));
            EXPECT_EQ(read.consumed, withNul.size());
        }
    }
}

TEST(Utf8, SerialiseTerminatesOnRequest) {
    auto out = id3test::serialise(
        [](id3_byte_t **ptr) { return id3_utf8_serialize(ptr, id3test::ucs4(U"h\u00E9"), 1); });
    EXPECT_EQ(out, (Bytes{'h', 0xC3, 0xA9, 0x00}));
}

TEST(Utf8, DeserialiseSkipsMalformedBytes) {
    struct Case {
        Bytes bytes;
        std::u32string text;
    } const cases[] = {
        {{0xC0, 0x80, 0x41}, U"A"},                   // overlong NUL, then its continuation
        {{0xE0, 0x80, 0x80, 0x42}, U"B"},             // overlong 3-byte form
        {{0xF0, 0x80, 0x80, 0x80}, U""},              // overlong 4-byte form
        {{0xF8, 0x80, 0x80, 0x80, 0x80}, U""},        // overlong 5-byte form
        {{0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, U""},  // overlong 6-byte form
        {{0x80, 0xBF, 0x43}, U"C"},                   // stray continuation bytes
        {{0xFE, 0xFF, 0x44}, U"D"},                   // bytes that start no form
        {{0xE2, 0x82, 0x45}, U"E"},                   // sequence cut short by an ASCII byte
        {{0x46, 0xE2, 0x82}, U"F"},                   // sequence cut short by the length
        {{0xEF, 0xBB, 0xBF, 0x47}, U"\uFEFFG"},       // a byte-order mark is a character
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto read = id3test::deserialise(c.bytes, id3_utf8_deserialize);
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.consumed, c.bytes.size());
    }
}

TEST(Utf8, DeserialiseStopsAtAndConsumesTheTerminator) {
    Bytes const bytes = {'a', 0xC3, 0xA9, 0x00, 'b'};
    auto read = id3test::deserialise(bytes, id3_utf8_deserialize);
    EXPECT_EQ(read.text, U"a\u00E9");
    EXPECT_EQ(read.consumed, 4u);

    // A terminator that would complete a sequence ends the text instead.
    Bytes const cut = {0xC3, 0x00, 'x'};
    read = id3test::deserialise(cut, id3_utf8_deserialize);
    EXPECT_EQ(read.text, U"");
    EXPECT_EQ(read.consumed, 2u);
}

TEST(Utf8, StringsCharactersAndUnits) {
    auto const *utf8 = reinterpret_cast<id3_utf8_t const *>("a\xC3\xA9\xC0\x80z\xE2\x82\xAC");
    EXPECT_EQ(id3_utf8_length(utf8), 4u);  // a, é, z, €; the overlong pair does not count
    EXPECT_EQ(id3_utf8_size(utf8), 10u);

    id3_ucs4_t decoded[10];
    id3_utf8_decode(utf8, decoded);
    EXPECT_EQ(id3test::text(decoded), U"a\u00E9z\u20AC");

    id3_ucs4_t one = 0;
    EXPECT_EQ(id3_utf8_decodechar(utf8 + 1, &one), 2u);
    EXPECT_EQ(one, 0xE9u);
    EXPECT_EQ(id3_utf8_decodechar(utf8 + 3, &one), 0u);  // C0 80 is overlong
    EXPECT_EQ(id3_utf8_decodechar(utf8 + 4, &one), 0u);  // 80 is a stray continuation

    id3_utf8_t units[6];
    EXPECT_EQ(id3_utf8_encodechar(units, 0x1F600), 4u);
    EXPECT_EQ(static_cast<uint8_t>(units[0]), 0xF0);

    std::u32string const wide = U"\u00E9\U0001F600";
    id3_utf8_t encoded[7];
    id3_utf8_encode(encoded, id3test::ucs4(wide));
    EXPECT_STREQ(reinterpret_cast<char *>(encoded), "\xC3\xA9\xF0\x9F\x98\x80");

    Bytes buffer(1);
    id3_byte_t *out = buffer.data();
    EXPECT_EQ(id3_utf8_put(nullptr, 'q'), 1u);
    EXPECT_EQ(id3_utf8_put(&out, static_cast<id3_utf8_t>(0xC3)), 1u);
    EXPECT_EQ(buffer[0], 0xC3);
    id3_byte_t const *in = buffer.data();
    EXPECT_EQ(id3_utf8_get(&in), static_cast<id3_utf8_t>(0xC3));
    EXPECT_EQ(in, buffer.data() + 1);
}

}  // namespace
