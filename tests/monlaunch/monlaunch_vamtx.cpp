// The monitor against a running vamtx, through monlaunch: the ping answered, the log levels
// changed and read back (in the one-shot report and with the keys on a terminal), and the
// relay's counters from the metrics file vamtx writes. Holds the locks of ports 11000 and 10000.
#include <gtest/gtest.h>
#include <pty.h>

#include "launch_util.h"

namespace {

using namespace launchtest;

// Members are built in the order written, so prom and cfg are taken from a dir that already
// exists, and they are destroyed in reverse order, so the vamtx Process goes before the ports and
// the temporary folder.
struct Station {
    TempDir dir;
    Ports ports;
    fs::path prom = dir.path() / "vamtx.prom";
    fs::path cfg = dir.path() / "station.cfg";
    std::unique_ptr<Process> vamtx;
};
// The one station every MonitorVamtx test shares. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, so log levels that one test sets are still in vamtx when the next test runs.
Station *S = nullptr;

class MonitorVamtx : public ::testing::Test {
  protected:
    // The configuration must be written before vamtx starts, because vamtx is given its path. A
    // failed ASSERT here leaves S allocated, and SetUp's checks then stop each test.
    static void SetUpTestSuite() {
        S = new Station;
        std::ofstream(S->cfg) << testConfig(S->ports, S->prom);
        S->vamtx = std::make_unique<Process>(
            std::vector<std::string>{VAMTX_PATH, "-config", S->cfg.string(), "-verbose", "1"},
            S->dir.path(), S->dir.path() / "vamtx.out");
        ASSERT_TRUE(S->vamtx->waitForOutput("VAMTCM is up", 5000)) << S->vamtx->output();
    }
    // Deleting the station releases its Process and its temporary folder together.
    static void TearDownTestSuite() {
        delete S;
        S = nullptr;
    }
    // Each test first checks that wait(0) reports vamtx as not ended, so a vamtx that died during
    // an earlier test fails the later ones with its output shown.
    void SetUp() override {
        ASSERT_NE(S->vamtx, nullptr);
        ASSERT_FALSE(S->vamtx->wait(0)) << S->vamtx->output();
    }

    // Runs one --once --json report with extra appended after the fixed arguments. The JSON check
    // counts against the calling test, but the Result is returned either way.
    static Result once(std::vector<std::string> extra) {
        std::vector<std::string> args = {MONLAUNCH_PATH, "--once", "--json", "-config",
                                         S->cfg.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args, S->dir.path());
        EXPECT_TRUE(validJson(r.out, S->dir.path())) << r.out;
        return r;
    }
};

// The tests look for this text as an exact substring, so spacing and key order must match the
// report. For example, levels(3, 2, true) gives {"display": 3, "file": 2, "exclusive": true}.
std::string levels(unsigned display, unsigned file, bool exclusive) {
    return "{\"display\": " + std::to_string(display) + ", \"file\": " + std::to_string(file) +
           ", \"exclusive\": " + (exclusive ? "true" : "false") + "}";
}

TEST_F(MonitorVamtx, PingAnsweredAndLevelsChangedAndReadBack) {
    Result r = once({"--display", "3", "--file", "2", "--exclusive", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"ping\": {\"answered\": true, \"from\": \"vamtx\", \"ms\": "),
              std::string::npos)
        << r.out;
    // A change is echoed with retCode 1 and then read back as levels_after.
    EXPECT_NE(r.out.find("\"set\": {\"display\": 3, \"file\": 2, \"exclusive\": true, "
                         "\"retCode\": 1}, \"levels_after\": " +
                         levels(3, 2, true)),
              std::string::npos)
        << r.out;

    // vamtx keeps them: a report without a change reads them again.
    r = once({});
    // With no level options the report carries only "levels" and no "set".
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"levels\": " + levels(3, 2, true)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"set\""), std::string::npos);

    // Levels not named keep their values.
    r = once({"--file", "5", "--exclusive", "off"});
    EXPECT_EQ(r.status, 0) << r.err;
    // "levels" still shows the first change. Display was not named, so it keeps 3 in levels_after.
    EXPECT_NE(r.out.find("\"levels\": " + levels(3, 2, true)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"levels_after\": " + levels(3, 5, false)), std::string::npos) << r.out;

    // The same as text.
    r = run({MONLAUNCH_PATH, "--once", "-config", S->cfg.string(), "--display", "1"},
            S->dir.path());
    // The text form starts from file 5, exclusive off, left by the previous step. Only display
    // changes, to 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vamtx: answered the ping as \"vamtx\" in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("log levels: display 3, file 5, exclusive off\n"
                         "set log levels: display 1, file 5, exclusive off (retCode 1)\n"
                         "log levels now: display 1, file 5, exclusive off\n"),
              std::string::npos)
        << r.out;
}

// Sends a PSD message with this title to vamtx's port 11000.
void sendPsd(const char *title) {
    // If creating or serialising the message fails, an ASSERT returns before anything is sent. The
    // serialised buffer is freed only after the send.
    PsdHandle h;
    kuro_vam_setPsdTitle(h.h, title);
    KURO_UINT8 *bytes = nullptr;
    KURO_UINT32 len = 0;
    ASSERT_EQ(kuro_vam_createPsdMsg(h.h, 1), 1u);
    ASSERT_EQ(kuro_vam_sendPsdMsgToBuffer(h.h, &bytes, &len), 1u);
    UdpSocket src;
    EXPECT_TRUE(src.sendTo(11000, Bytes(bytes, bytes + len)));
    kuro_rtp_freeMsg(bytes);
}

