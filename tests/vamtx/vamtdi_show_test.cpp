// The PSD payload display: ID3 tags shown as id3dump reads the same tags, the last-shown buffers,
// XML PAD documents, and texts from the network escaped on the way to the log.
#include "vamtdi_show.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mem.h"
#include "pad_test_util.h"

// posix_spawn needs the process environment, and environ is declared here for C++.
extern "C" char **environ;

namespace {

// Every display ends with this line of 69 '=' characters.
const std::string kSeparator(69, '=');

// ---- Tags built with the codec --------------------------------------------------------

struct TagDelete {
    // Lets Tag own an id3_tag and free it with id3_tag_delete.
    void operator()(id3_tag *t) const { id3_tag_delete(t); }
};
using Tag = std::unique_ptr<id3_tag, TagDelete>;

// libid3tag strings are zero-terminated arrays of id3_ucs4_t, so a 0 is appended.
std::vector<id3_ucs4_t> ucs4(const std::u32string &s) {
    std::vector<id3_ucs4_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// Field 0 of every frame built here holds the text encoding.
id3_frame *attach(id3_tag *tag, const char *id, int encoding) {
    id3_frame *frame = id3_frame_new(id);
    EXPECT_NE(frame, nullptr);
    id3_field_settextencoding(&frame->fields[0], encoding);
    EXPECT_EQ(id3_tag_attachframe(tag, frame), 0);
    return frame;
}

// The text becomes the single string of field 1, the string list of a text frame.
void setText(id3_tag *tag, const char *id, int encoding, const std::u32string &text) {
    const auto s = ucs4(text);
    const id3_ucs4_t *list[] = {s.data()};
    id3_field_setstrings(&attach(tag, id, encoding)->fields[1], 1, list);
}

// Every frame the display shows, texts in `encoding`.
Tag fullTag(int encoding, const std::u32string &title) {
    Tag tag(id3_tag_new());
    setText(tag.get(), "TIT2", encoding, title);
    setText(tag.get(), "TPE1", encoding, U"Miles Davis");
    setText(tag.get(), "TALB", encoding, U"Kind of Blue");
    setText(tag.get(), "TRCK", encoding, U"3/5");
    setText(tag.get(), "TCON", encoding, U"Jazz");
    // COMM fields: 1 is the language, 2 the short description, 3 the full text; they feed the
    // COMMENT TITLE and CONTENT rows.
    id3_frame *comm = attach(tag.get(), "COMM", encoding);
    id3_field_setlanguage(&comm->fields[1], "eng");
    id3_field_setstring(&comm->fields[2], ucs4(U"Up next").data());
    id3_field_setfullstring(&comm->fields[3], ucs4(U"Side one, 1959").data());
    // COMR fields 1 (price) and 3 (contact URL) are Latin-1 whatever the frame's encoding; 2 is a
    // fixed immediate value, 4 a number, and 5 and 6 are texts in the frame's encoding.
    id3_frame *comr = attach(tag.get(), "COMR", encoding);
    id3_field_setlatin1(&comr->fields[1], reinterpret_cast<const id3_latin1_t *>("USD9.99"));
    // Using the array's own size keeps the copy inside immediate.value.
    std::snprintf(comr->fields[2].immediate.value, sizeof comr->fields[2].immediate.value, "%s",
                  "20271231");
    id3_field_setlatin1(&comr->fields[3],
                        reinterpret_cast<const id3_latin1_t *>("https://shop.example/"));
    comr->fields[4].number.value = 0x41;  // 'A': a one-character text on display
    id3_field_setstring(&comr->fields[5], ucs4(U"Station Shop").data());
    id3_field_setstring(&comr->fields[6], ucs4(U"The CD").data());
    return tag;
}

// The first call, with a null buffer, only measures; the second writes exactly that many bytes.
std::string render(const id3_tag *tag) {
    const id3_length_t size = id3_tag_render(tag, nullptr);
    std::string bytes(size, '\0');
    id3_tag_render(tag, reinterpret_cast<id3_byte_t *>(bytes.data()));
    return bytes;
}

// Each byte of 0x80 and above becomes two UTF-8 bytes: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
std::string latin1ToUtf8(const std::string &in) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- id3dump's JSON, read back -------------------------------------------------------------

struct Json {
    // One JSON value; only the members for its kind are filled.
    enum Kind { kNull, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    // A missing key returns a shared empty kNull value instead of throwing, so a chain such as
    // tag["frames"].items is just empty.
    const Json &operator[](const std::string &key) const {
        static const Json none;
        for (const auto &[k, v] : members)
            if (k == key) return v;
        return none;
    }
};

// Reads one value from the start of id3dump's output; the input is taken as well formed, and
// separators are stepped over without checks.
class JsonReader {
  public:
    explicit JsonReader(const std::string &text) : s_(text) {}
    Json value() {
        skip();
        Json v;
        if (at('{')) {
            v.kind = Json::kObject;
            ++i_;
            while (skip(), !at('}')) {
                std::string key = string();
                skip();
                ++i_;  // ':'
                v.members.emplace_back(key, value());
                skip();
                if (at(',')) ++i_;
            }
            ++i_;
        } else if (at('[')) {
            v.kind = Json::kArray;
            ++i_;
            while (skip(), !at(']')) {
                v.items.push_back(value());
                skip();
                if (at(',')) ++i_;
            }
            ++i_;
        } else if (at('"')) {
            v.kind = Json::kString;
            v.text = string();
        } else {
            // Anything other than an object, array or string is read as a number; used tells how
            // many characters stod took.
            v.kind = Json::kNumber;
            size_t used = 0;
            v.number = std::stod(s_.substr(i_), &used);
            i_ += used;
        }
        return v;
    }

  private:
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    void skip() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    std::string string() {
        std::string out;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] != '\\') {
                out += s_[i_++];
                continue;
            }
            const char e = s_[++i_];
            ++i_;
            if (e == 'u') {
                const unsigned c = std::stoul(s_.substr(i_, 4), nullptr, 16);
                i_ += 4;
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (c < 0x800) {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (c >> 12));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            } else {
                // n, t and r map to their control characters; any other escaped character stands
                // for itself, which covers \" and \\.
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
            }
        }
        // Steps past the closing quote.
        ++i_;
        return out;
    }
    // Only a reference: the text must outlive the reader, as it does in id3dump.
    const std::string &s_;
    size_t i_ = 0;
};

