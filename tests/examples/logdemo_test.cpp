// The logdemo example run as a user runs it: its start-up, the records its thread logs on
// standard output and at the log collector, by level.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log.hpp"
#include "log_fixture.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp rewrites the trailing XXXXXX of the writable buffer in place and returns null on
// failure, which stops the test before dir is used.
TEST(LogdemoExample, LogsByLevelToStandardOutputAndTheCollector) {
    std::string tmpl = (fs::temp_directory_path() / "logdemo.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    logtest::UdpSink collector, logRsp;
    // The config goes into the temporary folder so that "-config demo.cfg" after the cd finds it;
    // conduit 0 points at the collector sink and conduit 1 at logRsp, each by the port its sink
    // reports.
    std::ofstream(dir / "demo.cfg")
        << logtest::udpConduit(0, "logCollectorIn", "logc", collector.port()) +
               logtest::udpConduit(1, "admxLogRspIn", "admx", logRsp.port()) +
               "[HARDWARE]\nmotherboard=\"PC1\"\n\n[LOAD/PROCESS0]\ncommandLine=\"logdemo\"\n"
               "logdemo_worker=\"0_time-slice\"\n\n" +
               logtest::logSettings("logCollectorIn", "", {"DEMO=1"});
    // Standard error is merged into out.txt, so anything the example prints there must also match
    // the expectation below.
    const std::string cmd = "cd " + dir.string() + " && " + LOGDEMO_PATH +
                            " -config demo.cfg -log 2 -verbose 1 > out.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "out.txt");
    const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The prefix is seven spaces and "sys: ", 12 characters, so characters 12 to 15 are the sys
    // line's four-character field; it is taken from the output itself because its value varies.
    // The level-2 record shows up only at the collector.
    EXPECT_EQ(out, "       sys: " + out.substr(12, 4) +
                       ": [starting thread logdemo_worker]\n"
                       "   logdemo: 0018: [record at level 1 from logdemo_worker]\n"
                       "   logdemo: 0000: [exit]\n");
    std::vector<std::string> texts;
    // The loop ends at the first receive that yields nothing, so every datagram already queued is
    // read.
    while (auto d = collector.receive(200)) {
        LogRecord rec;
        std::string why;
        ASSERT_TRUE(logi_decodeRecord(*d, rec, why)) << why;
        // Only the example's own records are kept; the sys start-up line is dropped here.
        if (rec.text.find("logdemo: ") != std::string::npos)
            texts.push_back(std::to_string(rec.kind) + " " + rec.text);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "0    logdemo: 0018: [record at level 1 from logdemo_worker]",
                  "0    logdemo: 0018: [record at level 2 from logdemo_worker]",
                  "1    logdemo: 0020: [an event for tag DEMO]", "0    logdemo: 0000: [exit]"}));
    // The error_code overloads keep a failed cleanup from throwing after the checks have run.
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The marker file of the example's thread (the folder is the station's, not the test's).
    for (const auto &e : fs::directory_iterator("/tmp/iboc-proc", ec))
        if (e.path().extension() == ".logdemo_worker") fs::remove(e.path(), ec);
}

}  // namespace
