// vwl_start and vwl_init in this process: the display settings and their defaults, the
// variables read from the configuration, every failure with its logged text, and symbol tables
// that cannot be read. No watch thread runs here: the configuration handed over is inspected.
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg.h"
#include "ipc.h"
#include "log.h"
#include "log_fixture.h"
#include "log_internal.h"
#include "vwl.h"
#include "vwl_fixture.h"
#include "vwl_internal.h"
#include "vwl_state_internal.h"

namespace {

using vwltest::display;
using vwltest::Var;
using vwltest::watchConfig;

// One database for the suite: the conduits of this process ("vwltest"), logging to a collector,
// and the watch-list configurations the tests start.
class VwlStart : public ::testing::Test {
  protected:
    // Creates the folder and the two UDP sinks first, since the conduits written into the
    // configuration point at the sinks' ports. Then it initialises the configuration, conduit and
    // log modules in that order. An ASSERT here returns from this function only, so a failed start
    // leaves the remaining modules uninitialised.
    static void SetUpTestSuite() {
        dir = new vwltest::TempFolder;
        collector = new logtest::UdpSink;
        sink = new logtest::UdpSink;
        const std::string d = dir->path.string();
        // Each watch list has its own name, so one file serves every test. badfile points into a
        // folder that does not exist, and nofilename enables WRITE/FILE without a name. In rate25,
        // var1 is never written and var3 is written without byteOffset. No records exist under
        // "missing".
        std::string text =
            logtest::udpConduit(0, "logCollectorIn", "logc", collector->port()) +
            logtest::udpConduit(1, "vwlCtrlIn", "vwlview", sink->port()) +
            logtest::udpConduit(2, "vwlDispIn", "vwlview", sink->port()) +
            logtest::logSettings("logCollectorIn", "") + "[HARDWARE]\nmotherboard=\"PC1\"\n\n" +
            watchConfig("norate", {{"WRITE/SCREEN", "isEnabled=%d : 1;\n"}}, {}) +
            watchConfig("noscreen", {{"SAMPLE/RATE", "rate=%f : 1;\n"}}, {}) +
            watchConfig("badrate", display("-1", true, "vwlCtrlIn", "", ""), {}) +
            watchConfig("badctrl", display("1", true, "noSuchCtrl", "", ""), {}) +
            watchConfig("nofilename",
                        {{"SAMPLE/RATE", "rate=%f : 1;\n"},
                         {"WRITE/SCREEN", "isEnabled=%d : 1;\n"},
                         {"CTRL/CONDUIT", "name=\"vwlCtrlIn\"\n"},
                         {"WRITE/FILE", "isEnabled=%d : 1;\n"}},
                        {}) +
            watchConfig("badfile", display("1", true, "vwlCtrlIn", d + "/no/such/dir/x.log", ""),
                        {}) +
            watchConfig("baddisp", display("1", true, "vwlCtrlIn", "", "noSuchDisp"), {}) +
            watchConfig("rate25", display("0.25", false, "vwlCtrlIn", "", "vwlDispIn"),
                        {{0, Var("s.a").at("8").len("3").fmt("UINT16")},
                         {2, Var("s-2").fmt("HEX8").ptr("1").col("RED")},
                         {3, Var("nooffset").at("").fmt("UINT8")},
                         {4, Var("deep").fmt("UINT8").ptr("9")},
                         {5, Var("tinted").fmt("FLOAT64").col("MAUVE")},
                         {6, Var("a_name_longer_than_the_others").fmt("PIXEL").len("-4")}}) +
            watchConfig("rate15",
                        display("0.0000015", true, "vwlCtrlIn", d + "/rate15.log", "",
                                {{"COLOR", "isEnabled=%d : 0;\n"},
                                 {"TIME/DISP", "isEnabled=%d : 1;\n"},
                                 {"COLUMN/MODE", "isEnabled=%d : 1;\n"}}),
                        {{49, Var("last").fmt("CHAR")}}) +
            watchConfig("empty", display("3", true, "vwlCtrlIn", "", ""), {});
        // The unnamed ofstream is destroyed at the end of this statement, so the file is flushed
        // and closed before cfg_init reads it.
        std::ofstream(dir->path / "main.cfg") << text;
        ASSERT_EQ(cfg_init((dir->path / "main.cfg").c_str()), CFG_OK);
        std::string name = "vwltest";
        // The name goes through a local string so that ipc_init receives a writable char buffer.
        ASSERT_EQ(ipc_init(name.data()), IPC_OK);
        ASSERT_EQ(log_init(255, 0, nullptr), LOG_OK);
    }
    static void TearDownTestSuite() {
        delete sink;
        delete collector;
        delete dir;
    }
    // Records left in the collector by earlier tests would otherwise be counted by logged().
    void SetUp() override { collector->drain(); }

