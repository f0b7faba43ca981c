// Compatibility table and the genre translation: every old ID maps as listed, nothing else is
// found, and "(n)" genre references become separate texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "id3_internal.h"

namespace {

// One row of the expected compatibility table, checked against what id3_compat_lookup returns for
// its ID.
struct Expected {
    char const *id;
    char const *equiv;  // null for an obsolete frame
    // True where the codec's entry must carry id3_compat_translate_TCON as its translator.
    bool translates;
};

// Written out separately from the codec's own table, so that a slip in either shows.
Expected const kExpected[] = {
    {"BUF", "RBUF", false},   {"CNT", "PCNT", false},   {"COM", "COMM", false},
    {"CRA", "AENC", false},   {"ETC", "ETCO", false},   {"GEO", "GEOB", false},
    {"IPL", "TIPL", false},   {"LNK", "LINK", false},   {"MCI", "MCDI", false},
    {"MLL", "MLLT", false},   {"PIC", "APIC", false},   {"POP", "POPM", false},
    {"REV", "RVRB", false},   {"SLT", "SYLT", false},   {"STC", "SYTC", false},
    {"TAL", "TALB", false},   {"TBP", "TBPM", false},   {"TCM", "TCOM", false},
    {"TCR", "TCOP", false},   {"TDY", "TDLY", false},   {"TEN", "TENC", false},
    {"TFT", "TFLT", false},   {"TKE", "TKEY", false},   {"TLA", "TLAN", false},
    {"TLE", "TLEN", false},   {"TMT", "TMED", false},   {"TOA", "TOPE", false},
    {"TOF", "TOFN", false},   {"TOL", "TOLY", false},   {"TOR", "TDOR", false},
    {"TOT", "TOAL", false},   {"TP1", "TPE1", false},   {"TP2", "TPE2", false},
    {"TP3", "TPE3", false},   {"TP4", "TPE4", false},   {"TPA", "TPOS", false},
    {"TPB", "TPUB", false},   {"TRC", "TSRC", false},   {"TRK", "TRCK", false},
    {"TSS", "TSSE", false},   {"TT1", "TIT1", false},   {"TT2", "TIT2", false},
    {"TT3", "TIT3", false},   {"TXT", "TEXT", false},   {"TXX", "TXXX", false},
    {"UFI", "UFID", false},   {"ULT", "USLT", false},   {"WAF", "WOAF", false},
    {"WAR", "WOAR", false},   {"WAS", "WOAS", false},   {"WCM", "WCOM", false},
    {"WCP", "WCOP", false},   {"WPB", "WPUB", false},   {"WXX", "WXXX", false},
    {"TCO", "TCON", true},    {"IPLS", "TIPL", false},  {"TORY", "TDOR", false},
    {"TCON", "TCON", true},   {"CRM", nullptr, false},  {"EQU", nullptr, false},
    {"RVA", nullptr, false},  {"TDA", nullptr, false},  {"TIM", nullptr, false},
    {"TRD", nullptr, false},  {"TSI", nullptr, false},  {"TYE", nullptr, false},
    {"EQUA", nullptr, false}, {"RVAD", nullptr, false}, {"TDAT", nullptr, false},
    {"TIME", nullptr, false}, {"TRDA", nullptr, false}, {"TSIZ", nullptr, false},
    {"TYER", nullptr, false},
};

TEST(CompatTable, EveryListedIdMapsToItsEquivalent) {
    // The count pins the table at 73 rows, so a row dropped or added here fails instead of
    // silently changing the loop.
    ASSERT_EQ(std::size(kExpected), 73u);
    for (Expected const &e : kExpected) {
        SCOPED_TRACE(e.id);
        // The lookup takes a pointer and a length, so each ID is passed with its strlen and the
        // terminator is not part of it.
        id3_compat const *compat = id3_compat_lookup(e.id, std::strlen(e.id));
        ASSERT_NE(compat, nullptr);
        EXPECT_STREQ(compat->id, e.id);
        if (e.equiv) {
            EXPECT_STREQ(compat->equiv, e.equiv);
        } else {
            EXPECT_EQ(compat->equiv, nullptr);
        }
        // Only TCO and TCON translate; every other row must have a null translator.
        EXPECT_EQ(compat->translate != nullptr, e.translates);
        if (e.translates) {
            EXPECT_EQ(compat->translate, &id3_compat_translate_TCON);
        }
    }
}

// Tries every ID made of uppercase letters and digits: 36^3 = 46,656 three-character and 36^4 =
// 1,679,616 four-character lookups.
TEST(CompatTable, NoOtherIdOfThreeOrFourCharactersIsFound) {
    std::set<std::string> expected;
    for (Expected const &e : kExpected) expected.insert(e.id);

    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<std::string> found;
    // One four-character buffer serves both lengths: the three-character lookup reads only id[0]
    // to id[2], whatever id[3] holds.
    std::string id(4, ' ');
    for (char a : alphabet)
        for (char b : alphabet)
            for (char c : alphabet) {
                id[0] = a, id[1] = b, id[2] = c;
                if (id3_compat_lookup(id.data(), 3)) found.insert(id.substr(0, 3));
                for (char d : alphabet) {
                    id[3] = d;
                    if (id3_compat_lookup(id.data(), 4)) found.insert(id);
                }
            }
    // Set equality catches both an unlisted ID that is found and a listed ID that is not; lower
    // case lies outside the alphabet and is checked separately.
    EXPECT_EQ(found, expected);
}

TEST(CompatTable, LookupIsExactOnLengthAndCase) {
    // A length shorter than the ID looks up "TT", which is not listed.
    EXPECT_EQ(id3_compat_lookup("TT2", 2), nullptr);
    EXPECT_EQ(id3_compat_lookup("TT2", 4), nullptr);  // "TT2" and its NUL is no 4-character ID
    EXPECT_EQ(id3_compat_lookup("TYER", 5), nullptr);
    EXPECT_EQ(id3_compat_lookup("tt2", 3), nullptr);
    // A null ID with a nonzero length must give null.
    EXPECT_EQ(id3_compat_lookup(nullptr, 3), nullptr);
    // The length decides which ID is looked up, so the same pointer finds TCO with 3 and TCON with
    // 4.
    ASSERT_NE(id3_compat_lookup("TCON", 3), nullptr);  // the first three characters: TCO
    EXPECT_STREQ(id3_compat_lookup("TCON", 3)->id, "TCO");
    EXPECT_STREQ(id3_compat_lookup("TCON", 4)->id, "TCON");
}

// Lays out a text-frame body: the encoding byte, then the text bytes with no terminator; "Rock"
// gives {0, 'R', 'o', 'c', 'k'}, five bytes.
std::vector<id3_byte_t> latin1Body(std::string const &text, int encoding = 0) {
    std::vector<id3_byte_t> body(text.size() + 1);
    body[0] = static_cast<id3_byte_t>(encoding);
    std::memcpy(body.data() + 1, text.data(), text.size());
    return body;
}

// Collects the strings of fields[1], the list that receives a TCON frame's texts, in their stored
// order.
std::vector<std::u32string> textsOf(id3_frame const *frame) {
    std::vector<std::u32string> texts;
    for (uint32_t i = 0; i < id3_field_getnstrings(&frame->fields[1]); ++i) {
        id3_ucs4_t const *text = id3_field_getstrings(&frame->fields[1], i);
        texts.emplace_back(reinterpret_cast<char32_t const *>(text));
    }
    return texts;
}

// The cases show the rules: "(n)" references become bare numbers, "((" stands for a literal
// parenthesis, an unclosed "(17" still yields 17, an empty text gives no strings, a line feed
// becomes a space and bytes after a NUL are ignored.
TEST(TranslateTcon, GenreReferencesBecomeSeparateTexts) {
    struct Case {
        std::string body;
        std::vector<std::u32string> texts;
    } const cases[] = {
        {"(17)(4)Eurodisco", {U"17", U"4", U"Eurodisco"}},
        {"(17)Rock", {U"17", U"Rock"}},
        {"((Remix", {U"(Remix"}},
        {"(4)((Remix)", {U"4", U"(Remix)"}},
        {"Rock", {U"Rock"}},
        {"(17", {U"17"}},
        {"(17)", {U"17"}},
        {"", {}},
        {"Drum\nBass", {U"Drum Bass"}},
        {std::string("(9)Metal\0ignored", 16), {U"9", U"Metal"}},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh frame per case, so texts from one case cannot carry into the next.
        id3::FramePtr frame(id3_frame_new("TCON"));
        ASSERT_TRUE(frame);
        auto body = latin1Body(c.body);
        ASSERT_EQ(id3_compat_translate_TCON(frame.get(), "TCON", body.data(), body.size()), 0);
        // Encoding 0 in the body is kept as the frame's encoding field.
        EXPECT_EQ(frame->fields[0].number.value, 0);
        EXPECT_EQ(textsOf(frame.get()), c.texts);
    }
}

TEST(TranslateTcon, ReadsTheTextInTheBodysEncoding) {
    id3::FramePtr frame(id3_frame_new("TCON"));
    // Encoding 1 with the byte-order mark FF FE reads the rest as little-endian UTF-16, so "(8)Ja"
    // becomes the texts 8 and Ja.
    id3_byte_t const utf16[] = {1, 0xFF, 0xFE, '(', 0, '8', 0, ')', 0, 'J', 0, 'a', 0};
    ASSERT_EQ(id3_compat_translate_TCON(frame.get(), "TCO", utf16, sizeof utf16), 0);
    EXPECT_EQ(frame->fields[0].number.value, 1);
    EXPECT_EQ(textsOf(frame.get()), (std::vector<std::u32string>{U"8", U"Ja"}));

    // C3 A4 is the UTF-8 form of U+00E4; the frame is reused and the expected list holds only the
    // new text, so a second translation replaces the texts of the first.
    id3_byte_t const utf8[] = {3, 'J', 0xC3, 0xA4, 'z', 'z'};
    ASSERT_EQ(id3_compat_translate_TCON(frame.get(), "TCON", utf8, sizeof utf8), 0);
    EXPECT_EQ(frame->fields[0].number.value, 3);
    EXPECT_EQ(textsOf(frame.get()), (std::vector<std::u32string>{U"J\u00E4zz"}));
}

TEST(TranslateTcon, RefusesAnEmptyBodyAndUnknownEncodings) {
    id3::FramePtr frame(id3_frame_new("TCON"));
    id3_byte_t const bad[] = {4, 'R', 'o', 'c', 'k'};
    // Encoding byte 4 is refused, and the same bytes given with length 0 are refused as an empty
    // body.
    EXPECT_EQ(id3_compat_translate_TCON(frame.get(), "TCON", bad, sizeof bad), -1);
    EXPECT_EQ(id3_compat_translate_TCON(frame.get(), "TCON", bad, 0), -1);
    // fields[1] of a COMM frame holds its language, as newComment in the C example sets it, not a
    // string list, so translating into it is refused.
    id3::FramePtr title(id3_frame_new("COMM"));  // fields of another layout
    auto body = latin1Body("Rock");
    EXPECT_EQ(id3_compat_translate_TCON(title.get(), "TCON", body.data(), body.size()), -1);
}

}  // namespace
