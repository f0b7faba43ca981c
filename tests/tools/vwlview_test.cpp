// vwlview run as a program: it receives the listings of a watched program (a real process with a
// real watch list) on its display and control conduits and prints them as a table or JSON, with
// terminal sequences dropped and other bytes escaped.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "log_fixture.h"
#include "vwl_fixture.h"

extern char **environ;

namespace {

using vwltest::Var;
namespace fs = std::filesystem;

// A port no one listens on now (a socket the kernel gave it to, closed again).
int freePort() {
    logtest::UdpSink s;
    return s.port();
}

// Runs a shell command line in the background; its process ID.
pid_t spawnShell(const std::string &cmd) {
    pid_t pid = -1;
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ),
              0);
    return pid;
}

int exitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Vwlview : public ::testing::Test {
  protected:
    void TearDown() override {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/tmp/iboc-proc", ec))
            if (e.path().extension() == ".vwli_watchThread") fs::remove(e.path(), ec);
    }

    // The database of both processes: the viewer's two conduits and the watched program's
    // configuration "watch" with colours and the given variables.
    void configure(const std::vector<std::pair<int, Var>> &vars) {
        dispPort = freePort();
        std::ofstream(dir.path / "main.cfg")
            << logtest::udpConduit(0, "vwlDispIn", "vwlview", dispPort) +
                   logtest::udpConduit(1, "vwlCtrlIn", "vwlview", freePort()) +
                   logtest::udpConduit(2, "admxLogRspIn", "admx", logRsp.port()) +
                   "[HARDWARE]\nmotherboard=\"PC1\"\n\n" + logtest::logSettings("", "") +
                   "[INCLUDES/RD]\nfn1=\"" + (dir.path / "watch.cfg").string() + "\"\n\n";
        std::ofstream(dir.path / "watch.cfg")
            << vwltest::watchConfig("watch",
                                    vwltest::display("0.02", false, "vwlCtrlIn", "", "vwlDispIn",
                                                     {{"TIME/DISP", "isEnabled=%d : 0;\n"}}),
                                    vars);
    }

    // Starts vwlview with `options` and waits until it receives.
    pid_t startViewer(const std::string &options) {
        const pid_t pid = spawnShell("cd " + dir.path.string() + " && exec " VWLVIEW_PATH " " +
                                     options + " > view.out 2> view.err");
        for (int i = 0; i < 500; ++i) {
            if (vwltest::readFile(dir.path / "view.err").find("receiving") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid;
    }

    int runWatched(int cycles) {
        const std::string cmd = "cd " + dir.path.string() +
                                " && " VWL_WATCHED_PATH " -config main.cfg -vwl watch.cfg " +
                                std::to_string(cycles) + " > watched.out 2>&1";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string viewed() const { return vwltest::readFile(dir.path / "view.out"); }

    vwltest::TempFolder dir;
    logtest::UdpSink logRsp;
    int dispPort = 0;
};

const std::vector<std::pair<int, Var>> kVars = {
    {0, Var("wl_text").fmt("STRING").col("RED")},
    {1, Var("wl_u16").len("4").fmt("UINT16").col("GREEN")},
    {2, Var("wl_u8").fmt("CHAR")},  // the byte 250: not printed raw
    {3, Var("missing").fmt("UINT8")},
};

TEST_F(Vwlview, JsonLinesOfNamesAndValuesAndTheRegistration) {
    configure(kVars);
    const pid_t viewer = startViewer(
        "--json --count 2 --timeout 10000 --config main.cfg --process vwlview --display "
        "vwlDispIn --control vwlCtrlIn");
    // Datagrams that are no display message are skipped: a short one, one larger than a display
    // body, and a message image whose body is no listing.
    const ipctest::UdpSocket sender;
    std::vector<std::vector<uint8_t>> junk = {std::vector<uint8_t>(10, 0x1b),
                                              std::vector<uint8_t>(40000, 'x'),
                                              std::vector<uint8_t>(176 + 3, 0)};
    junk[2][72] = 3;  // an image announcing a 3-byte body
    for (const auto &d : junk) sender.sendTo(dispPort, d.data(), d.size());
    ASSERT_EQ(runWatched(6), 0) << vwltest::readFile(dir.path / "watched.out");
    ASSERT_EQ(exitStatus(viewer), 0) << vwltest::readFile(dir.path / "view.err");

    const std::string out = viewed();
    const std::string values =
        ",\"values\":[{\"name\":\"wl_text\",\"value\":\"hello watch\"},"
        "{\"name\":\"wl_u16\",\"value\":\"10 20 30 40\"},"
        "{\"name\":\"wl_u8\",\"value\":\"\\u00fa\"},"
        "{\"name\":\"missing\",\"value\":\"<variable not found>\"}]}\n";
    // Two listings, each line {"pid":N,"values":[...]}, and the registration seen before.
    size_t listings = 0, at = 0;
    while ((at = out.find(values, at)) != std::string::npos) {
        ++listings;
        at += values.size();
    }
    EXPECT_EQ(listings, 2u) << out;
    EXPECT_NE(out.find("{\"registered\":"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    const std::string err = vwltest::readFile(dir.path / "view.err");
    EXPECT_NE(err.find("vwlview: skipped 3 bytes: not a display message\n"), std::string::npos)
        << err;
}

TEST_F(Vwlview, TableWithEscapedValues) {
    configure(kVars);
    const pid_t viewer = startViewer(
        "--count 1 --timeout 10000 --config main.cfg --process vwlview --display vwlDispIn");
    ASSERT_EQ(runWatched(4), 0);
    ASSERT_EQ(exitStatus(viewer), 0) << vwltest::readFile(dir.path / "view.err");
    const std::string out = viewed();
    EXPECT_TRUE(out.starts_with("pid ")) << out;
    EXPECT_NE(out.find("\n  wl_text | hello watch\n"
                       "   wl_u16 | 10 20 30 40\n"
                       "    wl_u8 | \\xfa\n"
                       "  missing | <variable not found>\n"),
              std::string::npos)
        << out;
}

TEST_F(Vwlview, UsageAndFailures) {
    EXPECT_EQ(exitStatus(spawnShell(VWLVIEW_PATH " --help > /dev/null")), 0);
    EXPECT_EQ(exitStatus(spawnShell(VWLVIEW_PATH " --json 2> /dev/null")), 2);
    EXPECT_EQ(exitStatus(spawnShell(VWLVIEW_PATH " --count x --config a --process b --display c "
                                                 "2> /dev/null")),
              2);
    configure(kVars);
    // A conduit the database does not define, and no listing before the time-out.
    const std::string in = "cd " + dir.path.string() + " && exec " VWLVIEW_PATH " ";
    EXPECT_EQ(exitStatus(spawnShell(
                  in + "--config main.cfg --process vwlview --display nothing 2> view.err")),
              1);
    EXPECT_EQ(vwltest::readFile(dir.path / "view.err").rfind("vwlview: ipc_open nothing: ", 0), 0u)
        << vwltest::readFile(dir.path / "view.err");
    EXPECT_EQ(exitStatus(spawnShell(in + "--timeout 300 --config main.cfg --process vwlview "
                                         "--display vwlDispIn 2> view.err")),
              1);
    EXPECT_NE(vwltest::readFile(dir.path / "view.err").find("vwlview: no listing within 300 ms\n"),
              std::string::npos);
}

}  // namespace
