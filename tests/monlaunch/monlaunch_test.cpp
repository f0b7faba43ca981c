// monlaunch as a program: with a stand-in libTessaview.so (chosen with LD_LIBRARY_PATH, as a
// station's own library would be) it hands every argument on unchanged and exits with what the
// library returns; the station's library before ours, and without any one line and status 127. Our
// own library's options, usage errors and behaviour without vamtx, through monlaunch.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "launch_util.h"

namespace {

using namespace launchtest;

// What the stand-in library prints for these arguments.
std::string echoed(const std::vector<std::string> &args) {
    std::string out = "argc " + std::to_string(args.size()) + "\n";
    for (size_t i = 0; i < args.size(); ++i)
        out += std::to_string(i) + ":" + hex(Bytes(args[i].begin(), args[i].end())) + "\n";
    return out + "argv[argc] null\n";
}

TEST(Monlaunch, ArgumentsReachTheLibraryUnchanged) {
    TempDir dir;
    std::vector<std::string> many = {MONLAUNCH_PATH};
    for (int i = 0; i < 300; ++i) many.push_back("arg" + std::to_string(i));
    const std::vector<std::vector<std::string>> cases = {
        {MONLAUNCH_PATH},
        {MONLAUNCH_PATH, "--help"},  // monlaunch has no options of its own
        {MONLAUNCH_PATH, "", " two  words ", "-config", "x.cfg", "--"},
        {MONLAUNCH_PATH, "caf\xc3\xa9", "\xff\x01\x7f", "quote\"and\\", "\x1b[31m"},
        many,
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
        const Result r = run(args, dir.path(), {{"LD_LIBRARY_PATH", ECHO_DIR}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, echoed(args));
        EXPECT_EQ(r.err, "");
    }
}

TEST(Monlaunch, TheLibrarysResultIsTheExitStatus) {
    TempDir dir;
    for (const char *status : {"0", "1", "2", "42", "127", "255"}) {
        SCOPED_TRACE(status);
        const Result r = run({MONLAUNCH_PATH, "x"}, dir.path(),
                             {{"LD_LIBRARY_PATH", ECHO_DIR}, {"TESSAVIEW_ECHO_STATUS", status}});
        EXPECT_EQ(r.status, std::stoi(status));
        EXPECT_EQ(r.out, echoed({MONLAUNCH_PATH, "x"}));
    }
}

// Where monlaunch finds a library: a station's own in the library path before ours; ours in the
// private folder of an install (LIBDIR/psdlink, reached from the program's own folder) or
// beside the program; without any, one line naming what was looked for and status 127, as when
// the dynamic linker cannot start a program.
TEST(Monlaunch, StationLibraryFirstOursTheFallBack) {
    TempDir dir;
    const fs::path bin = dir.path() / "usr" / "bin";
    const fs::path privateDir = bin / MONLAUNCH_PRIVATE_DIR;
    fs::create_directories(bin);
    fs::create_directories(privateDir);
    const fs::path copy = bin / "monlaunch";
    fs::copy_file(MONLAUNCH_PATH, copy);
    const fs::path empty = dir.path() / "empty";
    fs::create_directory(empty);
    const std::map<std::string, std::string> noStation = {{"LD_LIBRARY_PATH", empty.string()},
                                                          {"LD_PRELOAD", ""}};

    const Result none = run({copy.string(), "--help"}, dir.path(), noStation);
    EXPECT_EQ(none.status, 127);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
              "monlaunch: no monitor tool library: libTessaview.so is neither in the "
              "library path nor in " +
                  bin.string() + "/" + MONLAUNCH_PRIVATE_DIR + "\n");

    // Ours, installed in the private folder, answers.
    fs::copy_file(TESSAVIEW_PATH, privateDir / "libTessaview.so");
    const Result ours = run({copy.string(), "--help"}, dir.path(), noStation);
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(ours.out.rfind("usage: monlaunch", 0), 0u) << ours.out;

    // A station's own library in the library path wins over ours.
    const Result station = run({copy.string(), "x"}, dir.path(), {{"LD_LIBRARY_PATH", ECHO_DIR}});
    EXPECT_EQ(station.status, 0) << station.err;
    EXPECT_EQ(station.out, echoed({copy.string(), "x"}));

    // A station's library that does not load is reported, not passed over for ours.
    std::ofstream(empty / "libTessaview.so") << "not a library\n";
    const Result broken = run({copy.string(), "--help"}, dir.path(), noStation);
    EXPECT_EQ(broken.status, 127);
    EXPECT_EQ(broken.out, "");
    EXPECT_NE(broken.err.find("libTessaview.so"), std::string::npos) << broken.err;
    EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1) << broken.err;
}

