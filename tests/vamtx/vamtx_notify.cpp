// vamtx under a service manager's readiness and watchdog protocol, with a notification socket
// of the test's own (a path, or an abstract name): READY=1 once the PSD port is open and the
// command manager answers, STATUS= with the counters, WATCHDOG=1 while the relay turns (a quiet
// one too), none while the relay is stuck inside a message, STOPPING=1 at the end.
//
// The relay is made to hang the way a live station can hang it, without a switch in vamtx: its
// standard output is a pipe the test stops reading, and every refused message writes a record
// there (-verbose 1), so once the pipe is full the relay blocks in that write, inside a message.
// Holds the locks of the fixed ports.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <atomic>

#include "vamtx_test_util.h"

namespace {

using namespace vamtxtest;
using Clock = std::chrono::steady_clock;

// The manager's end: a datagram socket bound to a path or to an abstract name ('@' first).
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = '\0';
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                     (name[0] == '@' ? 0 : 1));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string &name() const { return name_; }

    // The next notification, or nullopt when none came within timeoutMs.
    std::optional<std::string> next(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    // Reads notifications until one holds text; false after timeoutMs. Every one read is kept.
    bool waitFor(const std::string &text, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            const auto msg = next(static_cast<int>(left));
            if (!msg) return false;
            seen.push_back(*msg);
            if (msg->find(text) != std::string::npos) return true;
        }
    }
    // How many notifications holding text arrive within ms.
    int countFor(const std::string &text, int ms) {
        int n = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return n;
            const auto msg = next(static_cast<int>(left));
            if (!msg) return n;
            seen.push_back(*msg);
            if (msg->find(text) != std::string::npos) ++n;
        }
    }

    std::vector<std::string> seen;

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

// vamtx with extra environment, its standard output and error into one pipe the test reads.
class Vamtx {
  public:
    Vamtx(const fs::path &cfg, const fs::path &cwd, const std::vector<std::string> &env,
          const std::vector<std::string> &extra = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        out_ = fds[0];
        std::vector<std::string> args = {VAMTX_PATH, "-config", cfg.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (v.rfind("NOTIFY_SOCKET=", 0) != 0 && v.rfind("WATCHDOG_", 0) != 0)
                envText.emplace_back(v);
        }
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (auto &e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGINT);
        sigaddset(&def, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
    }
    ~Vamtx() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        stopDraining();
        if (out_ >= 0) ::close(out_);
    }
    pid_t pid() const { return pid_; }
    int out() const { return out_; }

