// Tests of the command-line parser: table-driven command lines, the exact usage, version,
// description and dump texts, the error path of a value option without its value, the process
// exit after the informational options, and the bounds of the record's buffers.
#include "clp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clp_internal.h"
#include "error_line.h"
#include "mem.h"
#include "ver.h"
#include "ver_internal.h"

// This program's registry lists: two module blocks and short descriptions.
extern "C" {
// In each list, the leading string matches the number of entries that follow it: "2", "3" and "1".
// -version prints the list's entries in order, and -desc prints the header entries and then the
// source ones.
const CHAR *ver_list[VER_MAX_ENTRIES + 1] = {"2", clp_verInfo, mem_verInfo};
const CHAR *ver_headerDesc[VER_MAX_ENTRIES + 1] = {"3", " Filename: demo.h\n", "\n",
                                                   " Description: demo\n"};
const CHAR *ver_sourceDesc[VER_MAX_ENTRIES + 1] = {"1", " Filename: demo.cpp\n"};
}

namespace {

// The expected help text, byte for byte. argv0 goes in exactly as given on the command line, not
// cut down to the process name.
std::string usageText(const std::string &argv0) {
    return "\n"
           "Usage:  (as provided by 'clp.a')  \n"
           "  " +
           argv0 +
           "\t[-clp] [-config filename] [-console] [-desc] [-diag] [-help|-h|?] \n"
           "\t\t[-log level] [-mema timeout] [-verbose level][-version] [-smon]\n"
           "Where\n"
           "     -clp             : displays the CLP information structure\n"
           "     -config filename : CONFIGuration db filename\n"
           "     -console         : CONSOLE enabled\n"
           "     -desc            : displays DESCriptions sections\n"
           "     -diag            : DIAGnostic mode enabled (diag thread)\n"
           "     -help|-h|?       : displays usage/HELP information\n"
           "     -log level       : enable LOGging, level refers to logging level\n"
           "     -verbose level   : enable VERBOSE mode, level refers to verbose level\n"
           "     -version         : displays VERSION information\n"
           "     -vwl filename    : specifies Variable Watch List filename\n"
           "     -mema timeout    : start memory analyzer after given timeout value\n"
           "     -smon            : start system monitor thread\n"
           "\n";
}

// recordExit returns instead of ending the process, so clp_parse runs on past its exit point.
// Tests can then check the output, the usage calls and the record.
std::vector<int> g_exits;
std::vector<std::string> g_usageCalls;

void recordExit(int status) {
    g_exits.push_back(status);
}
UINT32 recordUsage(CHAR *argv0) {
    g_usageCalls.emplace_back(argv0);
    return 0;
}

class ClpTest : public ::testing::Test {
  protected:
    // Both modules are reset before ver_init, so each test starts with the registry lists loaded.
    // A test that needs no registry resets ver again afterwards. Each test writes into its own
    // temporary file.
    void SetUp() override {
        clpi_resetForTest();
        veri_resetForTest();
        ver_init();
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        clpi_setOutput(out_);
        clpi_setExit(recordExit);
        g_exits.clear();
        g_usageCalls.clear();
    }
    // Output and exit are put back before the file is closed. A null exit restores the real
    // process exit, which the death test relies on.
    void TearDown() override {
        clpi_setOutput(nullptr);
        clpi_setExit(nullptr);
        std::fclose(out_);
    }