// Our library, through monlaunch (beside it in the build tree).
TEST(Monitor, HelpUsageAndNoTerminal) {
    TempDir dir;
    const Result help = run({MONLAUNCH_PATH, "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: monlaunch"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--once"), std::string::npos);

    const std::vector<std::vector<std::string>> usage = {
        {"--bogus"},
        {"--timeout", "0"},
        {"--display", "256", "--once"},
        {"--exclusive", "maybe", "--once"},
        {"--json"},
        {"--display", "3"},  // a change belongs to --once
        {"--as", "a-name-longer-than-15"},
        {"-config"},
    };
    for (auto args : usage) {
        SCOPED_TRACE(args[0]);
        args.insert(args.begin(), MONLAUNCH_PATH);
        const Result r = run(args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("monlaunch: ", 0), 0u) << r.err;
    }

    // A database that does not exist; the screen without a terminal.
    const Result noCfg = run({MONLAUNCH_PATH, "--once", "-config", "missing.cfg"}, dir.path());
    EXPECT_EQ(noCfg.status, 1);
    EXPECT_EQ(noCfg.out, "");
    EXPECT_NE(noCfg.err.find("cannot read the configuration database missing.cfg"),
              std::string::npos)
        << noCfg.err;
    Ports ports;
    const fs::path cfg = dir.path() / "station.cfg";
    std::ofstream(cfg) << testConfig(ports, dir.path() / "none.prom");
    const Result screen = run({MONLAUNCH_PATH, "-config", cfg.string()}, dir.path());
    EXPECT_EQ(screen.status, 1);
    EXPECT_NE(screen.err.find("needs a terminal"), std::string::npos) << screen.err;
}

// Nobody answers on the control conduit: the report still comes, as valid JSON, with one line on
// standard error and status 1; the counters file is named but missing.
TEST(Monitor, NoVamtxGivesAReportAndStatusOne) {
    TempDir dir;
    Ports ports;
    const fs::path cfg = dir.path() / "station.cfg";
    std::ofstream(cfg) << testConfig(ports, dir.path() / "missing.prom");
    const Result r = run({MONLAUNCH_PATH, "--once", "--json", "--timeout", "200", "-config",
                          cfg.string(), "--display", "4"},
                         dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(validJson(r.out, dir.path())) << r.out;
    EXPECT_NE(r.out.find("\"ping\": {\"answered\": false, \"from\": null, \"ms\": null}, "
                         "\"levels\": null"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"set\""), std::string::npos) << "no change without the levels";
    EXPECT_NE(r.out.find("\"counters\": {\"file\": "), std::string::npos);
    EXPECT_NE(r.out.find("\"error\": \"cannot read: No such file or directory\"}"),
              std::string::npos);
    EXPECT_EQ(r.err,
              "monlaunch: vamtx did not answer the ping: no answer on admxPingRspIn "
              "within 200 ms\n");
}

// The counters file is outside input: a hostile one is bounded and escaped.
TEST(Monitor, CountersFileIsReadBoundedAndEscaped) {
    TempDir dir;
    Ports ports;
    const fs::path cfg = dir.path() / "station.cfg";
    const fs::path prom = dir.path() / "vamtx.prom";
    std::ofstream(cfg) << testConfig(ports, prom);
    {
        std::ofstream out(prom);
        out << "# HELP vamtx_el_relayed_total x\nvamtx_el_relayed_total 12\n"
               "vamtx_el_empty_forms_total{cause=\"id3\\\"\x1b[2J\"} 3\n"
               "other_metric 5\nvamtx_broken_line\nvamtx_uptime_seconds 7.5 1700000000\n";
    }
    const std::vector<std::string> args = {MONLAUNCH_PATH, "--once",  "--json",    "--timeout",
                                           "100",          "-config", cfg.string()};
    Result r = run(args, dir.path());
    EXPECT_TRUE(validJson(r.out, dir.path())) << r.out;
    EXPECT_NE(r.out.find("\"values\": {\"vamtx_el_relayed_total\": 12, "
                         "\"vamtx_el_empty_forms_total{cause=\\\"id3\\\\\\\"\\u001b[2J\\\"}\": 3, "
                         "\"vamtx_uptime_seconds\": 7.5}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    std::ofstream(prom) << std::string(70000, '#');
    r = run(args, dir.path());
    EXPECT_NE(r.out.find("\"error\": \"larger than 65536 bytes\""), std::string::npos) << r.out;

    // --metrics names another file than the database's.
    auto withMetrics = args;
    withMetrics.insert(withMetrics.end(), {"--metrics", "other.prom"});
    std::ofstream(dir.path() / "other.prom") << "vamtx_el_relayed_total 1\n";
    r = run(withMetrics, dir.path());
    EXPECT_NE(r.out.find("\"counters\": {\"file\": \"other.prom\", \"age_seconds\": "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"values\": {\"vamtx_el_relayed_total\": 1}}"), std::string::npos);
}

}  // namespace
