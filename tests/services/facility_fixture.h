// Shared ground of the start-up and system monitor suites: a fresh folder, a configuration
// database for this test program as a station process (log conduits, logging keys, and records of
// the test's choosing), and a child process that comes up through sys_init with a command line of
// the test's choosing (the optional facilities start threads that live as long as the process).
// The child's argument 0 is the test program itself, so that the watch list can read its symbol
// table; the process name and the diagnostic conduit's name follow from it.
#ifndef SERVICES_TEST_FACILITY_FIXTURE_H
#define SERVICES_TEST_FACILITY_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "sys.h"
#include "sys_internal.h"

namespace facilitytest {

namespace fs = std::filesystem;

inline const std::string kHardware = "[HARDWARE]\nmotherboard=\"PC1\"\n\n";

// Occurrences of text in out.
inline size_t count(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

// Each text appears in out, the first appearance of each after that of the one before.
inline void expectInOrder(const std::string &out, const std::vector<std::string> &texts) {
    size_t last = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t at = out.find(texts[i]);
        EXPECT_NE(at, std::string::npos) << texts[i] << "\n" << out;
        if (at == std::string::npos) continue;
        if (i > 0) {
            EXPECT_LT(last, at) << texts[i] << "\n" << out;
        }
        last = at;
    }
}

struct Child {
    int status = 0;
    std::string out;  // standard output and error
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

class FacilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "facility.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        exe_ = fs::read_symlink("/proc/self/exe");
        name_ = exe_.filename().string();
        name_ = name_.substr(0, name_.find('.'));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The database "main.cfg": the log response conduit, logging to standard output only, and
    // `extra` records.
    std::string config(const std::string &extra) {
        const fs::path p = dir_ / "main.cfg";
        std::ofstream(p) << logtest::udpConduit(0, "admxLogRspIn", "admx", logRsp_.port()) +
                                logtest::logSettings("", "") + extra;
        return p.string();
    }

    // The conduits the diagnostic thread of this program opens: its command conduit on a port
    // that was free a moment ago (the child binds it), and the answers' conduit.
    std::string diagConduits(int first) {
        const int cmdPort = logtest::UdpSink().port();
        return logtest::udpConduit(first, name_ + "DiagCmdIn", name_, cmdPort) +
               logtest::udpConduit(first + 1, "diagxRspIn", "diagctl", diagRsp_.port());
    }

    // A child in dir_ that runs sys_init with `args` after the configuration and display level
    // `verbose`, then body(); it exits with body's result (10 when sys_init fails).
    Child run(const std::string &cfg, const std::vector<std::string> &args,
              const std::function<int()> &body, const std::string &verbose = "1") {
        const fs::path out = dir_ / "child.out";
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            dup2(fileno(stdout), STDERR_FILENO);  // one file offset for both
            std::freopen("/dev/null", "r", stdin);
            if (chdir(dir_.c_str()) != 0) _exit(20);
            markerPath_ = (dir_ / "iboc-proc").string();
            sysi_setMarkerDir(markerPath_.c_str());
            std::vector<std::string> argv = {exe_.string(), "-config", cfg, "-verbose", verbose};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<CHAR *> ptrs;
            for (auto &a : argv) ptrs.push_back(a.data());
            ptrs.push_back(nullptr);
            CLP_INFO_t clp;
            if (sys_init("factest", 1, static_cast<SINT32>(argv.size()), ptrs.data(), &clp, nullptr,
                         1, nullptr) != SYS_OK)
                std::exit(10);
            const int rc = body();
            std::fflush(stdout);
            std::exit(rc);
        }
        Child c;
        waitpid(pid, &c.status, 0);
        std::ifstream in(out, std::ios::binary);
        c.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return c;
    }

    fs::path dir_;
    fs::path exe_;
    std::string name_;
    std::string markerPath_;
    logtest::UdpSink logRsp_;
    logtest::UdpSink diagRsp_;
};

}  // namespace facilitytest

#endif  // SERVICES_TEST_FACILITY_FIXTURE_H
