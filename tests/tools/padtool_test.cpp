// padtool run as a program: the shipped example documents, PSD files from psdtool turned into PAD
// documents that validate and show the same texts, and its handling of bad input and usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_child.h"

namespace {

using tooltest::Child;
using tooltest::Result;

// SOURCE_DIR is set when the test is compiled, so the examples and schema are read from the source
// tree wherever the test runs.
const std::string kSource = SOURCE_DIR;
const std::string kValid = kSource + "/examples/pad/valid.xml";
const std::string kInvalid = kSource + "/examples/pad/invalid.xml";
const std::string kSchema = kSource + "/config/quillonpsd.xsd";

// Runs padtool in dir with args and feeds input on its standard input.
Result padtool(const psdtest::TempDir &dir, std::vector<std::string> args,
               const std::string &input = "") {
    return Child(PADTOOL_PATH, dir, std::move(args), input).wait();
}

// Opened in binary mode so the text is written byte for byte.
void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Padtool, ShowsTheFieldsOfADocument) {
    psdtest::TempDir dir;
    const Result r = padtool(dir, {"show", kValid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "  TITLE:       Blue in Green\n"
              "  ARTIST:      Miles Davis\n"
              "  ALBUM:       Kind of Blue\n"
              "  TRACK:       3\n"
              "  GENRE:       Jazz\n"
              "  DESCRIPTION: Up next\n"
              "  BODY:        Side one, recorded in 1959\n"
              "  PRICE:       USD9.99\n"
              "  VALIDUNTIL:  20271231\n"
              "  CONTACTURL:  https://shop.example/kind-of-blue\n"
              "  RECVAS:      1\n"
              "  SELLERNAME:  Station Shop\n"
              "  PRODUCTDESC: Kind of Blue on CD\n");
    // From standard input, a missing element as (null), controls escaped.
    const Result in = padtool(dir, {"show", "-"}, "<PSD><Title>a&#x7f;[2J&#x9b;b</Title></PSD>");
    EXPECT_EQ(in.status, 0);
    EXPECT_NE(in.out.find("  TITLE:       a\\x7f[2J\\u009bb\n"), std::string::npos) << in.out;
    EXPECT_NE(in.out.find("  ARTIST:      (null)\n"), std::string::npos);
}

TEST(Padtool, ValidatesWithLineNumbers) {
    psdtest::TempDir dir;
    const Result ok = padtool(dir, {"validate", "--schema", kSchema, kValid});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, kValid + " validates\n");

    const Result bad = padtool(dir, {"validate", "--schema", kSchema, kInvalid});
    EXPECT_EQ(bad.status, 1);
    // Each finding carries the file name and its line number, so every expected text starts with
    // kInvalid.
    for (const char *line : {":5: Element 'Title'", ":9: Element 'ValidUntil'",
                             ":10: Element 'RecvAs'", ":12: Element 'Tempo'"}) {
        EXPECT_NE(bad.out.find(kInvalid + line), std::string::npos) << line << "\n" << bad.out;
    }
    EXPECT_NE(bad.out.find(kInvalid + " fails to validate\n"), std::string::npos);

    // Not well-formed: libxml2's finding with its line, and the verdict.
    const Result broken = padtool(dir, {"validate", "--schema", kSchema, "-"}, "<PSD>\n<Title>\n");
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.out.find("-:3: "), std::string::npos) << broken.out;
    EXPECT_NE(broken.out.find("- fails to validate\n"), std::string::npos);
}

TEST(Padtool, FindsTheSchemaInTheWorkingDirectoryOrConfig) {
    psdtest::TempDir dir;
    // Run from the source tree, as the Try it commands are: config/quillonpsd.xsd.
    std::string cmd = "cd '" + kSource + "' && '" PADTOOL_PATH "' validate examples/pad/valid.xml";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // From a folder with neither: one clear error line, status 1.
    const std::string here = dir.file("");
    cmd = "cd '" + here + "' && '" PADTOOL_PATH "' validate '" + kValid + "' 2>" + dir.file("e");
    // WEXITSTATUS is applied to system's return value directly.
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 1);
    const std::string err = tooltest::slurp(dir.file("e"));
    EXPECT_TRUE(tooltest::isOneLine(err)) << err;
    EXPECT_NE(err.find("config/quillonpsd.xsd' could not be read or parsed"), std::string::npos)
        << err;
}