    // args_ keeps the strings alive after the call, because argv points into them. argv ends with
    // a null entry and argc leaves it out, so an empty list gives argc 0. info_ is cleared so that
    // no value carries over from an earlier case.
    UINT32 parse(std::vector<std::string> args, CLP_USAGE_FUNC_t usage = recordUsage) {
        args_ = std::move(args);
        std::vector<CHAR *> argv;
        for (auto &a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        info_ = CLP_INFO_t{};
        return clp_parse(static_cast<UINT32>(args_.size()), argv.data(), usage, &info_);
    }

    // Flushes and rewinds, then returns everything written since SetUp opened the file.
    std::string output() {
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        int c;
        while ((c = std::fgetc(out_)) != EOF) text.push_back(static_cast<char>(c));
        return text;
    }

    // The arguments clp_parse hands on to the program, starting with the process name.
    std::vector<std::string> handedOn() const {
        std::vector<std::string> v;
        for (UINT32 i = 0; i < info_.argc; ++i) v.emplace_back(info_.argv[i]);
        return v;
    }

    // A null code pointer asks clp_error for the text of the last error only.
    std::string errorLine() {
        CHAR *text = nullptr;
        clp_error(nullptr, &text);
        return text;
    }

    FILE *out_ = nullptr;
    std::vector<std::string> args_;
    CLP_INFO_t info_{};
};

TEST_F(ClpTest, CommandLinesFillTheRecord) {
    struct Case {
        std::vector<std::string> args;
        std::string processName, configFile, vwlFile;
        UINT32 log, verbose;
        float mema;
        int console, diag, smon;
        std::vector<std::string> argv;
    };
    // argv0 is cut to its last path name: "/usr/local/bin/vamtx" gives vamtx, "a//b//" gives b,
    // and "/" stays "/". A value option takes the next argument even if it is "-log" or "-clp".
    // Repeated options keep the last valid value. Non-numeric text leaves the old value, and
    // "12abc" gives 12. 99999999999 becomes 2147483647, and -3 becomes 0xfffffffd. Options match
    // exactly, so "-LOG", "--log", "-" and "-help-me" are handed on unchanged.
    const std::vector<Case> cases = {
        {{"/usr/local/bin/vamtx"}, "vamtx", "", "", 0, 0, 0, 0, 0, 0, {"vamtx"}},
        {{"vamtx"}, "vamtx", "", "", 0, 0, 0, 0, 0, 0, {"vamtx"}},
        {{"dir/"}, "dir", "", "", 0, 0, 0, 0, 0, 0, {"dir"}},
        {{"a//b//"}, "b", "", "", 0, 0, 0, 0, 0, 0, {"b"}},
        {{"/"}, "/", "", "", 0, 0, 0, 0, 0, 0, {"/"}},
        {{"vamtx", "-config", "my.cfg", "-foo", "bar"},
         "vamtx",
         "my.cfg",
         "",
         0,
         0,
         0,
         0,
         0,
         0,
         {"vamtx", "-foo", "bar"}},
        {{"vamtx", "-config", "-log"}, "vamtx", "-log", "", 0, 0, 0, 0, 0, 0, {"vamtx"}},
        {{"p", "-log", "3", "-verbose", "7", "-mema", "2.5", "-console", "-diag", "-smon", "-vwl",
          "w.txt"},
         "p",
         "",
         "w.txt",
         3,
         7,
         2.5F,
         1,
         1,
         1,
         {"p"}},
        {{"p", "-log", "x", "-log", "5", "-log", "abc", "-verbose", "12abc", "-mema", "none"},
         "p",
         "",
         "",
         5,
         12,
         0,
         0,
         0,
         0,
         {"p"}},
        {{"p", "-config", "a", "-config", "b"}, "p", "b", "", 0, 0, 0, 0, 0, 0, {"p"}},
        {{"p", "-log", "99999999999", "-verbose", "-3"},
         "p",
         "",
         "",
         2147483647u,
         0xfffffffdu,
         0,
         0,
         0,
         0,
         {"p"}},
        {{"p", "-", "-LOG", "7", "x", "-help-me", "--log"},
         "p",
         "",
         "",
         0,
         0,
         0,
         0,
         0,
         0,
         {"p", "-", "-LOG", "7", "x", "-help-me", "--log"}},
        {{"p", "-vwl", "-clp"}, "p", "", "-clp", 0, 0, 0, 0, 0, 0, {"p"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        // Gives each table case the fresh state and output file that a separate test would get.
        TearDown();
        SetUp();
        ASSERT_EQ(parse(c.args), 0u);
        EXPECT_STREQ(info_.processName, c.processName.c_str());
        EXPECT_STREQ(info_.configFile, c.configFile.c_str());
        EXPECT_STREQ(info_.vwlFile, c.vwlFile.c_str());
        EXPECT_EQ(info_.log, c.log);
        EXPECT_EQ(info_.verbose, c.verbose);
        EXPECT_FLOAT_EQ(info_.memaTimeout, c.mema);
        EXPECT_EQ(info_.console, c.console);
        EXPECT_EQ(info_.diag, c.diag);
        EXPECT_EQ(info_.smonFlag, c.smon);
        EXPECT_EQ(handedOn(), c.argv);
        EXPECT_TRUE(g_exits.empty());
        // None of these options prints anything.
        EXPECT_EQ(output(), "");

        // clp_info must return the same record that clp_parse filled.
        CLP_INFO_t again{};
        ASSERT_EQ(clp_info(&again), 0u);
        EXPECT_STREQ(again.configFile, info_.configFile);
        EXPECT_EQ(again.argc, info_.argc);
    }
}

TEST_F(ClpTest, HelpOptionsPrintTheExactUsageAndExitWithZero) {
    // "?what" is treated as help too.
    for (const char *opt : {"-help", "-h", "?", "?what"}) {
        SCOPED_TRACE(opt);
        TearDown();
        SetUp();
        parse({"./bin/svcdemo", opt});
        EXPECT_EQ(output(), usageText("./bin/svcdemo"));  // argument 0 unchanged
        EXPECT_EQ(g_usageCalls, std::vector<std::string>{"./bin/svcdemo"});
        EXPECT_EQ(g_exits, std::vector<int>{0});
    }
}

TEST_F(ClpTest, QuestionMarkAnywhereStillParsesTheRest) {
    // Even with no usage callback the text is printed. Because the test exit returns, the options
    // after "?" are still parsed, and "rest" is handed on.
    parse({"p", "-log", "2", "?", "-config", "c.cfg", "rest"}, nullptr);
    EXPECT_EQ(output(), usageText("p"));
    EXPECT_STREQ(info_.configFile, "c.cfg");
    EXPECT_EQ(info_.log, 2u);
    EXPECT_EQ(handedOn(), (std::vector<std::string>{"p", "rest"}));
    EXPECT_EQ(g_exits, std::vector<int>{0});
}

TEST_F(ClpTest, HelpThenVersionPrintsUsageThenTheBlocks) {
    // Usage and version text are separated by one "\n", and the exit happens only once, after
    // both.
    parse({"p", "-help", "-version"});
    EXPECT_EQ(output(), usageText("p") + "\n" + clp_verInfo + mem_verInfo);
    EXPECT_EQ(g_exits, std::vector<int>{0});
}

TEST_F(ClpTest, DescPrintsHeaderThenSourceDescription) {
    parse({"p", "-desc"});
    // The output is "\n", then the three header strings, then "\n", then the source string.
    EXPECT_EQ(output(), "\n Filename: demo.h\n\n Description: demo\n\n Filename: demo.cpp\n");
    EXPECT_EQ(g_exits, std::vector<int>{0});
}

TEST_F(ClpTest, VersionWithoutRegistryReportsTheVersionError) {
    // Undoes SetUp's ver_init, so -version finds no registry. The ver message then appears inside
    // the clp error line, which is printed before the usage text.
    veri_resetForTest();
    parse({"p", "-version"});
    const std::string line = errorLine();
    const std::string prefix = "parameter error ('-version'):  ";
    const auto message = errorMessage(line, "clp");
    ASSERT_TRUE(message && message->starts_with(prefix)) << line;
    EXPECT_EQ(errorMessage(message->substr(prefix.size()), "ver"), "'ver_init' has not executed.")
        << line;
    EXPECT_EQ(output(), line + "\n" + usageText("p"));
    EXPECT_EQ(g_exits, std::vector<int>{0});
}

TEST_F(ClpTest, ValueOptionAtTheEndPrintsErrorAndUsageAfterParsingTheRest) {
    // -vwl comes last with no value. The error line and the usage text are printed once, and a.cfg
    // and "x" are still taken.
    UINT32 rc = parse({"p", "-config", "a.cfg", "x", "-vwl"});
    const std::string line = errorLine();
    EXPECT_EQ(errorMessage(line, "clp"), "parameter error ('-vwl'):  2nd parameter required")
        << line;
    EXPECT_EQ(output(), line + "\n" + usageText("p"));
    EXPECT_EQ(g_usageCalls.size(), 1u);
    EXPECT_STREQ(info_.configFile, "a.cfg");
    EXPECT_EQ(handedOn(), (std::vector<std::string>{"p", "x"}));
    EXPECT_EQ(g_exits, std::vector<int>{0});
    // Only reached because the test's exit returns: the status is the failure, nothing parsed.
    EXPECT_EQ(rc, 0xbad00001u);
    CLP_INFO_t info{};
    EXPECT_EQ(clp_info(&info), 0xbad00001u);
}

TEST_F(ClpTest, DumpAfterAMissingValuePrintsErrorUsageAndDump) {
    // The missing value for -log prints the error and the usage text, and the dump still follows.
    // Usage shows the full argv0, the dump only the process name. Each argument in the dump is
    // followed by a space.
    parse({"/opt/vamtx", "-clp", "-log"});
    const std::string dump =
        "\nCLP Info:\n"
        "  processName:  |vamtx|\n"
        "  configFile:   ||\n"
        "  vwlFile:      ||\n"
        "  log:          |0|\n"
        "  verbose:      |0|\n"
        "  console:      |0|\n"
        "  diag:         |0|\n"
        "  argc:         |1|\n"
        "  argv:         |vamtx |\n"
        "\n";
    EXPECT_EQ(output(), errorLine() + "\n" + usageText("/opt/vamtx") + dump);
    EXPECT_EQ(g_exits, std::vector<int>{0});
}

TEST_F(ClpTest, DumpPrintsTheRecordAndDoesNotExit) {
    // -clp prints the record and does not exit. The dump has no mema or smon line. argc is 3:
    // vamtx, x and -y.
    ASSERT_EQ(parse({"/bin/vamtx", "-clp", "-config", "c.cfg", "-vwl", "w", "-log", "3", "-verbose",
                     "4", "-console", "-diag", "-smon", "-mema", "1", "x", "-y"}),
              0u);
    EXPECT_EQ(output(),
              "\nCLP Info:\n"
              "  processName:  |vamtx|\n"
              "  configFile:   |c.cfg|\n"
              "  vwlFile:      |w|\n"
              "  log:          |3|\n"
              "  verbose:      |4|\n"
              "  console:      |1|\n"
              "  diag:         |1|\n"
              "  argc:         |3|\n"
              "  argv:         |vamtx x -y |\n"
              "\n");
    EXPECT_TRUE(g_exits.empty());
}

// Each 300-character text is cut to CLP_STR_LEN-1 characters. The unmatched long text becomes
// argv[1], and arguments past CLP_MAX_ARGS are dropped. Since a0 is at index 2, a77 as the last
// one means CLP_MAX_ARGS is 80.
TEST_F(ClpTest, LongTextsAreCutAndSurplusArgumentsDropped) {
    const std::string longText(300, 'L');
    std::vector<std::string> args = {"/x/" + longText, "-config", longText,
                                     "-vwl",           longText,  longText};
    for (int i = 0; i < 100; ++i) args.push_back("a" + std::to_string(i));
    ASSERT_EQ(parse(args), 0u);
    const std::string cut(CLP_STR_LEN - 1, 'L');
    EXPECT_STREQ(info_.processName, cut.c_str());
    EXPECT_STREQ(info_.configFile, cut.c_str());
    EXPECT_STREQ(info_.vwlFile, cut.c_str());
    ASSERT_EQ(info_.argc, static_cast<UINT32>(CLP_MAX_ARGS));
    EXPECT_STREQ(info_.argv[0], cut.c_str());
    EXPECT_STREQ(info_.argv[1], cut.c_str());
    EXPECT_STREQ(info_.argv[2], "a0");
    EXPECT_STREQ(info_.argv[CLP_MAX_ARGS - 1], "a77");
}

// The joined text is "p " plus four 71-character entries ("q"×70 and a space), 286 characters in
// all, and the dump keeps the first 254.
TEST_F(ClpTest, DumpCutsTheJoinedArgumentsAt254Characters) {
    const std::string arg(70, 'q');
    parse({"p", "-clp", arg, arg, arg, arg});
    const std::string text = output();
    const std::string prefix = "  argv:         |";
    size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find("|\n", at + prefix.size());
    std::string joined = text.substr(at + prefix.size(), end - at - prefix.size());
    std::string expected = "p ";
    for (int i = 0; i < 4; ++i) expected += arg + " ";
    EXPECT_EQ(joined, expected.substr(0, 254));
}

TEST_F(ClpTest, InitSetsDefaultsAndInfoWaitsForParse) {
    CHAR *text = nullptr;
    UINT32 code = 7;
    clp_error(&code, &text);
    EXPECT_STREQ(text, "CLP_NULL");
    EXPECT_EQ(code, 0u);

    EXPECT_EQ(clp_init(), 0u);
    CLP_STAT_t stat{};
    clp_stat(&stat);
    EXPECT_EQ(stat.init, 1);

    CLP_INFO_t info{};
    EXPECT_EQ(clp_info(&info), 0xbad00001u);
    clp_error(&code, &text);
    EXPECT_EQ(code, 0xbad00001u);
    EXPECT_EQ(errorMessage(text, "clp"), "'clp_parse' has not executed") << text;

    ASSERT_EQ(parse({}), 0u);  // no argument 0 at all: the defaults
    EXPECT_STREQ(info_.processName, "??");
    EXPECT_EQ(handedOn(), std::vector<std::string>{"??"});
}

using ClpDeathTest = ClpTest;

// Inside the death statement the real exit is restored. The "^$" pattern requires empty stderr, so
// "still running" must never be written: each of these options, -log without its value included,
// ends the process with status 0 inside clp_parse.
TEST_F(ClpDeathTest, InformationalOptionsEndTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *opt : {"-help", "-version", "-desc", "-log"}) {
        SCOPED_TRACE(opt);
        EXPECT_EXIT(
            {
                clpi_setExit(nullptr);
                parse({"p", opt});
                std::fputs("still running", stderr);
            },
            ::testing::ExitedWithCode(0), "^$");
    }
}

}  // namespace