// id3dump run on the tag's bytes: its JSON, read.
Json id3dump(const padtest::TempDir &dir, const std::string &bytes) {
    // Both files have fixed names in dir, so each call overwrites the previous ones.
    const auto in = dir.path() / "tag.id3";
    const auto out = dir.path() / "tag.json";
    padtest::writeFile(in, bytes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child, its standard output, is opened onto tag.json, which is created or
    // truncated.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = ID3DUMP_PATH, file = in.string();
    char *argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // id3dump must exit normally with status 0 before its output is read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = padtest::readFile(out);
    return JsonReader(text).value();
}

// What id3dump says of field `index` of the frame `id`, as a text.
std::string dumpedField(const Json &tag, const std::string &id, size_t index) {
    // Only the first frame with the id counts; a string list gives its first string, a number
    // gives its character (0x41 gives "A"), and anything else gives its text.
    for (const Json &frame : tag["frames"].items) {
        if (frame["id"].text != id) continue;
        const Json &value = frame["fields"].items.at(index)["value"];
        if (value.kind == Json::kArray) return value.items.at(0).text;
        if (value.kind == Json::kNumber) return std::string(1, static_cast<char>(value.number));
        return value.text;
    }
    // No display line holds this text, so a missing frame fails the comparison.
    return "<no frame>";
}

// One display row: where id3dump reports its value, the label that opens the line, and the buffer
// that keeps the last text shown.
struct Row {
    const char *frame;
    size_t field;
    const char *label;
    const CHAR *buffer;
};

// Listed in display order: row i is output line i + 1, after the count line.
const Row kRows[] = {
    {"TIT2", 1, "  TITLE:                  ", gTitle},
    {"TPE1", 1, "  ARTIST:                 ", gArtist},
    {"TALB", 1, "  ALBUM:                  ", gAlbum},
    {"TRCK", 1, "  TRACK:                  ", gTrack},
    {"TCON", 1, "  GENRE:                  ", gGenre},
    {"COMM", 2, "  COMMENT TITLE:          ", gCmntTitle},
    {"COMM", 3, "          CONTENT:        ", gCmntContent},
    {"COMR", 1, "  COMMERCIAL PRICE:       ", gCmrclPrice},
    {"COMR", 2, "             VALIDUNTIL:  ", gCmrclValidU},
    {"COMR", 3, "             CONTACTURL:  ", gCmrclContactU},
    {"COMR", 4, "             RECVAS:      ", gCmrclRecvAs},
    {"COMR", 5, "             SELLERNAME:  ", gCmrclSellerName},
    {"COMR", 6, "             PRODUCTDESC: ", gCmrclDesc},
};

// ---- Tests ----------------------------------------------------------------------------------

TEST(VamtdiShowId3, EveryFieldAsId3dumpReadsTheSameTag) {
    // One folder serves all cases because id3dump's files are overwritten each time.
    padtest::TempDir dir;
    struct Case {
        int encoding;
        std::u32string title;
    };
    // Four text encodings with non-ASCII titles; the UTF-16 title also holds a character beyond
    // U+FFFF.
    const Case cases[] = {
        {ID3_FIELD_TEXTENCODING_ISO_8859_1, U"Caf\u00e9 au lait"},
        {ID3_FIELD_TEXTENCODING_UTF_16, U"Caf\u00e9 \u0416 \U0001F3B5"},
        {ID3_FIELD_TEXTENCODING_UTF_16BE, U"\u0416\u0416"},
        {ID3_FIELD_TEXTENCODING_UTF_8, U"na\u00efve \u00e9t\u00e9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("encoding " + std::to_string(c.encoding));
        const Tag tag = fullTag(c.encoding, c.title);
        const std::string bytes = render(tag.get());
        const Json dumped = id3dump(dir, bytes);
        // Each successful show adds one to VAMTDIi_cnt, and the first line reports the new value.
        const UINT64 before = VAMTDIi_cnt;
        padtest::LogCapture log;
        EXPECT_EQ(
            vamtdii_showId3(__LINE__, "test", "x", bytes.data(), static_cast<UINT32>(bytes.size())),
            1u);
        const auto lines = log.messages();
        EXPECT_EQ(VAMTDIi_cnt, before + 1);
        // 15 lines: the count line, the 13 rows and the separator.
        ASSERT_EQ(lines.size(), 15u);
        EXPECT_EQ(lines.front(), "Recv Cnt: " + std::to_string(before + 1));
        EXPECT_EQ(lines.back(), kSeparator);
        for (size_t i = 0; i < std::size(kRows); ++i) {
            const Row &row = kRows[i];
            SCOPED_TRACE(row.label);
            const std::string text = lines[i + 1].substr(std::strlen(row.label));
            EXPECT_EQ(lines[i + 1].substr(0, std::strlen(row.label)), row.label);
            // ISO-8859-1 texts of an ISO-8859-1 frame are shown as they are; the rest is UTF-8.
            const bool latin1 =
                c.encoding == ID3_FIELD_TEXTENCODING_ISO_8859_1 ||
                (row.frame == std::string("COMR") && (row.field == 1 || row.field == 3));
            // id3dump reports UTF-8, so a Latin-1 text is converted before it is compared.
            EXPECT_EQ(latin1 ? latin1ToUtf8(text) : text,
                      dumpedField(dumped, row.frame, row.field));
            // The kept buffer holds the text as shown, without conversion.
            EXPECT_EQ(std::string(row.buffer), text);
        }
    }
}

// Junk of 21 bytes, a null buffer and a zero length each return 2, log only the null notice and
// the separator, and leave the count as it was.
TEST(VamtdiShowId3, NoTagLeavesTheCountAlone) {
    const std::string junk = "not an ID3 tag at all";
    const UINT64 before = VAMTDIi_cnt;
    for (const auto &[buf, len] :
         {std::pair<const char *, UINT32>{junk.data(), 21}, {nullptr, 0}, {junk.data(), 0}}) {
        padtest::LogCapture log;
        EXPECT_EQ(vamtdii_showId3(1, "f", "s", buf, len), 2u);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"   ID3 is NULL", kSeparator}));
    }
    EXPECT_EQ(VAMTDIi_cnt, before);
}

