// The memdemo example run as a user runs it with "-mema": memreport finds its deliberate leaks in
// both record files at the lines that made them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mem_fixture.h"

namespace {

using memtest::MemTraceTest;
using memtest::readAll;

std::string report(const std::string &file, const std::string &dir) {
    const std::string cmd =
        std::string(MEMREPORT_PATH) + " --json " + file + " > " + dir + "/r.json";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return readAll(dir + "/r.json");
}

TEST_F(MemTraceTest, MemdemoLeaksAreReportedAtTheirLines) {
    const std::string cfg = config(dir_.string());
    // The demo drops blocks on purpose: a leak checker in an instrumented build is not asked.
    const std::string cmd = "cd " + dir_.string() + " && ASAN_OPTIONS=detect_leaks=0 " +
                            MEMDEMO_PATH + " -config " + cfg + " -mema 0.05 > out.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readAll(dir_ / "out.txt");
    const std::string mem = report((dir_ / "memdemo.mem").string(), dir_.string());
    EXPECT_NE(
        mem.find(
            "\"held\":{\"blocks\":3,\"bytes\":192,\"sites\":[{\"file\":\"memdemo\",\"line\":21,"
            "\"count\":3,\"bytes\":192,"),
        std::string::npos)
        << mem;
    const std::string pools = report((dir_ / "memdemo.mmgr").string(), dir_.string());
    EXPECT_NE(pools.find("\"held\":{\"blocks\":1,\"bytes\":100,\"sites\":[{\"file\":\"memdemo\","
                         "\"line\":26,\"count\":1,"),
              std::string::npos)
        << pools;
}

}  // namespace
