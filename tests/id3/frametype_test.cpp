// Frame-type table: every ID3v2.4 frame ID (and ZOBS) is found with its field layout, default
// flags and description; nothing else is found; the generic types are chosen by first letter.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "id3_internal.h"

namespace {

// One expected table row. flags is compared with defaultflags, and fields with the string that
// layoutOf builds.
struct Expected {
    char const *id;
    char const *description;
    int32_t flags;
    char const *fields;  // field type names without the ID3_FIELD_TYPE_ prefix
};

// Written out separately from the codec's own table, so that a slip in either shows.
Expected const kExpected[] = {
    {"TALB", "Album/movie/show title", 0, "TEXTENCODING STRINGLIST"},
    {"TBPM", "BPM (beats per minute)", 0, "TEXTENCODING STRINGLIST"},
    {"TCOM", "Composer", 0, "TEXTENCODING STRINGLIST"},
    {"TCON", "Content type", 0, "TEXTENCODING STRINGLIST"},
    {"TCOP", "Copyright message", 0, "TEXTENCODING STRINGLIST"},
    {"TDEN", "Encoding time", 0, "TEXTENCODING STRINGLIST"},
    {"TDLY", "Playlist delay", 0, "TEXTENCODING STRINGLIST"},
    {"TDOR", "Original release time", 0, "TEXTENCODING STRINGLIST"},
    {"TDRC", "Recording time", 0, "TEXTENCODING STRINGLIST"},
    {"TDRL", "Release time", 0, "TEXTENCODING STRINGLIST"},
    {"TDTG", "Tagging time", 0, "TEXTENCODING STRINGLIST"},
    {"TENC", "Encoded by", 0x2000, "TEXTENCODING STRINGLIST"},
    {"TEXT", "Lyricist/text writer", 0, "TEXTENCODING STRINGLIST"},
    {"TFLT", "File type", 0, "TEXTENCODING STRINGLIST"},
    {"TIPL", "Involved people list", 0, "TEXTENCODING STRINGLIST"},
    {"TIT1", "Content group description", 0, "TEXTENCODING STRINGLIST"},
    {"TIT2", "Title/songname/content description", 0, "TEXTENCODING STRINGLIST"},
    {"TIT3", "Subtitle/description refinement", 0, "TEXTENCODING STRINGLIST"},
    {"TKEY", "Initial key", 0, "TEXTENCODING STRINGLIST"},
    {"TLAN", "Language(s)", 0, "TEXTENCODING STRINGLIST"},
    {"TLEN", "Length", 0x2000, "TEXTENCODING STRINGLIST"},
    {"TMCL", "Musician credits list", 0, "TEXTENCODING STRINGLIST"},
    {"TMED", "Media type", 0, "TEXTENCODING STRINGLIST"},
    {"TMOO", "Mood", 0, "TEXTENCODING STRINGLIST"},
    {"TOAL", "Original album/movie/show title", 0, "TEXTENCODING STRINGLIST"},
    {"TOFN", "Original filename", 0, "TEXTENCODING STRINGLIST"},
    {"TOLY", "Original lyricist(s)/text writer(s)", 0, "TEXTENCODING STRINGLIST"},
    {"TOPE", "Original artist(s)/performer(s)", 0, "TEXTENCODING STRINGLIST"},
    {"TOWN", "File owner/licensee", 0, "TEXTENCODING STRINGLIST"},
    {"TPE1", "Lead performer(s)/soloist(s)", 0, "TEXTENCODING STRINGLIST"},
    {"TPE2", "Band/orchestra/accompaniment", 0, "TEXTENCODING STRINGLIST"},
    {"TPE3", "Conductor/performer refinement", 0, "TEXTENCODING STRINGLIST"},
    {"TPE4", "Interpreted, remixed, or otherwise modified by", 0, "TEXTENCODING STRINGLIST"},
    {"TPOS", "Part of a set", 0, "TEXTENCODING STRINGLIST"},
    {"TPRO", "Produced notice", 0, "TEXTENCODING STRINGLIST"},
    {"TPUB", "Publisher", 0, "TEXTENCODING STRINGLIST"},
    {"TRCK", "Track number/position in set", 0, "TEXTENCODING STRINGLIST"},
    {"TRSN", "Internet radio station name", 0, "TEXTENCODING STRINGLIST"},
    {"TRSO", "Internet radio station owner", 0, "TEXTENCODING STRINGLIST"},
    {"TSOA", "Album sort order", 0, "TEXTENCODING STRINGLIST"},
    {"TSOP", "Performer sort order", 0, "TEXTENCODING STRINGLIST"},
    {"TSOT", "Title sort order", 0, "TEXTENCODING STRINGLIST"},
    {"TSRC", "ISRC (international standard recording code)", 0, "TEXTENCODING STRINGLIST"},
    {"TSSE", "Software/hardware and settings used for encoding", 0, "TEXTENCODING STRINGLIST"},
    {"TSST", "Set subtitle", 0, "TEXTENCODING STRINGLIST"},
    {"WCOM", "Commercial information", 0, "LATIN1"},
    {"WCOP", "Copyright/legal information", 0, "LATIN1"},
    {"WOAF", "Official audio file webpage", 0, "LATIN1"},
    {"WOAR", "Official artist/performer webpage", 0, "LATIN1"},
    {"WOAS", "Official audio source webpage", 0, "LATIN1"},
    {"WORS", "Official Internet radio station homepage", 0, "LATIN1"},
    {"WPAY", "Payment", 0, "LATIN1"},
    {"WPUB", "Publishers official webpage", 0, "LATIN1"},
    {"AENC", "Audio encryption", 0x2000, "LATIN1 INT16 INT16 BINARYDATA"},
    {"APIC", "Attached picture", 0, "TEXTENCODING LATIN1 INT8 STRING BINARYDATA"},
    {"ASPI", "Audio seek point index", 0x2000, "INT32 INT32 INT16 INT8 BINARYDATA"},
    {"COMM", "Comments", 0, "TEXTENCODING LANGUAGE STRING STRINGFULL"},
    {"COMR", "Commercial frame", 0,
     "TEXTENCODING LATIN1 DATE LATIN1 INT8 STRING STRING LATIN1 BINARYDATA"},
    {"ENCR", "Encryption method registration", 0, "LATIN1 INT8 BINARYDATA"},
    {"EQU2", "Equalisation (2)", 0x2000, "INT8 LATIN1 BINARYDATA"},
    {"ETCO", "Event timing codes", 0x2000, "INT8 BINARYDATA"},
    {"GEOB", "General encapsulated object", 0, "TEXTENCODING LATIN1 STRING STRING BINARYDATA"},
    {"GRID", "Group identification registration", 0, "LATIN1 INT8 BINARYDATA"},
    {"LINK", "Linked information", 0, "FRAMEID LATIN1 LATIN1LIST"},
    {"MCDI", "Music CD identifier", 0, "BINARYDATA"},
    {"MLLT", "MPEG location lookup table", 0x2000, "INT16 INT24 INT24 INT8 INT8 BINARYDATA"},
    {"OWNE", "Ownership frame", 0, "TEXTENCODING LATIN1 DATE STRING"},
    {"PCNT", "Play counter", 0, "INT32PLUS"},
    {"POPM", "Popularimeter", 0, "LATIN1 INT8 INT32PLUS"},
    {"POSS", "Position synchronisation frame", 0x2000, "INT8 BINARYDATA"},
    {"PRIV", "Private frame", 0, "LATIN1 BINARYDATA"},
    {"RBUF", "Recommended buffer size", 0, "INT24 INT8 INT32"},
    {"RVA2", "Relative volume adjustment (2)", 0x2000, "LATIN1 BINARYDATA"},
    {"RVRB", "Reverb", 0, "INT16 INT16 INT8 INT8 INT8 INT8 INT8 INT8 INT8 INT8"},
    {"SEEK", "Seek frame", 0x2000, "INT32"},
    {"SIGN", "Signature frame", 0, "INT8 BINARYDATA"},
    {"SYLT", "Synchronised lyric/text", 0x2000,
     "TEXTENCODING LANGUAGE INT8 INT8 STRING BINARYDATA"},
    {"SYTC", "Synchronised tempo codes", 0x2000, "INT8 BINARYDATA"},
    {"TXXX", "User defined text information frame", 0, "TEXTENCODING STRING STRING"},
    {"UFID", "Unique file identifier", 0, "LATIN1 BINARYDATA"},
    {"USER", "Terms of use", 0, "TEXTENCODING LANGUAGE STRING"},
    {"USLT", "Unsynchronised lyric/text transcription", 0,
     "TEXTENCODING LANGUAGE STRING STRINGFULL"},
    {"WXXX", "User defined URL link frame", 0, "TEXTENCODING STRING LATIN1"},
    {"ZOBS", "Obsolete frame", 0x6000, "FRAMEID BINARYDATA"},
};

// Names are indexed by enum value, so the array order must match the field-type enum, from
// TEXTENCODING at 0 to BINARYDATA at 15. For example, LATIN1 (1) gives "LATIN1".
std::string typeName(enum id3_field_type type) {
    static char const *const kNames[] = {"TEXTENCODING", "LATIN1",     "LATIN1FULL", "LATIN1LIST",
                                         "STRING",       "STRINGFULL", "STRINGLIST", "LANGUAGE",
                                         "FRAMEID",      "DATE",       "INT8",       "INT16",
                                         "INT24",        "INT32",      "INT32PLUS",  "BINARYDATA"};
    return kNames[type];
}

// The field names are joined in order with single spaces, so TIT2's two fields give "TEXTENCODING
// STRINGLIST", and a type with no fields gives an empty string.
std::string layoutOf(id3_frametype const &type) {
    std::string layout;
    for (uint32_t i = 0; i < type.nfields; ++i) {
        if (i) layout += ' ';
        layout += typeName(type.fields[i]);
    }
    return layout;
}

// The count check catches a row lost from kExpected, which the loop alone would miss. Each row is
// looked up with length 4 and must match in ID, description, flags and layout.
TEST(FrameTypeTable, EveryListedIdIsFoundWithItsLayoutFlagsAndDescription) {
    ASSERT_EQ(std::size(kExpected), 84u);
    for (Expected const &e : kExpected) {
        SCOPED_TRACE(e.id);
        id3_frametype const *type = id3_frametype_lookup(e.id, 4);
        // ASSERT ends this row at a missing entry, so the dereferences below never see null.
        ASSERT_NE(type, nullptr);
        EXPECT_STREQ(type->id, e.id);
        EXPECT_STREQ(type->description, e.description);
        EXPECT_EQ(type->defaultflags, e.flags);
        EXPECT_EQ(layoutOf(*type), e.fields);
    }
}

// Every four-character ID of capitals and digits is tried, 36^4 = 1,679,616 lookups. The found set
// must equal kExpected exactly, so an extra table entry fails as surely as a missing one.
TEST(FrameTypeTable, NoOtherIdOfCapitalsAndDigitsIsFound) {
    std::set<std::string> expected;
    for (Expected const &e : kExpected) expected.insert(e.id);

    static char const kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<std::string> found;
    // id is zero-initialised so that id[4] stays NUL and insert copies exactly four characters.
    char id[5] = {};
    for (char a : std::string(kAlphabet))
        for (char b : std::string(kAlphabet))
            for (char c : std::string(kAlphabet))
                for (char d : std::string(kAlphabet)) {
                    // Each pass overwrites all four positions, so nothing carries over from the
                    // previous ID.
                    id[0] = a, id[1] = b, id[2] = c, id[3] = d;
                    if (id3_frametype_lookup(id, 4)) found.insert(id);
                }
    EXPECT_EQ(found, expected);
}

// A match needs the length to be exactly 4 and the bytes to match case-sensitively. Length 3 asks
// for "TIT" and length 5 for "TIT2X", and neither is found. A NUL inside the four bytes is
// compared like any other byte.
TEST(FrameTypeTable, LookupIsExactOnLengthAndCase) {
    EXPECT_EQ(id3_frametype_lookup("TIT2", 3), nullptr);
    EXPECT_EQ(id3_frametype_lookup("TIT2X", 5), nullptr);
    EXPECT_EQ(id3_frametype_lookup("TIT2", 0), nullptr);
    EXPECT_EQ(id3_frametype_lookup("tit2", 4), nullptr);
    EXPECT_EQ(id3_frametype_lookup("Tit2", 4), nullptr);
    EXPECT_EQ(id3_frametype_lookup(std::string("TIT\0", 4).c_str(), 4), nullptr);
    // A null text is expected to give null.
    EXPECT_EQ(id3_frametype_lookup(nullptr, 4), nullptr);
    // The length counts, not the NUL: "TIT2" inside a longer text is found.
    EXPECT_NE(id3_frametype_lookup("TIT2 and more", 4), nullptr);
}

// For an ID absent from the table, the cases pick the type as follows. A leading T gives the text
// type and W the URL type. X, Y or Z gives the experimental type, RVAD, EQUA and IPLS give the
// obsolete type, and anything else, digits included, gives the unknown type.
TEST(FrameTypeTable, GenericTypesForIdsMissingFromTheTable) {
    struct Case {
        char const *id;
        id3_frametype const *type;
    } const cases[] = {
        {"TXYZ", &id3_frametype_text},         {"TYER", &id3_frametype_text},
        {"TDAT", &id3_frametype_text},         {"WXYZ", &id3_frametype_url},
        {"XABC", &id3_frametype_experimental}, {"YTT2", &id3_frametype_experimental},
        {"Z123", &id3_frametype_experimental}, {"RVAD", &id3_frametype_obsolete},
        {"EQUA", &id3_frametype_obsolete},     {"IPLS", &id3_frametype_obsolete},
        {"ABCD", &id3_frametype_unknown},      {"1234", &id3_frametype_unknown},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(id3_frametype_choose(c.id), c.type);
    }
    // An ID present in the table gets its own entry, not the generic text type its leading T would
    // select.
    EXPECT_EQ(id3_frametype_choose("TIT2"), id3_frametype_lookup("TIT2", 4));
}

// The text type keeps the encoding-plus-list layout of most listed T frames, and URL keeps a
// single LATIN1. The other three hold raw BINARYDATA, and only obsolete carries default flags,
// 0x6000.
TEST(FrameTypeTable, GenericTypeLayouts) {
    struct Case {
        id3_frametype const *type;
        char const *fields;
        int32_t flags;
        char const *description;
    } const cases[] = {
        {&id3_frametype_text, "TEXTENCODING STRINGLIST", 0, "Unknown text information frame"},
        {&id3_frametype_url, "LATIN1", 0, "Unknown URL link frame"},
        {&id3_frametype_experimental, "BINARYDATA", 0, "Experimental frame"},
        {&id3_frametype_obsolete, "BINARYDATA", 0x6000, "Obsolete frame"},
        {&id3_frametype_unknown, "BINARYDATA", 0, "Unknown frame"},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(layoutOf(*c.type), c.fields);
        EXPECT_EQ(c.type->defaultflags, c.flags);
        EXPECT_STREQ(c.type->description, c.description);
    }
}

}  // namespace
