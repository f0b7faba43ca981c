// Tests of id3dump as a program: JSON that stays valid whatever the tag holds, the render of a
// tag that renders to nothing, bounded input and one-line usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "id3_bytes.h"
#include "tool_child.h"

namespace {

using id3test::Bytes;
using id3test::operator+;
using tooltest::Result;

Result id3dump(const psdtest::TempDir &dir, std::vector<std::string> args,
               const std::string &input = "") {
    return tooltest::Child(ID3DUMP_PATH, dir, std::move(args), input).wait();
}

std::string str(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// An ID3v2.3 tag of one TIT2 frame with this body (encoding byte first).
std::string titleTag(const Bytes &body) {
    return str(id3test::tagBytes(3, 0, id3test::v23Frame("TIT2", body)));
}

// What id3dump prints for the title's text list.
std::string titleValue(const Result &r) {
    const std::string key = "\"type\": \"STRINGLIST\", \"value\": [";
    const size_t at = r.out.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t end = r.out.find("]}", at);
    return r.out.substr(at + key.size(), end - at - key.size());
}

// Texts that JSON (or a terminal) cannot take raw: a UTF-8 frame that encodes a surrogate, which
// has no code point, used to print "\ud800" alone, which JSON readers reject.
TEST(Id3dump, JsonStaysValidAndControlsAreEscaped) {
    psdtest::TempDir dir;
    struct Case {
        const char *name;
        Bytes body;
        std::string value;
    };
    const Case cases[] = {
        {"UTF-8 surrogate", id3test::bytes({3, 'a', 0xED, 0xA0, 0x80, 'b'}),
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"ISO-8859-1 controls", id3test::bytes({0, 'a', 0x1B, '[', 0x9B, 0x7F, '"', '\\', 0xE9}),
         "\"a\\u001b[\\u009b\\u007f\\\"\\\\\xC3\xA9\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = id3dump(dir, {}, titleTag(c.body));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(titleValue(r), c.value);
        EXPECT_EQ(r.out.find("\\ud"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
    }
}

// An ID3v2.2 tag's frames are all marked to be discarded on change, so its render is empty:
// the render file must be there and empty (writing it used to hand fwrite a null buffer).
TEST(Id3dump, RenderOfATagThatRendersToNothingIsAnEmptyFile) {
    psdtest::TempDir dir;
    const std::string tag = str(
        id3test::tagBytes(2, 0, id3test::v22Frame("TT2", id3test::bytes({0, 'S', 'o', 'n', 'g'}))));
    const std::string out = dir.file("render.id3");
    std::ofstream(out) << "old content";
    const Result r = id3dump(dir, {"--render", out}, tag);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"id\": \"TIT2\""), std::string::npos) << r.out;
    EXPECT_TRUE(std::ifstream(out).good());
    EXPECT_EQ(tooltest::slurp(out), "");
}

// Only the tag is read: an endless input ends with an error (the child is killed after 30
// seconds otherwise, which fails the test), and a header claiming 256 MiB is refused unread.
TEST(Id3dump, InputIsBounded) {
    psdtest::TempDir dir;
    const Result device = id3dump(dir, {"/dev/zero"});
    EXPECT_EQ(device.status, 1);
    EXPECT_NE(device.err.find("no ID3 tag that parses"), std::string::npos) << device.err;

    const Result huge = id3dump(
        dir, {}, str(id3test::text("ID3") + id3test::bytes({4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F})));
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("more than the 16 MiB id3dump reads"), std::string::npos) << huge.err;

    // An ID3v1 tag at the end of a file is still found, through a file and through a pipe.
    Bytes v1 = id3test::text("TAG") + Bytes(125, 0);
    std::copy_n("Title", 5, v1.begin() + 3);
    const std::string song = std::string(300000, '\xAA') + str(v1);
    const std::string file = dir.file("song.mp3");
    std::ofstream(file, std::ios::binary) << song;
    for (const Result &r : {id3dump(dir, {file}), id3dump(dir, {"-"}, song)}) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(titleValue(r), "\"Title\"");
    }
}

TEST(Id3dump, UsageErrorsAreOneLineAndHelpSucceeds) {
    psdtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    const Case cases[] = {
        {{"--bogus"}, "id3dump: unknown option '--bogus'"},
        {{"a", "b"}, "id3dump: one input at most, and 'b' is a second"},
        {{"--render"}, "id3dump: --render needs a file name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        const Result r = id3dump(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_TRUE(tooltest::isOneLine(r.err)) << r.err;
    }
    const Result help = id3dump(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: id3dump", 0), 0u);
}

}  // namespace
