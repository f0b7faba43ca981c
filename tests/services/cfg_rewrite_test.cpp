// Rewrites of the configuration database on real files: the new text byte for byte for every
// value form, the refusals that leave the file as it was, and the file replaced whole (mode,
// owner, symbolic links, no leftovers).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_fixture.h"

namespace {

using cfgtest::errorLine;
using cfgtest::readFile;

// Wraps a message the way the module's error line reads, "cfg:L: [msg]". Nesting two calls builds
// the outer-and-inner form of a failed setting, e.g. line("error setting values [" + line("x") +
// "]").
std::string line(const std::string &msg) {
    return "cfg:L: [" + msg + "]";
}

// Values handed to cfg_setVal, laid out as the module reads them.
struct Values {
    // Selects the layout data() builds: 'q' is one quoted text, 's' an array of CHAR pointers, and
    // 'd', 'x', 'f' are numbers packed as four-byte SINT32, UINT32 or FLOAT32.
    char kind;  // 'd', 'x', 'f', 's' or 'q'
    std::vector<double> numbers;
    std::vector<std::string> texts;

    // Backing storage for the block data() returns. The pointer handed to cfg_setVal points into
    // these vectors or into texts, so it is valid only while this object lives unchanged.
    std::vector<unsigned char> bytes = {};
    std::vector<const CHAR *> pointers = {};