    // The texts of the records logged since the test began, each "[message]".
    static std::vector<std::string> logged() {
        std::vector<std::string> texts;
        // Reading stops at the first receive that returns nothing within 100, so records still on
        // the way after that wait are not collected.
        while (auto d = collector->receive(100)) {
            LogRecord rec;
            std::string why;
            // Datagrams that do not decode as log records are dropped without failing the test.
            if (!logi_decodeRecord(*d, rec, why)) continue;
            // Only the text from the first '[' onward is kept. This removes the record's prefix,
            // so for example "x: 0000: [exit]" becomes "[exit]". Records without a '[' are
            // dropped.
            const size_t open = rec.text.find('[');
            if (open != std::string::npos) texts.push_back(rec.text.substr(open));
        }
        return texts;
    }

    static bool hasLine(const std::vector<std::string> &texts, const std::string &message) {
        // This is a prefix match on "[" + message, so "ipc" accepts any line beginning with
        // "[ipc". An empty message would match every line, which is why the tests check empty
        // messages separately.
        for (const auto &t : texts)
            if (t.find("[" + message) == 0) return true;
        return false;
    }

    static std::string joined(const std::vector<std::string> &texts) {
        std::string s;
        for (const auto &t : texts) s += t + "\n";
        return s;
    }

    // Returns a copy taken while handOver is locked, so the test reads the configuration handed
    // over, not one that changes while it is being read.
    static VWLi_VAR_LIST_INFO_t pending() {
        VwlState &st = vwli_state();
        std::lock_guard<std::mutex> lock(st.handOver);
        return st.pending;
    }

