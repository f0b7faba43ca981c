// Field setters and getters: type checks, the emptying rule, copies, and the empty values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "encoding_helpers.h"

namespace {

using id3test::text;
using id3test::ucs4;

// One field of each type, initialised and released around each test.
class FieldTest : public testing::Test {
  protected:
    // Must equal the number of field types: SetUp gives slot t the type whose value is t, and
    // field() relies on that to index fields_ by type.
    static constexpr int kTypes = 16;
    void SetUp() override {
        for (int t = 0; t < kTypes; ++t)
            id3_field_init(&fields_[t], static_cast<enum id3_field_type>(t));
    }
    // Runs after each test and also in the middle of the setter sweep below, so every slot must
    // come out of it ready for another SetUp.
    void TearDown() override {
        for (auto &field : fields_) id3_field_finish(&field);
    }
    // This works only because slot index and type value coincide, so the type must lie in
    // 0..kTypes-1.
    union id3_field *field(enum id3_field_type type) {
        return &fields_[type];
    }

    union id3_field fields_[kTypes];
};

// Numbers start at 0 and pointers at null. A language starts at "XXX", a frame ID at "XXXX" and a
// date at zero bytes. Later tests expect refused setters to fall back to these same values.
TEST_F(FieldTest, InitGivesEachTypeItsEmptyValue) {
    for (auto t : {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_INT8, ID3_FIELD_TYPE_INT16,
                   ID3_FIELD_TYPE_INT24, ID3_FIELD_TYPE_INT32})
        EXPECT_EQ(field(t)->number.value, 0);
    EXPECT_EQ(field(ID3_FIELD_TYPE_LATIN1)->latin1.ptr, nullptr);
    EXPECT_EQ(field(ID3_FIELD_TYPE_STRINGFULL)->string.ptr, nullptr);
    EXPECT_EQ(field(ID3_FIELD_TYPE_LATIN1LIST)->latin1list.nstrings, 0u);
    EXPECT_EQ(field(ID3_FIELD_TYPE_STRINGLIST)->stringlist.strings, nullptr);
    EXPECT_STREQ(field(ID3_FIELD_TYPE_LANGUAGE)->immediate.value, "XXX");
    EXPECT_STREQ(id3_field_getframeid(field(ID3_FIELD_TYPE_FRAMEID)), "XXXX");
    EXPECT_EQ(std::memcmp(field(ID3_FIELD_TYPE_DATE)->immediate.value, "\0\0\0\0\0\0\0\0\0", 9), 0);
    EXPECT_EQ(field(ID3_FIELD_TYPE_INT32PLUS)->binary.data, nullptr);
    EXPECT_EQ(field(ID3_FIELD_TYPE_BINARYDATA)->binary.length, 0u);
    // Init records the type, and id3_field_type reports it back for each of the kTypes slots.
    for (int t = 0; t < kTypes; ++t)
        EXPECT_EQ(id3_field_type(&fields_[t]), static_cast<enum id3_field_type>(t));
}

// Each setter is swept over every slot. Only the slot of its own type returns 0. Every other slot
// returns -1 and must keep all its bytes, so a refusal may not even reset or empty the field.
TEST_F(FieldTest, SettersRefuseOtherTypesAndLeaveThemUntouched) {
    id3_latin1_t const latin1[] = "text";
    std::u32string const string = U"text";
    id3_ucs4_t const *list[] = {ucs4(string)};
    id3_byte_t const data[] = {1, 2};

    struct Setter {
        char const *name;
        enum id3_field_type accepts;
        std::function<int(union id3_field *)> call;
    } const setters[] = {
        {"settextencoding", ID3_FIELD_TYPE_TEXTENCODING,
         [](auto *f) { return id3_field_settextencoding(f, 1); }},
        {"setlatin1", ID3_FIELD_TYPE_LATIN1,
         [&](auto *f) { return id3_field_setlatin1(f, latin1); }},
        {"setfulllatin1", ID3_FIELD_TYPE_LATIN1FULL,
         [&](auto *f) { return id3_field_setfulllatin1(f, latin1); }},
        {"setstring", ID3_FIELD_TYPE_STRING,
         [&](auto *f) { return id3_field_setstring(f, ucs4(string)); }},
        {"setfullstring", ID3_FIELD_TYPE_STRINGFULL,
         [&](auto *f) { return id3_field_setfullstring(f, ucs4(string)); }},
        {"setstrings", ID3_FIELD_TYPE_STRINGLIST,
         [&](auto *f) { return id3_field_setstrings(f, 1, list); }},
        {"addstring", ID3_FIELD_TYPE_STRINGLIST,
         [&](auto *f) { return id3_field_addstring(f, ucs4(string)); }},
        {"setlanguage", ID3_FIELD_TYPE_LANGUAGE,
         [](auto *f) { return id3_field_setlanguage(f, "eng"); }},
        {"setframeid", ID3_FIELD_TYPE_FRAMEID,
         [](auto *f) { return id3_field_setframeid(f, "TIT2"); }},
        {"setbinarydata", ID3_FIELD_TYPE_BINARYDATA,
         [&](auto *f) { return id3_field_setbinarydata(f, data, 2); }},
    };
    for (auto const &setter : setters) {
        for (int t = 0; t < kTypes; ++t) {
            SCOPED_TRACE(std::string(setter.name) + " on type " + std::to_string(t));
            // This is a raw copy of the whole union, compared bytewise below, so a change to any
            // pointer, length or value byte shows.
            union id3_field before = fields_[t];
            int const result = setter.call(&fields_[t]);
            // addstring and setstrings both accept STRINGLIST, which is why two rows name the same
            // type.
            if (t == setter.accepts) {
                EXPECT_EQ(result, 0);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(std::memcmp(&before, &fields_[t], sizeof before), 0);
            }
        }
        // This releases what the accepting setter stored and starts every slot again from its
        // initial value, so each row sees fresh fields and nothing leaks between rows. gtest's own
        // TearDown later releases the last set.
        TearDown();  // the next setter starts from empty fields
        SetUp();
    }
}

// Plain LATIN1 refuses a line feed and LATIN1FULL accepts it. Both store a copy, and an empty or
// null input leaves a null pointer, not an allocated empty text.
TEST_F(FieldTest, Latin1SettersAndLineFeeds) {
    auto *plain = field(ID3_FIELD_TYPE_LATIN1);
    id3_latin1_t const good[] = "abc";
    ASSERT_EQ(id3_field_setlatin1(plain, good), 0);
    ASSERT_NE(plain->latin1.ptr, nullptr);
    EXPECT_NE(plain->latin1.ptr, good);  // a copy
    EXPECT_STREQ(reinterpret_cast<char *>(plain->latin1.ptr), "abc");

    id3_latin1_t const lines[] = "a\nb";
    // A refused value also costs the field its earlier "abc" copy, as the null pointer checked
    // next shows.
    EXPECT_EQ(id3_field_setlatin1(plain, lines), -1);
    EXPECT_EQ(plain->latin1.ptr, nullptr);  // emptied before the check

    auto *full = field(ID3_FIELD_TYPE_LATIN1FULL);
    ASSERT_EQ(id3_field_setfulllatin1(full, lines), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(full->latin1.ptr), "a\nb");

    id3_latin1_t const empty[] = "";
    EXPECT_EQ(id3_field_setfulllatin1(full, empty), 0);
    EXPECT_EQ(full->latin1.ptr, nullptr);
    // A null text counts as empty and succeeds. In contrast, a null entry for addstring and a null
    // source with a nonzero length for setbinarydata are refused in the tests below.
    EXPECT_EQ(id3_field_setlatin1(plain, nullptr), 0);
    EXPECT_EQ(plain->latin1.ptr, nullptr);
}

// For a fresh or emptied field, the getters return the shared id3_ucs4_empty pointer, compared
// here by address, not a null pointer.
TEST_F(FieldTest, StringSettersAndGetters) {
    auto *plain = field(ID3_FIELD_TYPE_STRING);
    auto *full = field(ID3_FIELD_TYPE_STRINGFULL);
    EXPECT_EQ(id3_field_getstring(plain), id3_ucs4_empty);
    EXPECT_EQ(id3_field_getfullstring(full), id3_ucs4_empty);

    std::u32string source = U"Caf\u00E9";
    ASSERT_EQ(id3_field_setstring(plain, ucs4(source)), 0);
    source[0] = U'X';  // the field keeps its own copy
    EXPECT_EQ(text(id3_field_getstring(plain)), U"Caf\u00E9");

    // As with LATIN1, only the plain type refuses a line feed, and the refusal empties the field
    // back to id3_ucs4_empty.
    EXPECT_EQ(id3_field_setstring(plain, ucs4(U"a\nb")), -1);
    EXPECT_EQ(id3_field_getstring(plain), id3_ucs4_empty);
    ASSERT_EQ(id3_field_setfullstring(full, ucs4(U"a\nb")), 0);
    EXPECT_EQ(text(id3_field_getfullstring(full)), U"a\nb");
    // An empty text is stored as a null pointer, which is the fresh-field state the getter already
    // maps to id3_ucs4_empty.
    EXPECT_EQ(id3_field_setfullstring(full, ucs4(U"")), 0);
    EXPECT_EQ(full->string.ptr, nullptr);

    // Each getter answers for its own type only.
    EXPECT_EQ(id3_field_getstring(full), nullptr);
    EXPECT_EQ(id3_field_getfullstring(plain), nullptr);
    EXPECT_EQ(id3_field_getstring(field(ID3_FIELD_TYPE_STRINGLIST)), nullptr);
}

// The list copies each entry, keeps an empty entry as its own non-null copy, and accepts a code
// point above U+FFFF. An index at or past the count gives null.
TEST_F(FieldTest, StringListSettersAndGetters) {
    auto *list = field(ID3_FIELD_TYPE_STRINGLIST);
    std::u32string const a = U"A", b = U"", c = U"\U0001F600";
    id3_ucs4_t const *texts[] = {ucs4(a), ucs4(b), ucs4(c)};

    ASSERT_EQ(id3_field_setstrings(list, 3, texts), 0);
    ASSERT_EQ(id3_field_getnstrings(list), 3u);
    EXPECT_EQ(text(id3_field_getstrings(list, 0)), U"A");
    EXPECT_NE(id3_field_getstrings(list, 1), nullptr);  // an empty text is a copy of its NUL
    EXPECT_EQ(text(id3_field_getstrings(list, 1)), U"");
    EXPECT_EQ(text(id3_field_getstrings(list, 2)), c);
    EXPECT_EQ(id3_field_getstrings(list, 3), nullptr);
    // The stored pointer differs from the caller's, so the list holds its own copies.
    EXPECT_NE(id3_field_getstrings(list, 0), texts[0]);

    // addstring appends without emptying the list first.
    ASSERT_EQ(id3_field_addstring(list, ucs4(U"D")), 0);
    ASSERT_EQ(id3_field_getnstrings(list), 4u);
    EXPECT_EQ(text(id3_field_getstrings(list, 3)), U"D");
    // Appending a null text is refused without touching the count, which is 4 both before and
    // after.
    EXPECT_EQ(id3_field_addstring(list, nullptr), -1);
    EXPECT_EQ(id3_field_getnstrings(list), 4u);

    // setstrings replaces; a length of 0 leaves an empty list.
    ASSERT_EQ(id3_field_setstrings(list, 1, texts + 2), 0);
    EXPECT_EQ(id3_field_getnstrings(list), 1u);
    // A count of 0 with a null array is accepted and empties the list, so index 0 then gives null.
    ASSERT_EQ(id3_field_setstrings(list, 0, nullptr), 0);
    EXPECT_EQ(id3_field_getnstrings(list), 0u);
    EXPECT_EQ(id3_field_getstrings(list, 0), nullptr);

    // A count without an array is refused and leaves an empty list.
    ASSERT_EQ(id3_field_setstrings(list, 1, texts), 0);
    EXPECT_EQ(id3_field_setstrings(list, 2, nullptr), -1);
    EXPECT_EQ(id3_field_getnstrings(list), 0u);

    // A non-list field answers like an empty list: count 0 and null for any index.
    EXPECT_EQ(id3_field_getnstrings(field(ID3_FIELD_TYPE_STRING)), 0u);
    EXPECT_EQ(id3_field_getstrings(field(ID3_FIELD_TYPE_STRING), 0), nullptr);
}

// Only exactly three characters are stored. Two, four, empty and null are all refused, and the
// refusal resets the field to "XXX".
TEST_F(FieldTest, LanguageNeedsExactlyThreeCharacters) {
    auto *language = field(ID3_FIELD_TYPE_LANGUAGE);
    struct Case {
        char const *value;
        int result;
        char const *stored;
    } const cases[] = {
        {"eng", 0, "eng"}, {"en", -1, "XXX"},    {"engl", -1, "XXX"},
        {"", -1, "XXX"},   {nullptr, -1, "XXX"},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(null)");
        // Storing "deu" first means each row starts from a non-initial value, so a refused set is
        // seen to reset to "XXX" rather than keep "deu".
        ASSERT_EQ(id3_field_setlanguage(language, "deu"), 0);
        EXPECT_EQ(id3_field_setlanguage(language, c.value), c.result);
        EXPECT_STREQ(language->immediate.value, c.stored);
    }
}

// Up to four characters are copied with no check against the ID rules. A longer ID is cut to four
// characters, and a shorter one stops at its NUL.
TEST_F(FieldTest, FrameIdStoresFourCharactersUnchecked) {
    auto *frameid = field(ID3_FIELD_TYPE_FRAMEID);
    ASSERT_EQ(id3_field_setframeid(frameid, "TYERxyz"), 0);
    EXPECT_STREQ(id3_field_getframeid(frameid), "TYER");
    ASSERT_EQ(id3_field_setframeid(frameid, "ab-d"), 0);
    EXPECT_STREQ(id3_field_getframeid(frameid), "ab-d");
    ASSERT_EQ(id3_field_setframeid(frameid, "AB"), 0);  // a short ID is not read past its end
    EXPECT_STREQ(id3_field_getframeid(frameid), "AB");
    EXPECT_EQ(id3_field_setframeid(frameid, nullptr), -1);  // refused, the field left empty
    EXPECT_STREQ(id3_field_getframeid(frameid), "XXXX");
    // The getter answers only for FRAMEID fields, so a LANGUAGE field gives null.
    EXPECT_EQ(id3_field_getframeid(field(ID3_FIELD_TYPE_LANGUAGE)), nullptr);
}

TEST_F(FieldTest, BinaryData) {
    auto *binary = field(ID3_FIELD_TYPE_BINARYDATA);
    // 99 is a sentinel value. For an empty BINARYDATA field the getter must overwrite it with 0,
    // and for a field of another type it must leave it at 99.
    id3_length_t length = 99;
    id3_byte_t const *data = id3_field_getbinarydata(binary, &length);
    ASSERT_NE(data, nullptr);  // a fresh field still gives a readable pointer
    EXPECT_EQ(length, 0u);

    id3_byte_t source[] = {0xDE, 0xAD, 0x00, 0xEF};
    ASSERT_EQ(id3_field_setbinarydata(binary, source, sizeof source), 0);
    // Changing the caller's buffer after the set must not reach the field, so the check below
    // still expects 0xDE first.
    source[0] = 0;
    data = id3_field_getbinarydata(binary, &length);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(id3test::Bytes(data, data + length), (id3test::Bytes{0xDE, 0xAD, 0x00, 0xEF}));

    // A zero length is accepted and stores a null pointer. A null source with length 3 is refused
    // and leaves the length at 0.
    ASSERT_EQ(id3_field_setbinarydata(binary, source, 0), 0);
    EXPECT_EQ(binary->binary.data, nullptr);
    EXPECT_EQ(id3_field_setbinarydata(binary, nullptr, 3), -1);
    EXPECT_EQ(binary->binary.length, 0u);

    length = 99;
    EXPECT_EQ(id3_field_getbinarydata(field(ID3_FIELD_TYPE_INT32PLUS), &length), nullptr);
    EXPECT_EQ(length, 99u);
}

TEST_F(FieldTest, IntegersAndEncoding) {
    ASSERT_EQ(id3_field_settextencoding(field(ID3_FIELD_TYPE_TEXTENCODING), 200), 0);
    EXPECT_EQ(field(ID3_FIELD_TYPE_TEXTENCODING)->number.value, 200);  // no range check
    // getint answers only for the integer types. TEXTENCODING holds a number too, but it gives -1,
    // just like STRING below.
    EXPECT_EQ(id3_field_getint(field(ID3_FIELD_TYPE_TEXTENCODING)), -1);

    // The value is written straight into the union so that only the getter is tested. 0x123456 is
    // 1193046, which fits in 24 bits.
    field(ID3_FIELD_TYPE_INT24)->number.value = 0x123456;
    EXPECT_EQ(id3_field_getint(field(ID3_FIELD_TYPE_INT24)), 0x123456);
    EXPECT_EQ(id3_field_getint(field(ID3_FIELD_TYPE_INT8)), 0);
    EXPECT_EQ(id3_field_getint(field(ID3_FIELD_TYPE_STRING)), -1);
}

// The LATIN1LIST is built by hand with malloc and id3_latin1_duplicate. Finish must free both
// texts and the array, keep the type, and reset the count and the pointer.
TEST_F(FieldTest, FinishReleasesEverythingAndKeepsTheType) {
    auto *list = field(ID3_FIELD_TYPE_LATIN1LIST);
    list->latin1list.strings =
        static_cast<id3_latin1_t **>(std::malloc(2 * sizeof(id3_latin1_t *)));
    id3_latin1_t const one[] = "one", two[] = "two";
    list->latin1list.strings[0] = id3_latin1_duplicate(one);
    list->latin1list.strings[1] = id3_latin1_duplicate(two);
    list->latin1list.nstrings = 2;
    id3_field_finish(list);  // the leak checker sees anything left behind
    EXPECT_EQ(list->type, ID3_FIELD_TYPE_LATIN1LIST);
    EXPECT_EQ(list->latin1list.nstrings, 0u);
    EXPECT_EQ(list->latin1list.strings, nullptr);

    auto *language = field(ID3_FIELD_TYPE_LANGUAGE);
    ASSERT_EQ(id3_field_setlanguage(language, "fra"), 0);
    // TearDown finishes these two fields once more, so a finished field must still accept a second
    // finish.
    id3_field_finish(language);
    EXPECT_STREQ(language->immediate.value, "XXX");
}

}  // namespace
