// Tests of the version registry (counts, copies, the error before ver_init) and of the layout of
// the build-information blocks that the build generates for the services modules.
#include "ver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clp.h"
#include "err.h"
#include "error_line.h"
#include "mem.h"
#include "tmr.h"
#include "ver_internal.h"

// This program's own registry lists, in place of the empty ones the library supplies. The fourth
// entry of ver_list lies past its count and must be cleared by ver_init.
extern "C" {
// The first entry is the count as decimal text, and entries 1 to the count are the lines; slots
// not written in the initialiser start out null, so "stale" at index 4 is the only entry past the
// count.
const CHAR *ver_list[VER_MAX_ENTRIES + 1] = {"3", "first\n", "second\n", "third\n", "stale\n"};
// Same layout as ver_list: the header list claims two lines and the source list claims one line.
const CHAR *ver_headerDesc[VER_MAX_ENTRIES + 1] = {"2", " Filename: a.h\n", "\n"};
const CHAR *ver_sourceDesc[VER_MAX_ENTRIES + 1] = {"1", " Filename: a.cpp\n"};
}

namespace {

// ver_init writes into ver_list by clearing what lies past the count, so each test resets the
// registry and saves the list first. TearDown restores the list so that the next test sees "stale"
// again.
class VerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        veri_resetForTest();
        std::copy(std::begin(ver_list), std::end(ver_list), saved_);
    }
    void TearDown() override { std::copy(std::begin(saved_), std::end(saved_), ver_list); }

    const CHAR *saved_[VER_MAX_ENTRIES + 1];
};

// Before ver_init, ver_error returns 0, sets the code to 0 and hands out the text "VER_NULL"; the
// status reports init as 0.
TEST_F(VerTest, BeforeInitTheErrorOperationHandsOutVerNull) {
    CHAR *text = nullptr;
    UINT32 code = 1;
    EXPECT_EQ(ver_error(&code, &text), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_STREQ(text, "VER_NULL");
    VER_STAT_t stat{};
    ver_stat(&stat);
    EXPECT_EQ(stat.init, 0);
}

// ver_info and ver_descInfo each fail with 0xbad00001 before init and record that code as the last
// error.
TEST_F(VerTest, InfoAndDescInfoFailBeforeInit) {
    static VER_INFO_t a, b;
    EXPECT_EQ(ver_info(&a), 0xbad00001u);
    CHAR *text = nullptr;
    UINT32 code = 0;
    ver_error(&code, &text);
    EXPECT_EQ(code, 0xbad00001u);
    EXPECT_EQ(errorMessage(text, "ver"), "'ver_init' has not executed.") << text;

    // Resetting between the two calls means the second check sees the text recorded by
    // ver_descInfo, not text left over from the ver_info failure.
    veri_resetForTest();
    EXPECT_EQ(ver_descInfo(&a, &b), 0xbad00001u);
    ver_error(nullptr, &text);  // null code pointer: the text still comes
    EXPECT_EQ(errorMessage(text, "ver"), "'ver_init' has not executed.") << text;
}

// Entry 0 of the result is never written, which "untouched" shows. Entries 1 to 3 are the very
// pointers held in ver_list.
TEST_F(VerTest, InitCountsTheListsAndClearsWhatLiesPastTheCount) {
    EXPECT_EQ(ver_init(), 0u);
    VER_STAT_t stat{};
    ver_stat(&stat);
    EXPECT_EQ(stat.init, 1);
    EXPECT_EQ(ver_list[4], nullptr);

    static VER_INFO_t info;
    info.list[0] = "untouched";
    ASSERT_EQ(ver_info(&info), 0u);
    ASSERT_EQ(info.numElements, 3u);
    EXPECT_STREQ(info.list[0], "untouched");
    for (UINT32 i = 1; i <= 3; ++i) EXPECT_EQ(info.list[i], ver_list[i]);  // pointers, no copies

    static VER_INFO_t header, source;
    ASSERT_EQ(ver_descInfo(&header, &source), 0u);
    ASSERT_EQ(header.numElements, 2u);
    EXPECT_STREQ(header.list[1], " Filename: a.h\n");
    EXPECT_STREQ(header.list[2], "\n");
    ASSERT_EQ(source.numElements, 1u);
    EXPECT_STREQ(source.list[1], " Filename: a.cpp\n");
}

// Text that is not a non-negative number gives a count of 0. For the count "2", entry 3 ("third")
// is the first entry cleared.
TEST_F(VerTest, CountTextDecidesTheNumberOfEntries) {
    const std::pair<const char *, UINT32> cases[] = {
        {"0", 0}, {"2", 2}, {"3", 3}, {"not a number", 0}, {"-4", 0}};
    for (const auto &[count, expected] : cases) {
        SCOPED_TRACE(count);
        // Restoring the saved list first keeps entries cleared by the previous case from leaking
        // into this one.
        std::copy(std::begin(saved_), std::end(saved_), ver_list);
        ver_list[0] = count;
        ver_init();
        static VER_INFO_t info;
        ASSERT_EQ(ver_info(&info), 0u);
        EXPECT_EQ(info.numElements, expected);
        EXPECT_EQ(ver_list[expected + 1], nullptr);
    }
}

// A block's lines as (key, value) pairs, checking the fixed line form on the way.
std::vector<std::pair<std::string, std::string>> blockLines(const std::string &block) {
    // Each line is two blanks, then a key padded with blanks, then "= " and the value. A line of
    // exactly two blanks ends the block and must be its last line.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(block);
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        EXPECT_FALSE(ended) << "line after the end line: " << line;
        if (line == "  ") {
            ended = true;
            continue;
        }
        // The first "= " splits the line, so a value may itself hold "= " but a key may not.
        size_t eq = line.find("= ");
        EXPECT_EQ(line.substr(0, 2), "  ") << line;
        if (eq == std::string::npos) {
            ADD_FAILURE() << "no '= ' in: " << line;
            continue;
        }
        std::string field = line.substr(2, eq - 2);
        // Only trailing blanks are trimmed, so "LIB TARGET" keeps its inner blank. For example,
        // the field "DATESTR" followed by six blanks is 13 characters and gives the key "DATESTR".
        std::string key = field.substr(0, field.find_last_not_of(' ') + 1);
        size_t width = key == "LOCINSTALLPATH" || key == "BASEUTIL" ? 17 : 13;
        EXPECT_EQ(field.size(), width) << line;
        out.emplace_back(key, line.substr(eq + 2));
    }
    EXPECT_TRUE(ended) << "no end line";
    EXPECT_EQ(block.back(), '\n');
    return out;
}