TEST(Padtool, FromPsdGivesADocumentThatValidatesAndShowsTheSameTexts) {
    psdtest::TempDir dir;
    // The title holds <, &, > and a quote. In the XML the first three must become entities while
    // the quote stays as it is in element content, and show must turn them back.
    const std::string psd = dir.file("song.psd");
    const Result saved =
        Child(PSDTOOL_PATH, dir,
              {"save",           psd,           "--title",         "Caf\xc3\xa9 <&> \"x\"",
               "--artist",       "Miles Davis", "--comment-title", "Up next",
               "--comment-desc", "Side one",    "--price",         "USD9.99",
               "--valid-until",  "20271231",    "--contact-url",   "http://x.example",
               "--recv-as",      "1",           "--seller",        "Shop",
               "--product-desc", "CD"})
            .wait();
    ASSERT_EQ(saved.status, 0) << saved.err;
    const Result pad = padtool(dir, {"from-psd", psd});
    ASSERT_EQ(pad.status, 0) << pad.err;
    EXPECT_NE(pad.out.find("<Title>Caf\xc3\xa9 &lt;&amp;&gt; \"x\"</Title>"), std::string::npos)
        << pad.out;
    write(dir.file("song.xml"), pad.out);
    const Result valid = padtool(dir, {"validate", "--schema", kSchema, dir.file("song.xml")});
    EXPECT_EQ(valid.status, 0) << valid.out;
    const Result shown = padtool(dir, {"show", dir.file("song.xml")});
    EXPECT_EQ(shown.status, 0);
    for (const char *line :
         {"  TITLE:       Caf\xc3\xa9 <&> \"x\"\n", "  ARTIST:      Miles Davis\n",
          "  ALBUM:       (null)\n", "  DESCRIPTION: Up next\n", "  BODY:        Side one\n",
          "  PRICE:       USD9.99\n", "  VALIDUNTIL:  20271231\n", "  RECVAS:      1\n",
          "  PRODUCTDESC: CD\n"}) {
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
    }
    // UTF-8 frames: a character past U+FFFF kept, a control character as U+FFFD.
    ASSERT_EQ(Child(PSDTOOL_PATH, dir,
                    {"save", psd, "--encoding", "utf8", "--title",
                     "a\x01"
                     "b\xf0\x9f\x8e\xb5"})
                  .wait()
                  .status,
              0);
    // The title was saved as UTF-8 with byte 0x01 and a four-byte character. The control character
    // comes out as U+FFFD (EF BF BD) and the four-byte character is kept unchanged.
    const Result wide = padtool(dir, {"from-psd", psd});
    EXPECT_NE(wide.out.find("<Title>a\xef\xbf\xbd"
                            "b\xf0\x9f\x8e\xb5</Title>"),
              std::string::npos)
        << wide.out;
    // Only the song: no empty groups.
    ASSERT_EQ(Child(PSDTOOL_PATH, dir, {"save", psd, "--title", "Only"}).wait().status, 0);
    // Compared whole: with only a title set, the document must hold the Song group alone.
    const Result only = padtool(dir, {"from-psd", psd});
    EXPECT_EQ(only.out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PSD>\n  <Song>\n    "
              "<Title>Only</Title>\n  </Song>\n</PSD>\n");
}

TEST(Padtool, BadInputAndUsage) {
    psdtest::TempDir dir;
    // A mebibyte of spaces plus the tags goes just past the 1 MiB limit that the big.xml case
    // expects.
    write(dir.file("big.xml"), "<PSD>" + std::string(1 << 20, ' ') + "</PSD>");
    // This name contains ESC. It is used in the "extra" case so that the final check in the loop
    // tests a raw control character in a file name.
    write(dir.file("ctl\x1b]name.xml"), "<PSD/>");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // Status 1 marks input that cannot be used and status 2 a usage error. Every message must be
    // one line.
    const Case cases[] = {
        {{"show", dir.file("missing.xml")}, 1, "cannot open"},
        {{"show", dir.file("big.xml")}, 1, "larger than 1 MiB"},
        {{"show", dir.file("")}, 1, "is a folder"},
        {{"show", "-"}, 1, "not a well-formed XML document"},
        {{"from-psd", kValid}, 1, "holds no ID3 tag"},
        {{"validate", "--schema", dir.file("none.xsd"), kValid}, 1, "could not be read"},
        {{"show", dir.file("ctl\x1b]name.xml"), "extra"}, 2, "takes one FILE"},
        {{"frobnicate", kValid}, 2, "unknown command"},
        {{"show", "--bogus", kValid}, 2, "unknown option"},
        {{"show", "--schema", kSchema, kValid}, 2, "belongs to validate"},
        {{"validate", kValid, "--schema"}, 2, "needs a file name"},
        {{}, 2, "a command is needed"},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const auto &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const Result r = padtool(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(tooltest::isOneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }
    // This file is missing, so its name appears in the error, and its ESC must show as \x1b.
    const Result missingName = padtool(dir, {"show", dir.file("no\x1b[31mfile")});
    EXPECT_NE(missingName.err.find("no\\x1b[31mfile"), std::string::npos) << missingName.err;
    const Result help = padtool(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: padtool show FILE"), std::string::npos);
}

}  // namespace