TEST(VamtdiShowId3, LongTextsAreShownWholeAndKeptCut) {
    Tag tag(id3_tag_new());
    std::u32string title(150, U'x');
    // The letters a to z repeat, so a cut at the wrong point changes the text.
    for (size_t i = 0; i < title.size(); ++i) title[i] = U'a' + static_cast<char32_t>(i % 26);
    setText(tag.get(), "TIT2", ID3_FIELD_TEXTENCODING_ISO_8859_1, title);
    setText(tag.get(), "TPE1", ID3_FIELD_TEXTENCODING_UTF_8, std::u32string(60, U'\u00e9'));
    const std::string bytes = render(tag.get());
    padtest::LogCapture log;
    ASSERT_EQ(vamtdii_showId3(1, "f", "s", bytes.data(), static_cast<UINT32>(bytes.size())), 1u);
    const auto lines = log.messages();
    const std::string whole(title.begin(), title.end());
    EXPECT_TRUE(padtest::contains(lines, "  TITLE:                  " + whole));
    // The log shows all 150 characters, but gTitle keeps only the first 99, one byte each in
    // ISO-8859-1.
    EXPECT_EQ(std::string(gTitle), whole.substr(0, 99));
    // 60 two-byte characters: 49 of them fit in 99 bytes, never half of one.
    std::string e;
    for (int i = 0; i < 49; ++i) e += "\xc3\xa9";
    EXPECT_EQ(std::string(gArtist), e);
}