    // Reads the output in a thread of its own from now on, keeping it.
    void startDraining() {
        if (drainer_.joinable()) return;
        drainer_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(out_, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    // The exit status after SIGTERM, once the output has ended.
    int terminate() {
        ::kill(pid_, SIGTERM);
        startDraining();
        int st = 0;
        ::waitpid(pid_, &st, 0);
        ended_ = true;
        stopDraining();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    void stopDraining() {
        if (drainer_.joinable()) drainer_.join();  // ends with the process's output
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::thread drainer_;
    std::mutex mutex_;
    std::string text_;
};

struct Station {
    TempDir dir;
    Ports ports;
    fs::path cfg = dir.path() / "olmo.cfg";
    Station() { std::ofstream(cfg) << testConfig(ports, dir.path() / "vamtx.prom"); }
};

bool vamctlPing(const Station &st) {
    Process ping({VAMCTL_PATH, "-config", st.cfg.string(), "--timeout", "3000", "ping"},
                 st.dir.path(), st.dir.path() / "ping.out");
    return ping.wait(10000) == std::optional<int>(0) &&
           ping.output().find("ping: answered by vamtx") != std::string::npos;
}

constexpr int kWatchdogMs = 200;
const std::string kWatchdogUsec = "WATCHDOG_USEC=" + std::to_string(kWatchdogMs * 1000);

TEST(VamtxNotify, ReadyWhenServingStatusWatchdogWhileQuietStoppingAtTheEnd) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        Station st;
        const std::string name = abstract ? "@psdlink-notify-" + std::to_string(::getpid())
                                          : (st.dir.path() / "notify").string();
        NotifySocket manager(name);
        ASSERT_TRUE(manager.bound());
        Vamtx vamtx(st.cfg, st.dir.path(), {"NOTIFY_SOCKET=" + name, kWatchdogUsec});
        vamtx.startDraining();
        ASSERT_TRUE(manager.waitFor("READY=1", 10000)) << vamtx.output();
        // Ready means serving: the PSD port is taken and the first ping is answered.
        UdpSocket rival(11000);
        EXPECT_FALSE(rival.bound());
        EXPECT_TRUE(vamctlPing(st));
        // Nothing arrives on the PSD port, and the relay's pings go on (each period holds one).
        EXPECT_GE(manager.countFor("WATCHDOG=1", 5 * kWatchdogMs), 3);
        bool status = false;
        for (const auto &m : manager.seen)
            status |= m.rfind("STATUS=relay: 0 datagrams received", 0) == 0;
        EXPECT_TRUE(status) << "no STATUS line among " << manager.seen.size();
        EXPECT_EQ(vamtx.terminate(), 0) << vamtx.output();
        EXPECT_TRUE(manager.waitFor("STOPPING=1", 5000));
    }
}

// A watchdog asked of another process (WATCHDOG_PID) is not ours: readiness only.
TEST(VamtxNotify, NoWatchdogPingsForAnotherProcess) {
    Station st;
    const std::string name = (st.dir.path() / "notify").string();
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    Vamtx vamtx(st.cfg, st.dir.path(), {"NOTIFY_SOCKET=" + name, kWatchdogUsec, "WATCHDOG_PID=1"});
    vamtx.startDraining();
    ASSERT_TRUE(manager.waitFor("READY=1", 10000)) << vamtx.output();
    EXPECT_EQ(manager.countFor("WATCHDOG=1", 5 * kWatchdogMs), 0);
    EXPECT_EQ(vamtx.terminate(), 0);
}

// The pipe's fill level, in bytes.
int pipeFill(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(VamtxNotify, ARelayStuckInsideAMessageStopsThePings) {
    Station st;
    const std::string name = (st.dir.path() / "notify").string();
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    Vamtx vamtx(st.cfg, st.dir.path(), {"NOTIFY_SOCKET=" + name, kWatchdogUsec}, {"-verbose", "1"});
    ASSERT_TRUE(manager.waitFor("READY=1", 10000));
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 10 * kWatchdogMs));

    // Nobody reads vamtx's output now. Refused messages each log a record until the pipe is
    // full; then more of them keep the relay inside a message, blocked in its write.
    const int capacity = ::fcntl(vamtx.out(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    UdpSocket source;
    const Bytes junk(24, 0x5a);
    int sent = 0;
    while (pipeFill(vamtx.out()) < capacity - 512) {
        ASSERT_LT(sent, 100000) << "the relay's records never filled the pipe";
        for (int i = 0; i < 20; ++i) source.sendTo(11000, junk);
        sent += 20;
        manager.countFor("", 5);  // the relay's pace; also keeps the notifications read
    }
    for (int i = 0; i < 50; ++i) source.sendTo(11000, junk);

    // A ping already on its way may still come; after that, none.
    manager.countFor("WATCHDOG=1", kWatchdogMs);
    EXPECT_EQ(manager.countFor("WATCHDOG=1", 4 * kWatchdogMs), 0);

    // Reading the output again frees the relay, and the pings come back.
    vamtx.startDraining();
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 10000));
    EXPECT_EQ(vamtx.terminate(), 0);
}

// Without NOTIFY_SOCKET there is nobody to tell: vamtx starts, answers and ends as always.
TEST(VamtxNotify, WithoutASocketNothingChanges) {
    Station st;
    Vamtx vamtx(st.cfg, st.dir.path(), {kWatchdogUsec});
    vamtx.startDraining();
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) answered = vamctlPing(st);
    EXPECT_TRUE(answered);
    EXPECT_EQ(vamtx.terminate(), 0);
    EXPECT_NE(vamtx.output().find("(at exit)"), std::string::npos);
}

}  // namespace
