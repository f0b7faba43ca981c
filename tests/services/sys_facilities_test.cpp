// The optional facilities that sys_init starts from the command line ("-console", "-vwl",
// "-diag", "-smon", "-mema"), each in a child process with a test configuration: each switch
// starts its facility, all of them start in their fixed order whatever the order of the
// switches, and a facility that fails to start is logged while start-up goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "facility_fixture.h"

namespace {

using facilitytest::Child;
using facilitytest::count;
using facilitytest::expectInOrder;
using facilitytest::kHardware;
namespace fs = std::filesystem;

constexpr size_t npos = std::string::npos;

// The failure texts of the stage, in their order.
const std::vector<std::string> kFailures = {
    "cons_init failed", "vwl_init failed", "vwl_start failed", "diag_init failed",
    "smon_init failed", "mem_init failed", "mem_debug failed"};

class SysFacilities : public facilitytest::FacilityTest {
  protected:
    // A watch list "watch" on this program with one variable, its listing not shown, and the
    // control conduit it registers on.
    std::string watchList(int conduit) {
        return logtest::udpConduit(conduit, "vwlCtrlIn", "vwlview", vwlCtrl_.port()) +
               "[VWL/watch/SAMPLE/RATE]\nrate=%f : 1.0;\n\n"
               "[VWL/watch/WRITE/SCREEN]\nisEnabled=%d : 0;\n\n"
               "[VWL/watch/CTRL/CONDUIT]\nname=\"vwlCtrlIn\"\n\n"
               "[VWL/watch/WRITE/FILE]\nisEnabled=%d : 0;\n\n"
               "[VWL/watch/WRITE/CONDUIT]\nisEnabled=%d : 0;\n\n"
               "[VWL/watch/var0]\nname=\"SYSi_clpProcName\"\nbyteOffset=%d : 0;\n"
               "length=%d : 1;\nformat=\"STRING\"\npointer=%d : 0;\ncolor=\"BLACK\"\n\n";
    }
    // Everything every facility needs.
    std::string fullConfig() { return config(kHardware + diagConduits(1) + watchList(3)); }

    static int wentOn() {
        std::printf("start-up went on\n");
        return 0;
    }

    logtest::UdpSink vwlCtrl_;
};

struct SwitchCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> started;  // thread names
};

TEST_F(SysFacilities, EachSwitchStartsItsFacility) {
    const std::string cfg = fullConfig();
    const std::vector<SwitchCase> cases = {
        {"-console", {"-console"}, {"consi_consoleThread"}},
        {"-vwl", {"-vwl", "dir/watch.cfg"}, {"vwli_watchThread"}},
        {"-diag", {"-diag"}, {"diagi_watchThread"}},
        {"-smon", {"-smon"}, {"smoni_monThread"}},
        {"-mema", {"-mema", "1"}, {"memi_monThread"}},
        {"none", {}, {}},
        {"-mema 0", {"-mema", "0"}, {}},
    };
    const std::vector<std::string> all = {"consi_consoleThread", "vwli_watchThread",
                                          "diagi_watchThread", "smoni_monThread", "memi_monThread"};
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Child r = run(cfg, c.args, wentOn);
        EXPECT_TRUE(r.exited(0)) << r.out;
        EXPECT_NE(r.out.find("start-up went on"), npos) << r.out;
        for (const auto &thread : all) {
            const bool wanted =
                std::find(c.started.begin(), c.started.end(), thread) != c.started.end();
            EXPECT_EQ(count(r.out, "[starting thread " + thread + "]"), wanted ? 1u : 0u)
                << thread << "\n"
                << r.out;
        }
        for (const auto &f : kFailures) EXPECT_EQ(r.out.find(f), npos) << f << "\n" << r.out;
    }
}

// The switches in the reverse of the start order: the facilities still come up console first.
TEST_F(SysFacilities, AllSwitchesStartInTheirOrder) {
    const Child r =
        run(fullConfig(), {"-mema", "1", "-smon", "-diag", "-vwl", "dir/watch.cfg", "-console"},
            wentOn);
    ASSERT_TRUE(r.exited(0)) << r.out;
    expectInOrder(r.out,
                  {"[starting thread consi_consoleThread]", "[starting thread vwli_watchThread]",
                   "[starting thread diagi_watchThread]", "[starting thread smoni_monThread]",
                   "[starting thread memi_monThread]", "start-up went on"});
    for (const auto &f : kFailures) EXPECT_EQ(r.out.find(f), npos) << f << "\n" << r.out;
    // The pool set's debug records have their file next to the analyser's.
    EXPECT_TRUE(fs::exists(dir_ / (name_ + ".mmgr"))) << r.out;
}

// Without the board type no thread starts: every facility fails (the watch list at vwl_init,
// which starts its thread), each failure is logged at level 255 (shown although the display level
// is 0), and start-up goes on after the last. The memory analyser counts as started (mem_init
// does not see its thread's fate); the thread start-up reports it.
TEST_F(SysFacilities, FailuresAreLoggedAndStartUpGoesOn) {
    const std::string cfg = config(diagConduits(1) + watchList(3));
    const Child r = run(cfg, {"-smon", "-console", "-diag", "-vwl", "dir/watch.cfg", "-mema", "2"},
                        wentOn, "0");
    ASSERT_TRUE(r.exited(0)) << r.out;
    expectInOrder(
        r.out, {"factest: 0000: [cons_init failed]", "factest: 0000: [vwl_init failed]",
                "factest: 0000: [diag_init failed]", "factest: 0000: [smon_init failed]",
                "[thread memi_monThread and the rest of its list not started", "start-up went on"});
    EXPECT_EQ(r.out.find("vwl_start failed"), npos) << r.out;
}

// The watch list's two steps: an unreadable program is "vwl_init failed" and the configuration is
// not tried; a configuration that cannot be used is "vwl_start failed".
TEST_F(SysFacilities, WatchListFailures) {
    const std::string cfg = config(kHardware);
    const Child noConfig = run(cfg, {"-vwl", "missing.cfg"}, wentOn, "0");
    ASSERT_TRUE(noConfig.exited(0)) << noConfig.out;
    EXPECT_EQ(count(noConfig.out, "[vwl_start failed]"), 1u) << noConfig.out;
    EXPECT_EQ(noConfig.out.find("vwl_init failed"), npos) << noConfig.out;
    EXPECT_NE(noConfig.out.find("start-up went on"), npos);

    exe_ = dir_ / "no-such-program";
    const Child noProgram = run(cfg, {"-vwl", "missing.cfg"}, wentOn, "0");
    ASSERT_TRUE(noProgram.exited(0)) << noProgram.out;
    EXPECT_EQ(count(noProgram.out, "[vwl_init failed]"), 1u) << noProgram.out;
    EXPECT_EQ(noProgram.out.find("vwl_start failed"), npos) << noProgram.out;
    EXPECT_NE(noProgram.out.find("start-up went on"), npos);
}

// A diagnostic command conduit that the configuration lacks fails the diagnostic thread alone.
TEST_F(SysFacilities, DiagnosticThreadWithoutItsConduit) {
    const Child r = run(config(kHardware), {"-diag", "-smon"}, wentOn);
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(count(r.out, "[diag_init failed]"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "[starting thread smoni_monThread]"), 1u) << r.out;
    EXPECT_NE(r.out.find("start-up went on"), npos);
}

}  // namespace