TEST(VamtdiShowId3, ControlCharactersAreEscapedOnTheLogOnly) {
    Tag tag(id3_tag_new());
    // ESC and 0x9b in a Latin-1 frame; the printable "[2J" between them stays as it is.
    setText(tag.get(), "TIT2", ID3_FIELD_TEXTENCODING_ISO_8859_1,
            U"a\x1b[2Jb\x9b"
            U"c");
    setText(tag.get(), "TPE1", ID3_FIELD_TEXTENCODING_UTF_8, U"d\u009be\x7f");
    const std::string bytes = render(tag.get());
    padtest::LogCapture log;
    ASSERT_EQ(vamtdii_showId3(1, "f", "s", bytes.data(), static_cast<UINT32>(bytes.size())), 1u);
    const auto lines = log.messages();
    EXPECT_TRUE(padtest::contains(lines, "  TITLE:                  a\\x1b[2Jb\\x9bc"));
    EXPECT_TRUE(padtest::contains(lines, "  ARTIST:                 d\\u009be\\x7f"));
    // gTitle keeps the raw bytes, because escaping is applied only to the log.
    EXPECT_EQ(std::string(gTitle),
              "a\x1b[2Jb\x9b"
              "c");
}

// vamtdii_getFieldStr returns a new buffer, freed here with mem_release, that holds the field's
// text in the encoding asked for.
TEST(VamtdiGetFieldStr, RendersInTheAskedEncoding) {
    const Tag tag = fullTag(ID3_FIELD_TEXTENCODING_ISO_8859_1, U"Caf\u00e9");
    const id3_frame *title = id3_tag_findframe(tag.get(), "TIT2", 0);
    ASSERT_NE(title, nullptr);
    struct Case {
        int encoding;
        std::string bytes;
    };
    const Case cases[] = {
        {ID3_FIELD_TEXTENCODING_ISO_8859_1, "Caf\xe9"},
        {ID3_FIELD_TEXTENCODING_UTF_8, "Caf\xc3\xa9"},
        {ID3_FIELD_TEXTENCODING_UTF_16BE, std::string("\0C\0a\0f\0\xe9", 8)},
    };
    for (const Case &c : cases) {
        CHAR *text = vamtdii_getFieldStr(&title->fields[1], c.encoding);
        ASSERT_NE(text, nullptr);
        // Comparing one byte past the text also checks the terminator; for UTF-16BE the 8 bytes
        // are "Caf" and 0xE9 as four big-endian units.
        EXPECT_EQ(std::string(text, c.bytes.size() + 1), c.bytes + '\0');
        mem_release(__LINE__, "test", text);
    }
    // A string field with nothing set gives an empty text rather than null.
    union id3_field empty;
    id3_field_init(&empty, ID3_FIELD_TYPE_STRING);
    CHAR *text = vamtdii_getFieldStr(&empty, ID3_FIELD_TEXTENCODING_ISO_8859_1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    mem_release(__LINE__, "test", text);
    id3_field_finish(&empty);
}

// Every document these tests pass in is expected to return 2, whether or not fields are found.
std::vector<std::string> showXml(const std::string &doc) {
    padtest::LogCapture log;
    EXPECT_EQ(vamtdii_showXmlId3(42, "caller", "note", doc.data(), static_cast<UINT32>(doc.size())),
              2u);
    return log.messages();
}

// The 13 field lines at the end of the display (before nothing else).
std::vector<std::string> fieldLines(const std::vector<std::string> &lines) {
    // With fewer than 13 lines this returns nothing, so the size assertions fail.
    if (lines.size() < 13) return {};
    return {lines.end() - 13, lines.end()};
}

TEST(VamtdiShowXml, OnlyATitle) {
    const auto lines = showXml("<PSD><Song><Title>Blue in Green</Title></Song></PSD>");
    ASSERT_GE(lines.size(), 7u + 13u);
    EXPECT_EQ(lines[0], kSeparator);
    // The document is 52 bytes long: 34 is that length in hex, and 52 is the same length in
    // decimal.
    EXPECT_EQ(lines[1], "vamtdii_showXmlId3:  ID3 fields (34 [52]) -- from 'caller:42' note");
    EXPECT_EQ(lines[2], "xmlcmsg_xmlReadMemory ...");
    EXPECT_EQ(lines[4], "vamtdii Extract XML PAD fields from memory tree (0x34 - 52");
    EXPECT_EQ(lines[5], "Dump XML PAD (for VAM channel)");
    const auto fields = fieldLines(lines);
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[0], "  TITLE:       Blue in Green");
    // Each field missing from the document shows its label from vamtdi_padFields followed by
    // "(null)".
    for (size_t i = 1; i < 13; ++i) {
        EXPECT_EQ(fields[i], std::string(vamtdi_padFields[i].label) + "(null)");
    }
}

