// Shared ground of the memory analyser and memreport suites: a fresh folder, the configuration of
// a station process "memtrace" (log conduits, board, logging keys and the read-only include
// "logx.cfg" with the record folder), and a child process that comes up through sys_init with a
// command line of the test's choosing (the analyser's thread, its record file and the exit that
// flushes it belong to a whole process).
#ifndef SERVICES_TEST_MEM_FIXTURE_H
#define SERVICES_TEST_MEM_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "mem.hpp"
#include "sys.h"
#include "sys_internal.h"

namespace memtest {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Child {
    int status = 0;
    std::string out;  // standard output and error
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Waits (bounded) until the analyser thread has switched tracing on.
inline bool waitForTracing() {
    for (int i = 0; i < 2000 && !memi_tracing(); ++i) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return memi_tracing();
}

class MemTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "memtrace.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The database "main.cfg"; `folder` is the record folder in "logx.cfg" (none: no such
    // element there).
    std::string config(const std::string &folder) {
        std::ofstream(dir_ / "logx.cfg")
            << (folder.empty() ? std::string("[LOGX]\nother=\"x\"\n\n")
                               : "[LOGX]\nlogFilePath=\"" + folder + "\"\n\n");
        const fs::path p = dir_ / "main.cfg";
        std::ofstream(p) << logtest::udpConduit(0, "logCollectorIn", "logc", collector_.port()) +
                                logtest::udpConduit(1, "admxLogRspIn", "admx", logRsp_.port()) +
                                logtest::logSettings("", "") +
                                "[HARDWARE]\nmotherboard=\"PC1\"\n\n[INCLUDES/RD]\nfn1=\"" +
                                (dir_ / "logx.cfg").string() + "\"\n\n";
        return p.string();
    }

    // A child in dir_ that runs sys_init as "memtrace" with `args` after the configuration and
    // display level 1, then body(); it exits (flushing the record file) with body's result.
    Child run(const std::string &cfg, const std::vector<std::string> &args,
              const std::function<int()> &body) {
        const fs::path out = dir_ / "child.out";
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(out.c_str(), "a", stderr);
            if (chdir(dir_.c_str()) != 0) _exit(20);
            umask(022);
            markerPath_ = (dir_ / "iboc-proc").string();
            sysi_setMarkerDir(markerPath_.c_str());
            std::vector<std::string> argv = {"/opt/station/memtrace", "-config", cfg, "-verbose",
                                             "1"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<CHAR *> ptrs;
            for (auto &a : argv) ptrs.push_back(a.data());
            ptrs.push_back(nullptr);
            CLP_INFO_t clp;
            if (sys_init("memtrace", 1, static_cast<SINT32>(argv.size()), ptrs.data(), &clp,
                         nullptr, 1, nullptr) != SYS_OK)
                std::exit(10);
            std::exit(body());
        }
        Child c;
        waitpid(pid, &c.status, 0);
        c.out = readAll(out);
        return c;
    }

    fs::path dir_;
    std::string markerPath_;
    logtest::UdpSink collector_;
    logtest::UdpSink logRsp_;
};

}  // namespace memtest

#endif  // SERVICES_TEST_MEM_FIXTURE_H
