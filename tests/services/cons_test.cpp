// The console key dispatcher in a program under a pseudo-terminal (diag_target with -console):
// keys dispatched to their functions (a replaced one, a freed one, a byte above 0x7F), the
// terminal put back at exit and when a signal ends the program, and the thread ending when its
// input ends or is no terminal. The registration rules in process.
#include "cons.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "cfg.h"
#include "log_fixture.h"
#include "vwl_fixture.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

bool singleKeyMode(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
}

bool lineMode(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
}

class ConsolePty : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir.path / "main.cfg")
            << logtest::udpConduit(0, "admxLogRspIn", "admx", logRsp.port()) +
                   "[HARDWARE]\nmotherboard=\"PC1\"\n\n" + logtest::logSettings("", "");
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(lineMode(slave));
    }
    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/tmp/iboc-proc", ec))
            if (e.path().extension() == "." CONS_THREAD_NAME) std::filesystem::remove(e.path(), ec);
    }

    // diag_target with -console and its keys, the terminal on its standard input and output.
    void start() {
        const std::string cfg = (dir.path / "main.cfg").string();
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setsid();
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(master);
            execl(DIAG_TARGET_PATH, DIAG_TARGET_PATH, "-config", cfg.c_str(), "-console",
                  "-verbose", "3", "keys", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(waitFor("ready")) << seen;
        for (int i = 0; i < 500 && !singleKeyMode(slave); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(singleKeyMode(slave));
    }

    // Reads the terminal's output until `text` has come (within two seconds).
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = 2000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (seen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Types `key` until its answer shows (a key typed while the console still discards pending
    // input may be lost).
    bool type(const std::string &key, const std::string &answer) {
        for (int i = 0; i < 20; ++i) {
            if (write(master, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
                return false;
            if (waitFor(answer, 200ms)) return true;
        }
        return false;
    }

    int exitStatus() {
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        return status;
    }

    vwltest::TempFolder dir;
    logtest::UdpSink logRsp;
    int master = -1, slave = -1;
    pid_t child = -1;
    std::string seen;
};

TEST_F(ConsolePty, KeysAreDispatchedAndTheTerminalIsPutBackAtExit) {
    start();
    ASSERT_TRUE(type("a", "key a")) << seen;
    seen.clear();
    // 'z' was freed, a byte above 0x7F has no slot: nothing, then 'b' calls its second function.
    ASSERT_TRUE(
        type("z\xe9"
             "b",
             "key b2"))
        << seen;
    EXPECT_EQ(seen.find("key z"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("key b1"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("z"), std::string::npos) << "keys are not echoed: " << seen;
    ASSERT_EQ(write(master, "q", 1), 1);
    const int status = exitStatus();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(lineMode(slave));
}

TEST_F(ConsolePty, TheTerminalIsPutBackWhenASignalEndsTheProgram) {
    for (int sig : {SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(sig);
        start();
        kill(child, sig);
        const int status = exitStatus();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(lineMode(slave));
        seen.clear();
    }
}

TEST_F(ConsolePty, TheThreadEndsWhenTheTerminalGoesAway) {
    start();
    close(master);  // the terminal hangs up: every read ends at once
    master = -1;
    const int status = exitStatus();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the console thread did not end";
}

TEST_F(ConsolePty, TheThreadEndsWhenInputIsNoTerminal) {
    const std::string cmd = "cd " + dir.path.string() +
                            " && " DIAG_TARGET_PATH
                            " -config main.cfg -console -verbose 3 keys < /dev/null > out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = vwltest::readFile(dir.path / "out");
    EXPECT_NE(out.find("standard input is not a terminal"), std::string::npos) << out;
    EXPECT_NE(out.find("console ended"), std::string::npos) << out;
}

TEST(Console, RegistrationRules) {
    EXPECT_EQ(cons_regFunc('a', [] {}), CONS_ERROR);  // before cons_init
    EXPECT_EQ(cons_unregFunc('a'), CONS_ERROR);
    EXPECT_EQ(cons_close(), CONS_ERROR);
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "would take this terminal";
    // The thread's scheduling comes from a configuration database.
    vwltest::TempFolder dir;
    std::ofstream(dir.path / "main.cfg") << "[HARDWARE]\nmotherboard=\"PC1\"\n\n";
    ASSERT_EQ(cfg_init((dir.path / "main.cfg").c_str()), CFG_OK);
    ASSERT_EQ(cons_init(), CONS_OK);
    EXPECT_EQ(cons_regFunc('a', nullptr), CONS_ERROR);
    EXPECT_EQ(cons_regFunc(128, [] {}), CONS_ERROR);
    EXPECT_EQ(cons_unregFunc(128), CONS_ERROR);
    EXPECT_EQ(cons_unregFunc('x'), CONS_ERROR);  // never registered
    EXPECT_EQ(cons_regFunc('x', [] {}), CONS_OK);
    EXPECT_EQ(cons_unregFunc('x'), CONS_OK);
    EXPECT_EQ(cons_unregFunc('x'), CONS_ERROR);
    EXPECT_EQ(cons_close(), CONS_OK);
    CONS_STAT_t st{};
    ASSERT_EQ(cons_stat(&st), CONS_OK);
    EXPECT_EQ(st.init, 1);
}

}  // namespace