TEST_F(MonitorVamtx, CountersFollowTheRelay) {
    // One PSD message through the relay; the metrics file shows it within a few seconds.
    sendPsd("Song");

    // Polls every 200 ms for up to 10 s, because the counters come from a file that vamtx writes
    // on its own schedule. A count of exactly 1 holds while the tests run in the order written,
    // since no earlier test sends PSD.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Result r;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r = once({});
    } while (r.out.find("\"vamtx_psd_datagrams_received_total\": 1,") == std::string::npos &&
             std::chrono::steady_clock::now() < end);
    // The loop can also end on the deadline, so the status and values are checked again here.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"counters\": {\"file\": \"" + S->prom.string() + "\""),
              std::string::npos)
        << r.out;
    // Received and relayed must both be 1 and sit next to each other. The trailing comma requires
    // more values to follow.
    EXPECT_NE(r.out.find("\"vamtx_psd_datagrams_received_total\": 1, "
                         "\"vamtx_el_relayed_total\": 1,"),
              std::string::npos)
        << r.out;
}

// A child on a pseudo-terminal: keys in, screen text out.
class Pty {
  public:
    // The argv pointers point into args, which outlives the exec. The 40 by 200 window keeps the
    // screen lines whole. The child runs args[0] without a PATH search and exits with 127 if the
    // exec fails. A failed forkpty leaves pid_ at -1.
    explicit Pty(const std::vector<std::string> &args) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 200;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Only a child whose status has not been collected is killed and reaped.
    ~Pty() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    // Each call types one byte into the child's terminal.
    void key(char c) { ASSERT_EQ(::write(master_, &c, 1), 1); }
    // Reads the screen until it holds text; false after timeoutMs.
    bool waitFor(const std::string &text, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The search starts at mark_, so consecutive waitFor calls must find their texts in screen
        // order. For example, waitFor("a") followed by waitFor("b") needs "b" after that "a".
        while (screen_.find(text, mark_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            // A timeout or an interrupted poll loops back, and the remaining time is worked out
            // again.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            // A failed read or end of file means no more screen text will come.
            if (n <= 0) return false;
            screen_.append(buf, static_cast<size_t>(n));
        }
        // Moves mark_ past this match so that the next wait cannot match the same text again.
        mark_ = screen_.find(text, mark_) + text.size();
        return true;
    }
    // Returns the status, or nullopt if the child has not ended by the deadline.
    std::optional<int> wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!status_ && std::chrono::steady_clock::now() < end) {
            char buf[4096];
            // Output read here is thrown away, not added to screen_.
            while (::read(master_, buf, sizeof buf) > 0) {
            }
            int st = 0;
            // The status has the same form as in run: the exit code, or 128 plus the signal
            // number.
            if (::waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    const std::string &screen() const { return screen_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    // Holds all the text read so far. mark_ is the offset just past the last match.
    std::string screen_;
    size_t mark_ = 0;
    // Set once the child has been reaped. The destructor uses it to skip the kill.
    std::optional<int> status_;
};

TEST_F(MonitorVamtx, TheScreenShowsTheStationAndKeysChangeTheLevels) {
    // Sets known levels first, so the screen and the effect of the keys do not depend on earlier
    // tests.
    ASSERT_EQ(once({"--display", "2", "--file", "1", "--exclusive", "off"}).status, 0);
    Pty term({MONLAUNCH_PATH, "-config", S->cfg.string(), "--refresh", "200"});
    // The waits follow the order of the screen lines, because each one searches only after the
    // previous match.
    ASSERT_TRUE(term.waitFor("answers the ping (vamtx, ", 5000)) << term.screen();
    ASSERT_TRUE(term.waitFor("log levels  display 2  file 1  exclusive off", 5000));
    EXPECT_TRUE(term.waitFor("counters    " + S->prom.string(), 5000));
    ASSERT_TRUE(term.waitFor("EL output   127.0.0.1:10000, ", 5000)) << term.screen();
    sendPsd("Screen \x1b[2J test");  // the escape reaches the screen escaped, never raw
    EXPECT_TRUE(term.waitFor("#1 from 127.0.0.1:", 5000)) << term.screen();
    EXPECT_TRUE(term.waitFor("bytes: TIT2 \"Screen \\u001b[2J test\"", 5000)) << term.screen();
    // Starting from display 2, file 1, exclusive off, these three keys must lead to display 3,
    // file 0, exclusive on.
    term.key('D');
    term.key('f');
    term.key('x');
    EXPECT_TRUE(term.waitFor("log levels  display 3  file 0  exclusive on", 5000)) << term.screen();
    // q must end the program with status 0 within 5 s.
    term.key('q');
    EXPECT_EQ(term.wait(5000), 0);

    // vamtx keeps the levels that were set through the keys after the screen has closed.
    const Result r = once({});
    EXPECT_NE(r.out.find("\"levels\": " + levels(3, 0, true)), std::string::npos) << r.out;
}

}  // namespace