// "Jun 25 2007 - 16:41:41": month abbreviation, day, year, " - ", hours:minutes:seconds.
bool isDateStr(const std::string &s) {
    // Three-letter abbreviations laid end to end. A match that does not start at a multiple of 3,
    // such as "anF" at offset 1, is rejected.
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string form = "Mmm dd yyyy - hh:mm:ss";
    size_t month = months.find(s.substr(0, 3));
    if (s.size() != form.size() || month == std::string::npos || month % 3 != 0) return false;
    for (size_t i = 3; i < form.size(); ++i) {
        // Where the form has a letter, the text must have a digit. At every other position, the
        // two characters must be identical.
        bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (std::isalpha(static_cast<unsigned char>(form[i])) ? !digit : s[i] != form[i])
            return false;
    }
    return true;
}

// "<user> on <host> (<kernel release>)", none of the three empty or holding a blank.
bool isUserStr(const std::string &s) {
    // For example, in "bob on box (6.1.0)" the value of on is 3 and the value of open is 10. That
    // gives the user "bob", the host "box" and the kernel substr(12, 5), which is "6.1.0".
    size_t on = s.find(" on ");
    size_t open = s.find(" (", on == std::string::npos ? 0 : on + 4);
    if (on == std::string::npos || on == 0 || open == std::string::npos || !s.ends_with(")"))
        return false;
    std::string user = s.substr(0, on), host = s.substr(on + 4, open - on - 4);
    std::string kernel = s.substr(open + 2, s.size() - open - 3);
    for (const std::string *part : {&user, &host, &kernel}) {
        if (part->empty() || part->find(' ') != std::string::npos) return false;
    }
    return true;
}

// The keys must appear in exactly this order in every module's block.
TEST(BuildBlock, ModuleBlocksHaveTheFixedLayoutAndRealValues) {
    const std::vector<std::string> keys = {"LIB TARGET", "DATESTR",  "USERSTR", "CFLAGS",
                                           "AFLAGS",     "LIBFLAGS", "CURDIR",  "BASEDEV",
                                           "BASEBIN",    "BASEINC",  "BASELIB", "LOCINSTALLPATH",
                                           "BASEUTIL",   "RESTBIN",  "RESTINC", "RESTLIB"};
    // Each module's block names its layer's library and its layer's folder.
    struct Block {
        const char *info;
        const char *library;
        const char *folder;
    };
    const Block blocks[] = {{err_verInfo, "/libservices_base.a", "/src/services/base"},
                            {ver_verInfo, "/libservices_base.a", "/src/services/base"},
                            {clp_verInfo, "/libservices_memcfg.a", "/src/services/memcfg"},
                            {tmr_verInfo, "/libservices_memcfg.a", "/src/services/memcfg"},
                            {mem_verInfo, "/libservices_memcfg.a", "/src/services/memcfg"}};
    for (const auto &[block, library, folder] : blocks) {
        SCOPED_TRACE(folder);
        auto lines = blockLines(block);
        // ASSERT stops this block's checks before the indexing below can run past a short list.
        ASSERT_EQ(lines.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(lines[i].first, keys[i]);
        // Fields are checked by position: 0 is LIB TARGET, 1 is DATESTR, 2 is USERSTR, 3 is
        // CFLAGS, 6 is CURDIR and 7 is BASEDEV.
        EXPECT_TRUE(lines[0].second.ends_with(library)) << lines[0].second;
        EXPECT_TRUE(isDateStr(lines[1].second)) << lines[1].second;
        EXPECT_TRUE(isUserStr(lines[2].second)) << lines[2].second;
        EXPECT_NE(lines[3].second.find("-std=c++20"), std::string::npos) << lines[3].second;
        EXPECT_TRUE(lines[6].second.ends_with(folder)) << lines[6].second;
        EXPECT_FALSE(lines[7].second.empty());
    }
}

}  // namespace