TEST(VamtdiShowXml, EveryFieldOfTheValidExampleThenAgain) {
    // Read from the source tree, found through PSDLINK_SOURCE_DIR.
    const std::string doc = padtest::readFile(padtest::sourceDir() / "examples/pad/valid.xml");
    // Twice: the parser's clean-up after the first leaves it usable for the second.
    for (int round = 0; round < 2; ++round) {
        const auto fields = fieldLines(showXml(doc));
        ASSERT_EQ(fields.size(), 13u);
        EXPECT_EQ(fields[0], "  TITLE:       Blue in Green");
        EXPECT_EQ(fields[5], "  DESCRIPTION: Up next");
        EXPECT_EQ(fields[8], "  VALIDUNTIL:  20271231");
        EXPECT_EQ(fields[10], "  RECVAS:      1");
        EXPECT_EQ(fields[12], "  PRODUCTDESC: Kind of Blue on CD");
    }
}

TEST(VamtdiShowXml, AnId3TagOrNoDocument) {
    // An ID3 tag given as the document logs only the separator and the heading.
    const std::string tag = render(fullTag(0, U"t").get());
    padtest::LogCapture log;
    EXPECT_EQ(vamtdii_showXmlId3(1, nullptr, nullptr, tag.data(), static_cast<UINT32>(tag.size())),
              2u);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);  // the separator and the heading, nothing more
    // A null caller and a null note print as "(null)".
    EXPECT_NE(lines[1].find("from '(null):1' (null)"), std::string::npos);

    // Text that is not XML and an unclosed element still end with all 13 rows, each "(null)".
    for (const std::string &junk : {std::string("not xml"), std::string("<PSD><Title>x")}) {
        const auto fields = fieldLines(showXml(junk));
        ASSERT_EQ(fields.size(), 13u);
        for (size_t i = 0; i < 13; ++i)
            EXPECT_EQ(fields[i], std::string(vamtdi_padFields[i].label) + "(null)");
    }
}

TEST(VamtdiShowXml, ControlCharactersAreEscaped) {
    const auto fields = fieldLines(showXml("<PSD><Title>a&#x9b;b\tc&#x7f;</Title></PSD>"));
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[0], "  TITLE:       a\\u009bb\\x09c\\x7f");
}

}  // namespace
