// vamtx start-up failures end the process with status 1 and say why; the shipped configuration
// starts it. Holds the locks of both fixed ports (vamtx binds 11000 before its threads start).
#include <gtest/gtest.h>

#include "vamtx_test_util.h"

namespace {

using namespace vamtxtest;

struct RunResult {
    int status;
    std::string out;
};

RunResult runVamtx(const std::string &config, const std::vector<std::string> &extra = {}) {
    TempDir dir;
    Ports ports;
    const fs::path cfg = dir.path() / "vamtx.cfg";
    std::ofstream(cfg) << config;
    std::vector<std::string> args = {VAMTX_PATH, "-config", cfg.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Process p(args, dir.path(), dir.path() / "out");
    const auto status = p.wait(10000);
    return {status.value_or(-1), p.output()};
}

TEST(VamtxStartup, NoConduitsOfTheProcessEndInit) {
    const RunResult r = runVamtx("[HARDWARE]\nmotherboard=\"PC\"\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ipc_init failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sys_init failed"), std::string::npos) << r.out;
}

TEST(VamtxStartup, AMissingControlConduitEndsTheProcess) {
    Ports p;
    const RunResult r = runVamtx(testConfig(p, "/nonexistent/x.prom", false));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("vamtxCtrlIn"), std::string::npos) << r.out;
}

TEST(VamtxStartup, RelayInitialisationRefusedWhenThePsdPortIsTaken) {
    UdpSocket holder(11000);
    ASSERT_TRUE(holder.bound());
    Ports p;
    const RunResult r = runVamtx(testConfig(p, "/nonexistent/x.prom"));
    EXPECT_EQ(r.status, 1);
    const auto di = r.out.find("vamtx: DI init fail");
    const auto sys = r.out.find("error on sysInit in the execInit function of vamtx");
    ASSERT_NE(di, std::string::npos) << r.out;
    ASSERT_NE(sys, std::string::npos);
    EXPECT_LT(di, sys);
    EXPECT_EQ(r.out.find("starting thread"), std::string::npos);
    // The port's holder kept it and gets nothing taken away.
    EXPECT_TRUE(holder.bound());
}

// Arguments vamtx does not know are named on start-up, one line each, before anything else
// can fail (here the PSD port, held by the test, ends it right after).
TEST(VamtxStartup, EveryUnusedArgumentIsNamedOnce) {
    UdpSocket holder(11000);
    ASSERT_TRUE(holder.bound());
    Ports p;
    const RunResult r =
        runVamtx(testConfig(p, "/nonexistent/x.prom"), {"-verbos", "3", "--config", "caf\xc3\xa9"});
    EXPECT_EQ(r.status, 1);
    for (const char *arg : {"-verbos", "3", "--config", "caf??"}) {
        SCOPED_TRACE(arg);
        const std::string line = std::string("[warning: argument '") + arg +
                                 "' is not a switch of vamtx and is ignored]";
        const size_t at = r.out.find(line);
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "named twice";
    }
    EXPECT_LT(r.out.find("warning: argument"), r.out.find("vamtx: DI init fail"));
}

// The shipped configuration, from the repository root as the README says; vamctl pings it and
// Ctrl-C ends it with status 0.
TEST(VamtxStartup, ShippedConfigurationRunsAndAnswersVamctl) {
    TempDir dir;
    Process vamtx({VAMTX_PATH, "-config", "config/olmo.cfg"}, SOURCE_DIR, dir.path() / "out");
    ASSERT_TRUE(vamtx.waitForOutput("receive buffer", 5000)) << vamtx.output();
    // The relay logs its buffer before the command manager has opened its control conduit; a
    // ping that arrives before then is lost, so a busy machine may need a second one.
    std::string answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
        Process ping({VAMCTL_PATH, "-config", "config/olmo.cfg", "--timeout", "2000", "ping"},
                     SOURCE_DIR, dir.path() / ("ping" + std::to_string(attempt)));
        const std::optional<int> status = ping.wait(10000);
        answer = ping.output();
        if (status == std::optional<int>(0)) break;
    }
    EXPECT_NE(answer.find("ping: answered by vamtx"), std::string::npos) << answer;
    vamtx.signal(SIGINT);
    EXPECT_EQ(vamtx.wait(5000), std::optional<int>(0)) << vamtx.output();
    EXPECT_NE(vamtx.output().find("(at exit)"), std::string::npos);
}

// elsink on a free port: one JSON object per EL message, nothing raw.
TEST(Elsink, PrintsEachMessageAsOneJsonObject) {
    TempDir dir;
    const unsigned port = freeUdpPort();
    Process sink({ELSINK_PATH, "--port", std::to_string(port), "--count", "2", "--json"},
                 dir.path(), dir.path() / "out");
    ASSERT_TRUE(waitUntilBound(port)) << sink.output();
    UdpSocket src;
    PsdHandle h;
    kuro_vam_setPsdTitle(h.h, "Song");
    src.sendTo(port, kElStart);
    src.sendTo(port, elPsd(renderTag(h.h)));
    src.sendTo(port, Bytes{0, 0, 10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x1b, '[', '2', 'J'});
    ASSERT_EQ(sink.wait(5000), std::optional<int>(0)) << sink.output();
    const std::string out = sink.output();
    EXPECT_NE(out.find("\"message\": 1"), std::string::npos) << out;
    EXPECT_NE(out.find("\"start_ok\": true, \"header\": \"00000a02\", \"header_ok\": true, "
                       "\"prefix_ok\": true, \"length\": "),
              std::string::npos);
    EXPECT_NE(out.find("\"id\": \"TIT2\""), std::string::npos);
    EXPECT_NE(out.find("\"start\": null"), std::string::npos);
    EXPECT_NE(out.find("\"tag_error\""), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    // Two JSON lines, and the line that tells the port is bound (on standard error with --json).
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    EXPECT_NE(out.find("elsink: listening on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);
}

TEST(Elsink, HelpAndUsage) {
    TempDir dir;
    Process help({ELSINK_PATH, "--help"}, dir.path(), dir.path() / "h");
    EXPECT_EQ(help.wait(5000), std::optional<int>(0));
    Process bad({ELSINK_PATH, "--port", "0"}, dir.path(), dir.path() / "b");
    EXPECT_EQ(bad.wait(5000), std::optional<int>(2));
    Process ctl({VAMCTL_PATH, "--help"}, dir.path(), dir.path() / "c");
    EXPECT_EQ(ctl.wait(5000), std::optional<int>(0));
    Process ctlBad({VAMCTL_PATH, "frobnicate"}, dir.path(), dir.path() / "d");
    EXPECT_EQ(ctlBad.wait(5000), std::optional<int>(2));
}

}  // namespace