    // Returns the block for this kind: the quoted text itself, the array of the texts' c_str
    // pointers, or the numbers cast one by one and laid end to end. For example, 'd' with {7, 8}
    // gives eight bytes, SINT32 7 then SINT32 8.
    const void *data() {
        if (kind == 'q') return texts[0].c_str();
        if (kind == 's') {
            for (const std::string &t : texts) pointers.push_back(t.c_str());
            return pointers.data();
        }
        for (double v : numbers) {
            unsigned char four[4];
            if (kind == 'f') {
                const FLOAT32 f = static_cast<FLOAT32>(v);
                // memcpy keeps the value's raw bytes without casting a pointer between float and
                // byte types.
                std::memcpy(four, &f, 4);
            } else if (kind == 'd') {
                const SINT32 d = static_cast<SINT32>(v);
                std::memcpy(four, &d, 4);
            } else {
                // The double is cast to an unsigned integer, so 255 arrives as 0xff and 0xabc as
                // 2748.
                const UINT32 x = static_cast<UINT32>(v);
                std::memcpy(four, &x, 4);
            }
            bytes.insert(bytes.end(), four, four + 4);
        }
        return bytes.data();
    }
    // Count passed beside the block: one for quoted text whatever its length, otherwise the number
    // of texts or numbers.
    UINT32 len() const {
        return static_cast<UINT32>(kind == 'q' ? 1 : kind == 's' ? texts.size() : numbers.size());
    }
};

struct RewriteCase {
    const char *what;
    const char *before;  // the element line before the rewrite
    Values values;
    // The whole expected element line after the rewrite, compared byte for byte.
    const char *after;
};

// The expected lines keep everything up to and including the colon (count, format word and the
// blank or tab before the colon) and replace the rest up to the semicolon with the new values
// joined by commas and no blanks. "v=%d\t: 42;" with -5 becomes "v=%d\t:-5;". Floats print through
// the line's own format word: "%5.1f" with 3.14159 gives "  3.1", and plain "%f" gives six
// decimals. Values beyond N are all written, a list over several lines collapses to one line, and
// quoted text replaces everything between the first and last quote.
const RewriteCase kRewrites[] = {
    {"decimal list keeps count and word", "v=(2)%d : 1 2;", {'d', {7, 8}, {}}, "v=(2)%d :7,8;"},
    {"single decimal", "v=%d\t: 42;", {'d', {-5}, {}}, "v=%d\t:-5;"},
    {"float", "v=%f : 1.5;", {'f', {2.25}, {}}, "v=%f :2.250000;"},
    {"float with width and precision", "v=%5.1f : 0;", {'f', {3.14159}, {}}, "v=%5.1f :  3.1;"},
    {"float with length letter", "v=%lf : 0;", {'f', {0.5}, {}}, "v=%lf :0.500000;"},
    {"hex", "v=%x : 0x1;", {'x', {255}, {}}, "v=%x :0xff;"},
    {"padded hex list", "v=(2)%04x : 0x1;", {'x', {1, 0xabc}, {}}, "v=(2)%04x :0x0001,0x0abc;"},
    {"text list", "v=(3)%s : a b;", {'s', {}, {"x", "y", "z"}}, "v=(3)%s :x,y,z;"},
    {"quoted text", "v=\"old\"", {'q', {}, {"new value"}}, "v=\"new value\""},
    {"quoted text with inner quotes", "v=\"a \"b\" c\"", {'q', {}, {"q"}}, "v=\"q\""},
    {"more values than N", "v=(2)%d : 1;", {'d', {1, 2, 3}, {}}, "v=(2)%d :1,2,3;"},
    {"list over lines", "v=(3)%d :\n 1,\n 2;", {'d', {9}, {}}, "v=(3)%d :9;"},
};

class CfgRewrite : public cfgtest::TempDir {
  protected:
    // Names in the folder, sorted.
    std::vector<std::string> listing() const {
        // Used to show that a rewrite, refused or not, leaves no extra file in the folder.
        std::vector<std::string> names;
        for (const auto &e : cfgtest::fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// [FIRST] and [THIRD] also hold an element v, and K holds another element. The exact comparison of
// the whole file therefore shows that only K's v changed and every other byte stayed.
TEST_F(CfgRewrite, NewTextByteForByte) {
    const std::string head = "[FIRST]\nv=%d : 1;\n\n[K]\nother=%d : 5;\n";
    const std::string tail = "\nlast=\"x\"\n\n[THIRD]\nv=(2)%d : 3 4;\n\n";
    // c is a copy because data() fills the vectors inside its Values, which the const table could
    // not allow.
    for (RewriteCase c : kRewrites) {
        SCOPED_TRACE(c.what);
        const std::string main = open(head + c.before + tail);
        ASSERT_EQ(cfg_setVal("K", "v", c.values.data(), c.values.len()), CFG_OK) << errorLine();
        EXPECT_EQ(readFile(main), head + c.after + tail);
    }
}

TEST_F(CfgRewrite, LookupReadsRewrittenValues) {
    // The file's N is 2, so after three values are written only the first two read back.
    open("[K]\nv=(2)%d : 1;\nq=\"old\"\n\n");
    Values three{'d', {4, 5, 6}, {}};
    ASSERT_EQ(cfg_setVal("K", "v", three.data(), 3), CFG_OK);
    SINT32 got[2] = {};
    // Passing the address of a caller array makes the lookup fill that array rather than allocate
    // a block.
    SINT32 *block = got;
    UINT32 n = 0;
    ASSERT_EQ(cfg_getVal("K", "v", &block, &n), CFG_OK);
    EXPECT_EQ(n, 2u);  // N stays 2
    EXPECT_EQ(got[0], 4);
    EXPECT_EQ(got[1], 5);

    // A quoted text goes in as a plain C string with length 1. Its inner quotes survive because a
    // lookup reads up to the last quote on the line.
    ASSERT_EQ(cfg_setVal("K", "q", "fresh \"text\"", 1), CFG_OK);
    CHAR *text = nullptr;
    ASSERT_EQ(cfg_getVal("K", "q", &text, &n), CFG_OK);
    EXPECT_STREQ(text, "fresh \"text\"");
    cfg_free(&text);
}

TEST_F(CfgRewrite, RefusalsLeaveTheFileUnchanged) {
    // Each refusal case below targets its own element, and the 100 trailing '#' bytes show that
    // bytes past the last record are kept too.
    const std::string original =
        "[K]\nv=(2)%d : 1 2;\nq=\"old\"\nn=%nd : 5;\ns=(2)%s : a;\nbad=%q : 1;\n\n" +
        std::string(100, '#');
    const SINT32 one = 1;
    const CHAR *noText = nullptr;
    struct {
        const char *what, *element;
        const void *data;
        UINT32 len;
        std::string error;
    } cases[] = {
        {"zero values", "v", &one, 0,
         line("error setting values [" + line("print values length = 0") + "]")},
        {"empty quoted text", "q", "", 1,
         line("error setting values [" + line("error printing output values: \"\"") + "]")},
        {"format word that cannot print a value", "n", &one, 1,
         line("error setting values [" + line("error printing output values: \"%nd\"") + "]")},
        {"null text pointer", "s", &noText, 1,
         line("error setting values [" + line("error printing output values: \"\"") + "]")},
    };
    const std::string main = open(original);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case fails before anything is written: a length of zero, an empty quoted text, a
        // format word such as "%nd", or a null pointer inside the text array.
        EXPECT_EQ(cfg_setVal("K", c.element, c.data, c.len), CFG_ERROR);
        EXPECT_EQ(errorLine(), c.error);
        EXPECT_EQ(readFile(main), original);
    }
    // A value that no lookup can read counts as absent, as it does for the lookups.
    for (const char *element : {"missing", "bad"}) {
        SCOPED_TRACE(element);
        EXPECT_EQ(cfg_setVal("K", element, &one, 1), CFG_ERROR);
        EXPECT_EQ(errorLine(), line(std::string(" [K]") + element + "= - Element not found "));
        EXPECT_EQ(readFile(main), original);
    }
    // No temporary file is left behind by any of the refusals.
    EXPECT_EQ(listing(), std::vector<std::string>{"main.cfg"});
}

TEST_F(CfgRewrite, TextBehindANulByteIsKept) {
    // Lookups see the text up to a stray NUL; a rewrite must not cut off what lies behind it.
    const std::string tail = std::string("\0[L]\nw=%d : 2;\n\n", 16);
    const std::string main = open("[K]\nv=%d : 1;\n\n" + tail);
    const SINT32 seven = 7;
    ASSERT_EQ(cfg_setVal("K", "v", &seven, 1), CFG_OK) << errorLine();
    EXPECT_EQ(readFile(main), "[K]\nv=%d :7;\n\n" + tail);
}

TEST_F(CfgRewrite, RewriteThatWouldReachTheSizeLimitIsRefused) {
    // The record is 15 bytes, so original is exactly 65,000 bytes. Replacing the 5 characters of
    // "short" with the 540 of fits gives 65,000 - 5 + 540 = 65,535 bytes, and one more character
    // would reach the 65,536 that lookups refuse to read.
    const std::string record = "[K]\nq=\"short\"\n\n";
    const std::string original = record + std::string(65000 - record.size(), '#');
    const std::string main = open(original);
    const std::string fits(65535 - 65000 + 5, 'a');  // makes the file 65,535 bytes
    const std::string tooLong = fits + "a";          // 65,536 bytes could not be read back
    ASSERT_EQ(cfg_setVal("K", "q", tooLong.c_str(), 1), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error could not build output string"));
    EXPECT_EQ(readFile(main), original);
    // A value far over the limit fails the same way and leaves neither a changed file nor a
    // leftover file.
    const std::string huge(200000, 'b');
    ASSERT_EQ(cfg_setVal("K", "q", huge.c_str(), 1), CFG_ERROR);
    EXPECT_EQ(readFile(main), original);
    EXPECT_EQ(listing(), std::vector<std::string>{"main.cfg"});

    ASSERT_EQ(cfg_setVal("K", "q", fits.c_str(), 1), CFG_OK) << errorLine();
    EXPECT_EQ(readFile(main).size(), 65535u);
    CHAR *text = nullptr;
    // A null length pointer is accepted for quoted text, and the longest text that fits reads back
    // whole.
    ASSERT_EQ(cfg_getVal("K", "q", &text, nullptr), CFG_OK);
    EXPECT_EQ(std::string(text), fits);
    cfg_free(&text);
}

TEST_F(CfgRewrite, ReplacesTheFileKeepingModeOwnerAndLinks) {
    // main.cfg is a symbolic link to real/target.cfg. The target gets mode 0640 and, only when
    // running as root (chown needs it), a different owner, so the test can check that the rewrite
    // keeps all of these.
    file("real/target.cfg", "[K]\nv=%d : 1;\n\n");
    ASSERT_EQ(symlink("real/target.cfg", path("main.cfg").c_str()), 0);
    const std::string target = path("real/target.cfg").string();
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(cfg_init(path("main.cfg").c_str()), CFG_OK) << errorLine();

    const SINT32 seven = 7;
    ASSERT_EQ(cfg_setVal("K", "v", &seven, 1), CFG_OK) << errorLine();
    struct stat link {};
    ASSERT_EQ(lstat(path("main.cfg").c_str(), &link), 0);
    // The link is still a link after the rewrite, and the new text lands in its target.
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(readFile(target), "[K]\nv=%d :7;\n\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    // The target's folder holds only target.cfg afterwards, so no temporary file is left beside
    // it.
    std::vector<std::string> real;
    for (const auto &e : cfgtest::fs::directory_iterator(path("real")))
        real.push_back(e.path().filename().string());
    EXPECT_EQ(real, std::vector<std::string>{"target.cfg"});
}

TEST_F(CfgRewrite, FolderWithoutWritePermissionRefusesTheRewrite) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    const std::string text = "[K]\nv=%d : 1;\n\n";
    const std::string main = file("locked/main.cfg", text);
    ASSERT_EQ(cfg_init(main.c_str()), CFG_OK) << errorLine();
    // The file itself stays writable and only its folder loses write permission, so the failure
    // comes from creating a new file next to it.
    ASSERT_EQ(chmod(path("locked").c_str(), 0555), 0);
    const SINT32 two = 2;
    EXPECT_EQ(cfg_setVal("K", "v", &two, 1), CFG_ERROR);
    const std::string error = errorLine();
    // The rewrite first opens a file named ".main.cfg." plus a suffix in the same folder. Only the
    // prefix is checked, with rfind(start, 0) == 0, because the suffix is not fixed.
    const std::string start =
        "cfg:L: [file open failed for " + path("locked").string() + "/.main.cfg.";
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_NE(error.find("[Permission denied]]"), std::string::npos) << error;
    EXPECT_EQ(readFile(main), text);
    chmod(path("locked").c_str(), 0755);
}

TEST_F(CfgRewrite, FirstFileWithTheElementIsRewrittenAndNoOther) {
    // main.cfg's include records list one.cfg and then two.cfg with base "./". v sits in both
    // files, "only" sits in two.cfg, and "broken" is malformed in one.cfg but well formed in
    // two.cfg.
    const std::string mainText =
        "[INCLUDE/PARAMS]\nbase=\"./\"\n\n[INCLUDES/RW]\nfn1=\"one.cfg\"\nfn2=\"two.cfg\"\n\n"
        "[K]\nmain=%d : 0;\n\n";
    const std::string oneText = "[K]\nv=%d : 1;\nbroken=%q : 1;\n\n";
    const std::string twoText = "[K]\nv=%d : 2;\nonly=%d : 2;\nbroken=%d : 2;\n\n";
    file("one.cfg", oneText);
    file("two.cfg", twoText);
    const std::string main = open(mainText);
    const SINT32 nine = 9;

    // v is in both included files, and only the first, one.cfg, is rewritten.
    ASSERT_EQ(cfg_setVal("K", "v", &nine, 1), CFG_OK);
    EXPECT_EQ(readFile(path("one.cfg")), "[K]\nv=%d :9;\nbroken=%q : 1;\n\n");
    EXPECT_EQ(readFile(path("two.cfg")), twoText);

    ASSERT_EQ(cfg_setVal("K", "only", &nine, 1), CFG_OK);
    EXPECT_EQ(readFile(path("two.cfg")), "[K]\nv=%d : 2;\nonly=%d :9;\nbroken=%d : 2;\n\n");

    // A malformed value is passed over by the lookups, which read the next file's; the rewrite
    // goes where they will read it.
    SINT32 seen = 0;
    SINT32 *block = &seen;
    ASSERT_EQ(cfg_getVal("K", "broken", &block, nullptr), CFG_OK);
    EXPECT_EQ(seen, 2);
    ASSERT_EQ(cfg_setVal("K", "broken", &nine, 1), CFG_OK) << errorLine();
    EXPECT_EQ(readFile(path("one.cfg")), "[K]\nv=%d :9;\nbroken=%q : 1;\n\n");
    EXPECT_EQ(readFile(path("two.cfg")), "[K]\nv=%d : 2;\nonly=%d :9;\nbroken=%d :9;\n\n");
    ASSERT_EQ(cfg_getVal("K", "broken", &block, nullptr), CFG_OK);
    EXPECT_EQ(seen, 9);
    EXPECT_EQ(readFile(main), mainText);

    // A well-formed value that cannot be rewritten where lookups find it first is not written
    // elsewhere.
    const std::string twoBefore = readFile(path("two.cfg"));
    // A length of 0 fails at one.cfg's v, which lookups find first, and two.cfg's v is left
    // untouched.
    EXPECT_EQ(cfg_setVal("K", "v", &nine, 0), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error setting values [" + line("print values length = 0") + "]"));
    EXPECT_EQ(readFile(path("two.cfg")), twoBefore);
}

}  // namespace

namespace {

// Builds the nested error line of a value refused by printing, with the reason quoted inside.
std::string printRefused(const std::string &why) {
    return line("error setting values [" + line("error printing output values: \"" + why + "\"") +
                "]");
}

// Values whose text would add, cut or hide records and elements, or could not be read again:
// each is refused with the print error and the file keeps every byte.
TEST_F(CfgRewrite, ValuesThatWouldChangeTheFileStructureAreRefused) {
    const std::string original =
        "[STATION]\nname=\"Studio A\"\nhosts=(2)%s : alpha beta;\nmask=%x : 0x1F;\n\n"
        "[NET]\nmask=%x : 0xFF;\n\n";
    struct Case {
        const char *what, *element;
        Values values;
        std::string why;
    };
    // The first case would close the quote, leave the record and plant a second [NET] whose mask
    // reads 0xBAD. The others cover each reason for refusal: any line feed in quoted text; an
    // empty list text; a blank, comma, semicolon or line feed in a list text; a bracketed key such
    // as "[NET]" or "[NEW]"; or a later element's "mask=%x : 0xBAD;".
    const Case cases[] = {
        {"quoted text that injects a record",
         "name",
         {'q', {}, {"x\"\n\n[NET]\nmask=%x : 0xBAD;\n\n[OLD]\nz=\"y"}},
         "line feed in text"},
        {"quoted text with a blank line",
         "name",
         {'q', {}, {"first\n\nsecond"}},
         "line feed in text"},
        {"quoted text with one line feed", "name", {'q', {}, {"a\nb"}}, "line feed in text"},
        {"empty list text", "hosts", {'s', {}, {"alpha", ""}}, "empty text"},
        {"list text with a blank", "hosts", {'s', {}, {"a b"}}, "separator or \";\" in text"},
        {"list text with a comma", "hosts", {'s', {}, {"a,b"}}, "separator or \";\" in text"},
        {"list text with a semicolon", "hosts", {'s', {}, {"a;b"}}, "separator or \";\" in text"},
        {"list text with a line feed",
         "hosts",
         {'s', {}, {"a\n\nb"}},
         "separator or \";\" in text"},
        {"quoted text holding a later record's key",
         "name",
         {'q', {}, {"see [NET] here"}},
         "key in text"},
        {"quoted text holding a key no record has", "name", {'q', {}, {"[NEW]"}}, "key in text"},
        {"quoted text holding a later element",
         "name",
         {'q', {}, {"mask=%x : 0xBAD;"}},
         "element name in text"},
    };
    const std::string main = open(original);
    // A copy, because data() writes into the Values it is called on.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cfg_setVal("STATION", c.element, c.values.data(), c.values.len()), CFG_ERROR);
        EXPECT_EQ(errorLine(), printRefused(c.why));
        EXPECT_EQ(readFile(main), original);
    }
    // NET's mask still reads 0xFF, so no refused text reached the file.
    UINT32 mask = 0;
    UINT32 *block = &mask;
    ASSERT_EQ(cfg_getVal("NET", "mask", &block, nullptr), CFG_OK);
    EXPECT_EQ(mask, 0xFFu);
    EXPECT_EQ(listing(), std::vector<std::string>{"main.cfg"});
}

// Texts that keep the structure go through and read back unchanged.
TEST_F(CfgRewrite, TextsThatKeepTheStructureReadBack) {
    open("[STATION]\nname=\"Studio A\"\nhosts=(2)%s : alpha beta;\n\n[NET]\nmask=%x : 0xFF;\n\n");
    // These pass although the refused texts above look alike: "[STATION] again" holds the key of
    // the record being written, "mask= of NET" is not the later element line, and blanks, commas
    // and tabs are allowed in quoted text.
    for (const char *text :
         {"say \"hi\"", "[STATION] again", "a=b; c:d", "mask= of NET", "tab\tand ,comma"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(cfg_setVal("STATION", "name", text, 1), CFG_OK) << errorLine();
        CHAR *got = nullptr;
        ASSERT_EQ(cfg_getVal("STATION", "name", &got, nullptr), CFG_OK) << errorLine();
        EXPECT_STREQ(got, text);
        cfg_free(&got);
    }
    // Colons and a lone '[' are accepted inside list texts.
    Values hosts{'s', {}, {"a:b", "[x"}};
    ASSERT_EQ(cfg_setVal("STATION", "hosts", hosts.data(), hosts.len()), CFG_OK) << errorLine();
}

}  // namespace
