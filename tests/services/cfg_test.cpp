// Lookups in the configuration database on real files: the value forms, the plain-text search
// and its quirks, the result contract with its two block forms, and every error line.
#include <cstring>
#include <string>
#include <vector>

#include "cfg_fixture.h"
#include "cfg_internal.h"

namespace {

using cfgtest::errorCode;
using cfgtest::errorLine;

// Plain error line, "cfg:L: [msg]".
std::string line(const std::string &msg) {
    return "cfg:L: [" + msg + "]";
}
// Form used for the count and format-word errors, with the inner line wrapped in a second pair of
// brackets.
std::string bracketed(const std::string &inner) {
    return "cfg:L: [[" + inner + "]]";
}
// Outer wrapper the lookup puts around errors found while reading an element's values.
std::string gettingValues(const std::string &inner) {
    return "cfg:L: [error getting values [" + inner + "]]";
}

// The values of a result block as texts: "d" in decimal, "x" and "f" as numbers, texts as they
// are, quoted text whole.
std::vector<std::string> render(char kind, const CHAR *block, UINT32 count) {
    // Number slots sit CFG_NUM_VALUE_SIZE apart and are read as four raw bytes. Text blocks start
    // with an array of CHAR pointers, and a quoted-text block is the C string itself. 'x' values
    // render in decimal, so 0x1F shows as "31".
    std::vector<std::string> out;
    // The count is ignored here because lookups report 0 for quoted text.
    if (kind == 'q') return {block};
    for (UINT32 i = 0; i < count; ++i) {
        const CHAR *slot = block + i * CFG_NUM_VALUE_SIZE;
        if (kind == 'd') {
            SINT32 v;
            std::memcpy(&v, slot, 4);
            out.push_back(std::to_string(v));
        } else if (kind == 'x') {
            UINT32 v;
            std::memcpy(&v, slot, 4);
            out.push_back(std::to_string(v));
        } else if (kind == 'f') {
            FLOAT32 v;
            std::memcpy(&v, slot, 4);
            out.push_back(std::to_string(v));
        } else {
            const CHAR *text;
            std::memcpy(&text, block + i * sizeof(CHAR *), sizeof text);
            out.push_back(text);
        }
    }
    return out;
}

struct FormCase {
    const char *what;
    const char *element;  // the element line, as in the file
    char kind;            // 'q' quoted, 'd', 'x', 'f', 's'
    // maxNum is the element's N (1 when the line has no count). It sizes the caller's block and
    // the number of text pointers.
    UINT32 maxNum;
    UINT32 count;  // expected *pLen
    std::vector<std::string> values;
};

// Rules shown by the table. Quoted text runs from the first quote to the last one on the line.
// Lists are split on blanks, commas, tabs and line feeds. Fewer values than N report the number
// found, and more report N. "( 2)" is a valid count. The type comes from the letter tested first,
// so "%sd" reads as decimal and "%xf" as float. Floats are compared through to_string of the float
// value.
const FormCase kForms[] = {
    {"quoted text", "v=\"Studio A\"", 'q', 1, 0, {"Studio A"}},
    {"inner quotes kept", "v=\"say \"hi\" now\"", 'q', 1, 0, {"say \"hi\" now"}},
    {"to the last quote", "v=\"a\" junk \"b\" tail", 'q', 1, 0, {"a\" junk \"b"}},
    {"single decimal", "v=%d : 42;", 'd', 1, 1, {"42"}},
    {"negative decimal", "v=%d\t:\t-7 ;", 'd', 1, 1, {"-7"}},
    {"single float", "v=%f : 2.5;", 'f', 1, 1, {std::to_string(2.5f)}},
    {"float word with width", "v=%5.2lf : 0.25;", 'f', 1, 1, {std::to_string(0.25f)}},
    {"hex with 0x", "v=%x : 0x1F;", 'x', 1, 1, {"31"}},
    {"single text", "v=%s : hello;", 's', 1, 1, {"hello"}},
    {"list short of N", "v=(3)%d : 1, 2;", 'd', 3, 2, {"1", "2"}},
    {"list beyond N", "v=(3)%d : 1 2 3 4;", 'd', 3, 3, {"1", "2", "3"}},
    {"list over lines", "v=(4)%d :\n 1,\n\t2 ,3\n;", 'd', 4, 3, {"1", "2", "3"}},
    {"count with blank", "v=( 2)%d : 5 6 7;", 'd', 2, 2, {"5", "6"}},
    {"hex list", "v=(2)%x : 0x10,0xff;", 'x', 2, 2, {"16", "255"}},
    {"text list", "v=(3)%s : alpha,beta;", 's', 3, 2, {"alpha", "beta"}},
    {"d before s in the word", "v=%sd : 5;", 'd', 1, 1, {"5"}},
    {"f before x in the word", "v=%xf : 1.5;", 'f', 1, 1, {std::to_string(1.5f)}},
};

class CfgLookup : public cfgtest::TempDir {};

TEST_F(CfgLookup, ValueFormsIntoModuleBlocks) {
    for (const FormCase &c : kForms) {
        SCOPED_TRACE(c.what);
        // An earlier record also has an element v, so the search must pass it to reach FORMS.
        open(std::string("[OTHER]\nv=%d : 1;\n\n[FORMS]\n") + c.element + "\n\n");
        CFG_STAT_t before;
        ASSERT_EQ(cfg_stat(&before), CFG_OK);
        EXPECT_EQ(before.allocCount, 0u);

        // A null block asks the module to allocate: allocCount goes from 0 to 1, and cfg_free
        // releases the block and sets the pointer back to null.
        CHAR *block = nullptr;
        UINT32 n = 99;
        ASSERT_EQ(cfg_getVal("FORMS", "v", &block, &n), CFG_OK) << errorLine();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(render(c.kind, block, n), c.values);
        if (c.kind == 's') {
            // N pointers, each at its own 500-character area behind them.
            for (UINT32 i = 0; i < c.maxNum; ++i) {
                const CHAR *text;
                std::memcpy(&text, block + i * sizeof(CHAR *), sizeof text);
                EXPECT_EQ(text, block + c.maxNum * sizeof(CHAR *) + i * CFG_TEXT_LEN);
            }
        }
        CFG_STAT_t after;
        cfg_stat(&after);
        EXPECT_EQ(after.allocCount, 1u);
        EXPECT_EQ(cfg_free(&block), CFG_OK);
        EXPECT_EQ(block, nullptr);
    }
}

TEST_F(CfgLookup, ValueFormsIntoCallerBlocks) {
    for (const FormCase &c : kForms) {
        SCOPED_TRACE(c.what);
        open(std::string("[FORMS]\n") + c.element + "\n\n");
        // The caller sizes the block per value: text length plus 1 for quoted text,
        // CFG_TEXT_VALUE_SIZE per text, CFG_NUM_VALUE_SIZE per number, times maxNum. The lookup
        // fills it in place and allocates nothing.
        const size_t size = c.kind == 'q'   ? c.values[0].size() + 1
                            : c.kind == 's' ? CFG_TEXT_VALUE_SIZE
                                            : CFG_NUM_VALUE_SIZE;
        std::vector<CHAR> mine(size * c.maxNum);
        CHAR *block = mine.data();
        UINT32 n = 99;
        ASSERT_EQ(cfg_getVal("FORMS", "v", &block, &n), CFG_OK) << errorLine();
        EXPECT_EQ(block, mine.data());
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(render(c.kind, block, n), c.values);
        CFG_STAT_t stat;
        cfg_stat(&stat);
        EXPECT_EQ(stat.allocCount, 0u);
    }
}

TEST_F(CfgLookup, PieceThatDoesNotConvertKeepsItsSlotAndCounts) {
    // "1F" without "0x" does not convert as hex, and "abc" does not convert as a decimal.
    open("[K]\nhex=%x : 1F;\nlist=(3)%d : 1 abc 3;\n\n");
    UINT32 slots[3] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
    UINT32 *block = slots;
    UINT32 n = 0;
    // The failed piece still counts: n is 1 and the slot keeps its sentinel. In the list, slot 1
    // keeps 0xdeadbeef while n is 3.
    ASSERT_EQ(cfg_getVal("K", "hex", &block, &n), CFG_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(slots[0], 0xdeadbeefu);

    ASSERT_EQ(cfg_getVal("K", "list", &block, &n), CFG_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(slots[0], 1u);
    EXPECT_EQ(slots[1], 0xdeadbeefu);
    EXPECT_EQ(slots[2], 3u);

    SINT32 *fresh = nullptr;  // a module block starts zeroed
    ASSERT_EQ(cfg_getVal("K", "list", &fresh, &n), CFG_OK);
    EXPECT_EQ(fresh[1], 0);
    cfg_free(&fresh);
}

TEST_F(CfgLookup, LongListTextIsCut) {
    // The first text is cut to 499 characters, which leaves room for the terminator in its area.
    const std::string longText(700, 'a');
    open("[K]\nv=(2)%s : " + longText + " b;\n\n");
    CHAR *block = nullptr;
    UINT32 n = 0;
    ASSERT_EQ(cfg_getVal("K", "v", &block, &n), CFG_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(render('s', block, n), (std::vector<std::string>{longText.substr(0, 499), "b"}));
    cfg_free(&block);
}

TEST_F(CfgLookup, PlainTextSearchQuirks) {
    // "port" first matches the tail of "baseport" and reads 1. "[B]" first matches inside A's
    // note, so the search reads A's x, which is 5. C's "v=%d:" has no colon after a blank, so the
    // search takes the next colon, in D's w line, and reads 7.
    open(
        "[PORTS]\nbaseport=%d : 1;\nport=%d : 2;\n\n"
        "[A]\nnote=\"see [B] below\"\nx=%d : 5;\n\n"
        "[B]\nx=%d : 6;\n\n"
        "[C]\nv=%d:\n\n[D]\nw=%d : 7;\n\n");
    struct {
        const char *what, *key, *element;
        SINT32 value;
    } cases[] = {
        {"an element name is found as the tail of a longer one", "PORTS", "port", 1},
        {"a key inside another record's value counts", "B", "x", 5},
        {"a word against the colon takes the next colon's values", "C", "v", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SINT32 v = 0;
        SINT32 *block = &v;
        ASSERT_EQ(cfg_getVal(c.key, c.element, &block, nullptr), CFG_OK) << errorLine();
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(CfgLookup, EveryLookupReadsTheFileAfresh) {
    const std::string main = open("[K]\nv=%d : 1;\n\n");
    SINT32 v = 0;
    SINT32 *block = &v;
    ASSERT_EQ(cfg_getVal("K", "v", &block, nullptr), CFG_OK);
    EXPECT_EQ(v, 1);
    // The second lookup sees the new value 2, so nothing is cached between lookups.
    cfgtest::writeFile(main, "[K]\nv=%d : 2;\n\n");
    ASSERT_EQ(cfg_getVal("K", "v", &block, nullptr), CFG_OK);
    EXPECT_EQ(v, 2);
}

TEST_F(CfgLookup, FailureWritesNothingAndNamesTheElement) {
    // The file lacks the closing empty line, so every lookup in K fails, even for the well-formed
    // v. The caller's block pointer and count stay untouched.
    open("[K]\nbad=%q : 1;\nv=%d : 1;\n");  // the record runs to the end of the file
    for (const char *element : {"v", "bad", "missing"}) {
        SCOPED_TRACE(element);
        CHAR sentinel = 'x';
        CHAR *block = &sentinel;
        UINT32 n = 77;
        EXPECT_EQ(cfg_getVal("K", element, &block, &n), CFG_ERROR);
        EXPECT_EQ(block, &sentinel);
        EXPECT_EQ(n, 77u);
        // The record is there, unclosed: the error line says why its elements are not found.
        const std::string why =
            std::string(element) == "missing" ? " " : " (record not closed by an empty line)";
        EXPECT_EQ(errorLine(), line(std::string(" [K]") + element + "= - Element not found" + why));
        EXPECT_EQ(errorCode(), CFG_ERROR);
    }
    CHAR *none = nullptr;
    // Without the key, a null block stays null because no block is allocated on failure.
    EXPECT_EQ(cfg_getVal("NOKEY", "v", &none, nullptr), CFG_ERROR);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cfg_getVal("K", "bad", nullptr, nullptr), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error null result pointer"));
    // The null result pointer is reported before the file is read, even for cfg_getValF with a
    // file name.
    EXPECT_EQ(cfg_getValF("x.cfg", "K", "bad", nullptr, nullptr), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error null result pointer"));
}

TEST_F(CfgLookup, FreeFormatStatAndError) {
    open("[K]\nf=%5.2f : 1.5;\nq=\"text\"\n\n");
    CHAR *block = nullptr;
    // cfg_getFormat reports the format word of the last lookup: "%5.2f" here, and "%s" after
    // quoted text.
    ASSERT_EQ(cfg_getVal("K", "f", &block, nullptr), CFG_OK);
    CHAR *format = nullptr;
    ASSERT_EQ(cfg_getFormat(&format), CFG_OK);
    EXPECT_STREQ(format, "%5.2f");
    EXPECT_EQ(cfg_free(&block), CFG_OK);
    // After the first free the pointer is null, so a second free fails.
    EXPECT_EQ(cfg_free(&block), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error feeing up memory"));
    EXPECT_EQ(cfg_free(nullptr), CFG_ERROR);

    ASSERT_EQ(cfg_getVal("K", "q", &block, nullptr), CFG_OK);
    ASSERT_EQ(cfg_getFormat(&format), CFG_OK);
    EXPECT_STREQ(format, "%s");
    CFG_STAT_t stat;
    ASSERT_EQ(cfg_stat(&stat), CFG_OK);
    EXPECT_EQ(stat.init, 1);
    // The count is 2 with only one block outstanding, so allocCount counts allocations made, not
    // blocks still held.
    EXPECT_EQ(stat.allocCount, 2u);
    EXPECT_STREQ(stat.format, "%s");
    EXPECT_EQ(std::string(stat.fileName), path("main.cfg").string());
    cfg_free(&block);

    EXPECT_EQ(cfg_stat(nullptr), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error cfg_stat called with null pointer"));
    CHAR *text = nullptr;
    // A null first argument is accepted, and the error text still comes back.
    EXPECT_EQ(cfg_error(nullptr, &text), CFG_OK);
    EXPECT_NE(text, nullptr);
}

// Error lines of a lookup in one file, before the search over all files replaces them.
struct ErrorCase {
    // Each case is looked up in a single file through cfgi_lookupFile, whose own error line is
    // checked.
    const char *what;
    std::string text;
    const char *element;
    std::string error;
};

// The missing delimiter character and a closing quote are appended, for example kDelim + ")\"".
const std::string kDelim = "error missing delimiter\"";
const std::string kFormatError = "error format field: \"format specifier\"";
// Quotes the text from just after '=' to the end of the file.
std::string countError(const std::string &what) {
    return "error maximum number of values field: \"" + what + "\"";
}

// Count and format-word errors carry the extra bracket pair, while colon, semicolon and value
// errors do not. The count must be a number other than 0, -2 or 70000. The values text inside an
// error is cut to 40 characters. A file starting with NUL reads as empty.
const ErrorCase kErrors[] = {
    {"element only in a later record", "[K]\na=%d : 1;\n\n[L]\nv=%d : 2;\n\n", "v",
     line("Element not found ")},
    {"quoted text without a line feed", "[K]\nx\n\n=\"abc\"", "x\n\n",
     gettingValues(line("errror finding CFGi_formatException='\n'"))},
    {"empty quoted text", "[K]\nv=\"\"\n\n", "v",
     gettingValues(line("parse error: unable to reach end of string"))},
    {"unclosed quoted text", "[K]\nv=\"abc\n\n", "v",
     gettingValues(line("parse error: unable to reach end of string"))},
    {"count not a number", "[K]\nv=(x)%d : 1;\n\n", "v",
     gettingValues(bracketed(line(countError("(x)%d : 1;\n\n"))))},
    {"count zero", "[K]\nv=(0)%d : 1;\n\n", "v",
     gettingValues(bracketed(line(countError("(0)%d : 1;\n\n"))))},
    {"count negative", "[K]\nv=(-2)%d : 1;\n\n", "v",
     gettingValues(bracketed(line(countError("(-2)%d : 1;\n\n"))))},
    {"count too large", "[K]\nv=(70000)%d : 1;\n\n", "v",
     gettingValues(bracketed(line(countError("(70000)%d : 1;\n\n"))))},
    {"neither count nor format word", "[K]\nv=42;\n\n", "v",
     gettingValues(bracketed(line(countError("42;\n\n"))))},
    {"no closing parenthesis", "[K]\nv=(3%d : 1;\n\n", "v",
     gettingValues(bracketed(line(kDelim + ")\"")))},
    {"no semicolon after the count", "[K]\nv=(3)%d : 1\n\n", "v",
     gettingValues(bracketed(line(kDelim + ";\"")))},
    {"semicolon before the parenthesis", "[K]\nv=(3;)%d : 1;\n\n", "v",
     gettingValues(bracketed(line(countError("end"))))},
    {"format word not behind the parenthesis", "[K]\nv=(3) %d : 1;\n\n", "v",
     gettingValues(bracketed(line(kDelim + "%\"")))},
    {"format word without a type letter", "[K]\nv=%q : 1;\n\n", "v",
     gettingValues(bracketed(line(kFormatError)))},
    {"format word too long", "[K]\nv=%-10.3lf : 1;\n\n", "v",
     gettingValues(bracketed(line(kFormatError)))},
    {"no colon", "[K]\nv=%d 1;\n\n", "v", gettingValues(line(kDelim + ":\""))},
    {"no semicolon", "[K]\nv=%d : 1\n\n", "v", gettingValues(line(kDelim + ";\""))},
    {"semicolon before the colon", "[K]\nv=%d ; 1 :\n\n", "v", gettingValues(line(kDelim + ":\""))},
    {"word against the colon", "[K]\nv=%d:5;\nw=\"a\"\n\n", "v",
     gettingValues(line(kDelim + ":\""))},
    {"no values", "[K]\nv=%d : ,\t;\n\n", "v",
     gettingValues(line("error parsing values: \" ,\t\" "))},
    {"quoted value text cut at 40", "[K]\nv=%d :" + std::string(60, ',') + ";\n\n", "v",
     gettingValues(line("error parsing values: \"" + std::string(40, ',') + "\" "))},
    {"text starting with NUL", std::string("\0[K]\nv=%d : 1;\n\n", 16), "v",
     line("empty data base file")},
};

TEST_F(CfgLookup, RecordWithoutItsClosingEmptyLineSaysSo) {
    const std::string f = file("one.cfg", "[K]\nv=%d : 1;\n");
    CHAR *block = nullptr;
    // A record without its closing empty line gives CfgFound::unclosed, a reason in the error
    // line, and no block.
    EXPECT_EQ(cfgi_lookupFile(f, "K", "v", &block, nullptr), CfgFound::unclosed);
    EXPECT_EQ(errorLine(), line("Element not found (record not closed by an empty line)"));
    EXPECT_EQ(block, nullptr);
}

TEST_F(CfgLookup, ErrorLinesOfOneFile) {
    for (const ErrorCase &c : kErrors) {
        SCOPED_TRACE(c.what);
        const std::string f = file("one.cfg", c.text);
        CHAR *block = nullptr;
        UINT32 n = 5;
        // Every case gives CfgFound::failed with no block allocated and the count left at 5.
        EXPECT_EQ(cfgi_lookupFile(f, "K", c.element, &block, &n), CfgFound::failed);
        EXPECT_EQ(errorLine(), c.error);
        EXPECT_EQ(errorCode(), CFG_ERROR);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(n, 5u);
    }
}

TEST_F(CfgLookup, EmptyNamesAndAbsentRecords) {
    const std::string f = file("one.cfg", "[K]\nv=%d : 1;\n\n");
    CHAR *block = nullptr;
    EXPECT_EQ(cfgi_lookupFile(f, "", "v", &block, nullptr), CfgFound::failed);
    EXPECT_EQ(errorLine(), line("empty key"));
    EXPECT_EQ(cfgi_lookupFile(f, "K", "", &block, nullptr), CfgFound::failed);
    EXPECT_EQ(errorLine(), line("empty element"));

    // No record, or no element anywhere behind the key: no error line of its own.
    cfg_stat(nullptr);
    const std::string before = errorLine();
    // An absent key, and an element not found after the key, give CfgFound::absent rather than
    // failed.
    EXPECT_EQ(cfgi_lookupFile(f, "L", "v", &block, nullptr), CfgFound::absent);
    EXPECT_EQ(cfgi_lookupFile(f, "K", "w", &block, nullptr), CfgFound::absent);
    EXPECT_EQ(errorLine(), before);
}

TEST_F(CfgLookup, FileReadErrors) {
    CHAR *block = nullptr;
    const std::string missing = path("missing.cfg").string();
    EXPECT_EQ(cfgi_lookupFile(missing, "K", "v", &block, nullptr), CfgFound::failed);
    // The error line ends with the system's error text in brackets.
    EXPECT_EQ(errorLine(),
              line("file open failed for " + missing + " [No such file or directory]"));

    EXPECT_EQ(cfgi_lookupFile(file("empty.cfg", ""), "K", "v", &block, nullptr), CfgFound::failed);
    EXPECT_EQ(errorLine(), line("empty buffer"));

    const std::string record = "[K]\nv=%d : 3;\n\n";
    // A file of exactly 65,535 bytes is still read, while one of 65,536 is refused by size.
    const std::string largest =
        file("largest.cfg", record + std::string(65535 - record.size(), '#'));
    SINT32 v = 0;
    SINT32 *mine = &v;
    EXPECT_EQ(cfgi_lookupFile(largest, "K", "v", &mine, nullptr), CfgFound::yes);
    EXPECT_EQ(v, 3);
    const std::string tooLarge =
        file("large.cfg", record + std::string(65536 - record.size(), '#'));
    EXPECT_EQ(cfgi_lookupFile(tooLarge, "K", "v", &mine, nullptr), CfgFound::failed);
    EXPECT_EQ(errorLine(), line("error \"" + tooLarge + "\" file size >= 65536"));
}

TEST_F(CfgLookup, FileWithoutWritePermissionDoesNotOpen) {
    if (geteuid() == 0) GTEST_SKIP() << "root opens any file for writing";
    const std::string f = file("ro.cfg", "[K]\nv=%d : 1;\n\n");
    // Lookups fail on a read-only file because the file is opened for writing too.
    chmod(f.c_str(), 0444);
    CHAR *block = nullptr;
    EXPECT_EQ(cfgi_lookupFile(f, "K", "v", &block, nullptr), CfgFound::failed);
    EXPECT_EQ(errorLine(), line("file open failed for " + f + " [Permission denied]"));
}

}  // namespace