    // The suite owns these pointers; TearDownTestSuite deletes them in the reverse order of their
    // creation.
    static inline vwltest::TempFolder *dir = nullptr;
    static inline logtest::UdpSink *collector = nullptr;
    static inline logtest::UdpSink *sink = nullptr;
};

// The names show that vwl_start uses only the base name without its extension:
// "/any/folder/noscreen.cfg" is reported as noscreen. "missing" has no records at all.
TEST_F(VwlStart, FailuresAreLoggedAndReturnTwo) {
    struct Case {
        const char *file;
        std::string message;
    };
    const std::string d = dir->path.string();
    const std::vector<Case> cases = {
        {"norate", "cfg_getValF failed: norate VWL/norate/SAMPLE/RATE rate]"},
        {"/any/folder/noscreen.cfg",
         "cfg_getValF failed: noscreen VWL/noscreen/WRITE/SCREEN isEnabled]"},
        {"badrate", "VWL/badrate/SAMPLE/RATE rate=-1: not a rate from 0 to 4294 seconds]"},
        {"badctrl", ""},  // the conduit module's error line, on the display only
        {"nofilename", "cfg_getValF failed: nofilename VWL/nofilename/WRITE/FILE name]"},
        {"badfile", "unable to open " + d + "/no/such/dir/x.log file]"},
        {"baddisp", "ipc"},
        {"missing", "cfg_getValF failed: missing VWL/missing/SAMPLE/RATE rate]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        collector->drain();
        // Each case is checked against only its own records, because the collector is drained just
        // before the call.
        EXPECT_EQ(vwl_start(c.file), VWL_ERROR);
        const auto texts = logged();
        // An empty expected message means that nothing at all may reach the collector.
        if (c.message.empty())
            EXPECT_TRUE(texts.empty()) << joined(texts);
        else
            EXPECT_TRUE(hasLine(texts, c.message)) << joined(texts);
    }
    EXPECT_EQ(vwl_start(nullptr), VWL_ERROR);
}

TEST_F(VwlStart, SettingsDefaultsAndVariables) {
    ASSERT_EQ(vwl_start("conf/rate25.cfg"), VWL_OK);
    const VWLi_VAR_LIST_INFO_t cfg = pending();
    EXPECT_EQ(cfg.init, 1);
    // Rates are held in microseconds: 0.25 seconds gives 250000.
    EXPECT_EQ(cfg.sampleRate, 250000u);
    EXPECT_EQ(cfg.isScreenOut, 0u);
    EXPECT_EQ(cfg.isColorEnabled, 1u);  // defaults of the optional switches
    EXPECT_EQ(cfg.isTimeDisp, 0u);
    EXPECT_EQ(cfg.columnMode, 0u);
    EXPECT_GT(cfg.inCond, 0);
    // The file is disabled in rate25's WRITE/FILE, so no stream is opened.
    EXPECT_EQ(cfg.fd, nullptr);
    // var1 is unused, var3 lacks its offset and var4 asks for too many pointer levels: skipped.
    ASSERT_EQ(cfg.varCount, 4u);
    // The width is taken from the longest name kept, which belongs to var6.
    EXPECT_EQ(cfg.formatLen, std::strlen("a_name_longer_than_the_others"));
    const VWLi_VAR_INFO_t &a = cfg.varList[0];
    EXPECT_STREQ(a.name, "s.a");
    // Both "s.a" and "s-2" resolve to the symbol "s"; the text after the '.' or '-' is dropped.
    EXPECT_STREQ(a.actualVarName, "s");
    EXPECT_EQ(a.byteOffset, 8u);
    EXPECT_EQ(a.arrayLen, 3u);
    EXPECT_EQ(a.dataType, VWLi_DATA_TYPE_UINT16);
    EXPECT_EQ(a.init, 0u);  // no symbol table in this process
    EXPECT_STREQ(a.colorCode, "");
    EXPECT_STREQ(cfg.varList[1].actualVarName, "s");
    EXPECT_EQ(cfg.varList[1].pointerLvl, 1u);
    // RED becomes the terminal escape for red. MAUVE, in the next entry, is not recognised and
    // leaves the code empty.
    EXPECT_STREQ(cfg.varList[1].colorCode, "\x1b[31m");
    EXPECT_STREQ(cfg.varList[2].name, "tinted");
    EXPECT_STREQ(cfg.varList[2].colorCode, "");
    // An unrecognised format gives INVALID, and the length -4 gives an array length of 0.
    EXPECT_EQ(cfg.varList[3].dataType, VWLi_DATA_TYPE_INVALID);
    EXPECT_EQ(cfg.varList[3].arrayLen, 0u);
    const auto texts = logged();
    // This line comes from var3, whose byteOffset is missing.
    EXPECT_TRUE(hasLine(texts, "cfg_getValF failed: ")) << joined(texts);
    EXPECT_TRUE(hasLine(texts, "VWL/rate25/var4 pointer=9: more than 8 pointer levels]"))
        << joined(texts);
}

TEST_F(VwlStart, ShortestRateColumnsAndAConfigurationWithoutVariables) {
    ASSERT_EQ(vwl_start("rate15"), VWL_OK);
    VWLi_VAR_LIST_INFO_t cfg = pending();
    // 0.0000015 seconds is 1.5 microseconds, which is stored as 1.
    EXPECT_EQ(cfg.sampleRate, 1u);
    EXPECT_EQ(cfg.isColorEnabled, 0u);
    EXPECT_EQ(cfg.isTimeDisp, 1u);
    EXPECT_EQ(cfg.columnMode, 1u);
    // rate15 enables the file with a name inside the test folder, so the stream opens.
    EXPECT_NE(cfg.fd, nullptr);
    ASSERT_EQ(cfg.varCount, 1u);
    EXPECT_STREQ(cfg.varList[0].name, "last");

    // No variables: the configuration handed over stays.
    ASSERT_EQ(vwl_start("empty"), VWL_OK);
    // "empty" has a rate of 3 seconds, but rate15's values remain because a configuration without
    // variables is not handed over.
    cfg = pending();
    EXPECT_EQ(cfg.sampleRate, 1u);
    EXPECT_STREQ(cfg.varList[0].name, "last");
}

// Each path fails at a different step: open, format check, and matching against the running
// program. Every failure is followed by the same summary line.
TEST_F(VwlStart, SymbolTablesThatCannotBeReadFailInit) {
    const std::string notObject = (dir->path / "main.cfg").string();
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/no/such/program", "bfd_openr for /no/such/program file error: "},
        {notObject, "bfd_check_format_matches error: "},
        // An executable, but not the one this process runs.
        {VWL_WATCHED_PATH, std::string(VWL_WATCHED_PATH) + " is not the running program's"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        collector->drain();
        EXPECT_EQ(vwl_init(c.path.c_str()), VWL_ERROR);
        const auto texts = logged();
        EXPECT_TRUE(hasLine(texts, c.message)) << joined(texts);
        EXPECT_TRUE(hasLine(texts, "vwli_getSymTable failed]")) << joined(texts);
    }
    // No thread has started at this point, because the test that starts one with vwl_init is
    // declared further down and tests run in declaration order by default.
    VWL_STAT_t st{};
    ASSERT_EQ(vwl_stat(&st), VWL_OK);
    EXPECT_EQ(st.threadStarted, 0);
    EXPECT_EQ(vwl_stat(nullptr), VWL_ERROR);
}

// Where the dynamic loader put this program: the first object it reports.
uintptr_t loaderBias() {
    // The bias stays 0 if no object is reported. For a program not built as position-independent,
    // the loader also reports 0.
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            *static_cast<uintptr_t *>(out) = info->dlpi_addr;
            // Returning nonzero stops the iteration after the first object, which is the main
            // program.
            return 1;
        },
        &bias);
    return bias;
}

TEST_F(VwlStart, InitOnThisProgramReadsItsSymbolsOnceAndStartsOneThread) {
    ASSERT_EQ(vwl_init("/proc/self/exe"), VWL_OK);
    VWL_STAT_t first{};
    ASSERT_EQ(vwl_stat(&first), VWL_OK);
    EXPECT_EQ(first.init, 1);
    EXPECT_EQ(first.threadStarted, 1);
    EXPECT_GT(first.symbolCount, 0u);
    // Symbol addresses must be shifted by the same bias that the loader reports.
    EXPECT_EQ(first.loadBias, loaderBias());
    // The process's threads, as the kernel lists them (a new thread is there once created).
    auto threads = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        return n;
    };
    // The count is taken after the first init, so a second watch thread would raise it.
    const size_t before = threads();

    // Again: the table is read anew, no second thread.
    ASSERT_EQ(vwl_init("/proc/self/exe"), VWL_OK);
    VWL_STAT_t second{};
    vwl_stat(&second);
    // The table is read anew from the same file, so the count must be the same.
    EXPECT_EQ(second.symbolCount, first.symbolCount);
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(second.cycles, 0u);  // no configuration yet: the thread waits
}

}  // namespace
