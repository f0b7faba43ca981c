// memreport, run as a program: on the record file of a real "-mema" run with a deliberate leak,
// and on files that are not record files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mem.h"
#include "mem_fixture.h"

namespace {

namespace fs = std::filesystem;
using memtest::Child;
using memtest::MemTraceTest;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs memreport through the shell with args pasted in as given, and captures both streams into
// files in dir. A run that did not exit normally gives status -1.
ToolRun memreport(const std::string &args, const fs::path &dir) {
    const fs::path out = dir / "report.out", err = dir / "report.err";
    const std::string cmd =
        std::string(MEMREPORT_PATH) + " " + args + " > " + out.string() + " 2> " + err.string();
    ToolRun r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = memtest::readAll(out);
    r.err = memtest::readAll(err);
    return r;
}

// The site of the deliberate leak; kept reachable so that a leak checker does not object.
constexpr UINT32 kLeakLine = 7001;
// A global array, so the three leaked blocks stay reachable after the child's work ends.
void *g_leaked[3];

TEST_F(MemTraceTest, ALeakIsFoundAtItsFileAndLine) {
    const std::string cfg = config(dir_.string());
    // The "-mema" run writes memtrace.mem in dir_. Returning 4 when tracing does not begin differs
    // from the 0 the next assertion requires.
    Child c = run(cfg, {"-mema", "0.05"}, [] {
        void *beforeTracing = mem_get(__LINE__, "setup", 40);
        if (!memtest::waitForTracing()) return 4;
        for (void *&p : g_leaked) p = mem_get(kLeakLine, "leaky", 100);
        // Ten allocations, each released at once, cancel out, so no "tidy:" entry may appear.
        for (int i = 0; i < 10; ++i) mem_release(20, "tidy", mem_get(21, "tidy", 8));
        mem_release(30, "setup", beforeTracing);  // a release without its allocation
        return 0;
    });
    ASSERT_TRUE(c.exited(0)) << c.out;
    const std::string records = (dir_ / "memtrace.mem").string();

    const ToolRun text = memreport(records, dir_);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("held at end: "), std::string::npos) << text.out;
    const size_t leak = text.out.find("  leaky:7001 ");
    ASSERT_NE(leak, std::string::npos) << text.out;
    const std::string leakLine = text.out.substr(leak, text.out.find('\n', leak) - leak);
    EXPECT_NE(leakLine.find(" 3 blocks "), std::string::npos) << leakLine;
    EXPECT_NE(leakLine.find(" 300 bytes "), std::string::npos) << leakLine;
    EXPECT_NE(leakLine.find("(Unknown)"), std::string::npos) << leakLine;
    EXPECT_EQ(text.out.find("tidy:"), std::string::npos) << text.out;  // all given back
    EXPECT_NE(text.out.find("  setup:30 "), std::string::npos) << text.out;

    const ToolRun json = memreport("--json " + records, dir_);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("{\"file\":\"leaky\",\"line\":7001,\"count\":3,\"bytes\":300,"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"file\":\"setup\",\"line\":30,\"count\":1}"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"truncatedLastLine\":false"), std::string::npos) << json.out;
    // The JSON is written to a file and loaded with python3's json module. A parse failure makes
    // system return nonzero.
    std::ofstream(dir_ / "report.json") << json.out;
    const std::string check = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " +
                              (dir_ / "report.json").string();
    EXPECT_EQ(std::system(check.c_str()), 0) << json.out;
}

TEST_F(MemTraceTest, ReportErrorsAndUsage) {
    // Status 1 marks bad or unreadable input, checked by the whole of standard error and an empty
    // standard output. Status 2 marks a usage error, checked only by its "usage:" prefix.
    struct Case {
        const char *what;
        std::string content;  // written to bad.mem
        std::string args;
        int status;
        std::string err;  // the whole of standard error, "" for none
    } cases[] = {
        {"not a record line", "alloc:1:2:f:3:4:5:t\nhello\n", "bad.mem", 1,
         "memreport: bad.mem: line 2: not a record line\n"},
        {"address not a number", "free:0x10:f:3:4:5:t\n", "bad.mem", 1,
         "memreport: bad.mem: line 1: release without a numeric address\n"},
        {"fields missing", "alloc:16:8:f:3\n", "bad.mem", 1,
         "memreport: bad.mem: line 1: too few fields\n"},
        {"a line past the bound", "alloc:16:8:f:3:4:5:" + std::string(5000, 't') + "\n", "bad.mem",
         1, "memreport: bad.mem: line 1: longer than 4096 bytes\n"},
        {"missing file", "", "missing.mem", 1,
         "memreport: missing.mem: No such file or directory\n"},
        {"a folder", "", ".", 1, "memreport: .: Is a directory\n"},
        {"no file", "", "", 2, ""},
        {"two files", "", "a.mem b.mem", 2, ""},
        {"unknown option", "", "--yaml bad.mem", 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Truncated and rewritten on every case, so cases with empty content leave an empty
        // bad.mem.
        std::ofstream(dir_ / "bad.mem", std::ios::trunc) << c.content;
        // Running from dir_ makes relative names such as bad.mem and "." resolve there, and the
        // messages quote them as given.
        const std::string cmd = "cd " + dir_.string() + " && " + MEMREPORT_PATH + " " + c.args +
                                " > out.txt 2> err.txt";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), c.status);
        const std::string err = memtest::readAll(dir_ / "err.txt");
        if (c.status == 2) {
            EXPECT_EQ(err.rfind("usage: memreport", 0), 0u) << err;
        } else {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(memtest::readAll(dir_ / "out.txt"), "");
        }
    }
    const ToolRun help = memreport("--help", dir_);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: memreport", 0), 0u);
}

TEST_F(MemTraceTest, ReportOfAnUnfinishedFileAndOfTerminalUnsafeNames) {
    // The first record has ESC and BEL in its names; the second block is allocated and freed; the
    // last line "alloc:12" has no newline. Only the first block, with its 10 bytes, is held at the
    // end, and the cut line is reported as unfinished instead of failing.
    std::ofstream(dir_ / "cut.mem") << "alloc:4096:10:\x1b[2Jx:5:1:2:t\x07\n"
                                       "alloc:8192:20:y:6:1:3:t\nfree:8192:y:7:1:4:t\nalloc:12";
    const ToolRun r = memreport((dir_ / "cut.mem").string(), dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the last line is unfinished"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \\x1b[2Jx:5 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(t\\x07)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("held at end: 1 blocks, 10 bytes"), std::string::npos) << r.out;
}

}  // namespace
