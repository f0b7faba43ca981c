// Helpers the vamtx tests share: a vamtx process started with a configuration written by the
// test, a UDP socket that stands in for the audio transmit process, free ports, and PSD
// messages built with the PSD library.
#ifndef VAMTX_TEST_UTIL_H
#define VAMTX_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "vamcmsg.h"

extern "C" char **environ;

namespace vamtxtest {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

inline std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder, removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vamtxtest-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// A UDP port that was free a moment ago (the kernel's pick, released again).
inline unsigned freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A bound UDP socket on 127.0.0.1:port.
class UdpSocket {
  public:
    explicit UdpSocket(unsigned port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    bool bound() const { return bound_; }
    int fd() const { return fd_; }

    std::optional<Bytes> recv(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        Bytes buf(65536);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    void drain() {
        while (recv(0)) {
        }
    }
    bool sendTo(unsigned port, const Bytes &data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a),
                        sizeof a) == static_cast<ssize_t>(data.size());
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

inline std::chrono::steady_clock::time_point deadline(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Milliseconds until `end`, 0 once it has passed.
inline int msLeft(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `file` holds `text`; false after timeoutMs. `watched` is the file itself (woken by
// each write to it) or its folder (woken when a file is written or renamed into it).
inline bool waitForText(const fs::path &watched, const fs::path &file, const std::string &text,
                        int timeoutMs) {
    const auto end = deadline(timeoutMs);
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(events, watched.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    bool found;
    while (!(found = readFile(file).find(text) != std::string::npos)) {
        const int left = msLeft(end);
        if (left == 0) break;
        pollfd p{events, POLLIN, 0};
        if (::poll(&p, 1, left) > 0) {
            char drained[4096];
            while (::read(events, drained, sizeof drained) > 0) {
            }
        }
    }
    ::close(events);
    return found;
}

// True once a UDP socket is bound to `port` on any local address; waits on the kernel's socket
// table itself, bounded so that a failing test ends.
inline bool waitUntilBound(unsigned port) {
    char needle[32];
    std::snprintf(needle, sizeof needle, ":%04X 00000000:0000 ", port);
    const auto end = deadline(20000);
    while (msLeft(end) > 0) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        while (std::getline(table, line))
            if (line.find(needle) != std::string::npos) return true;
        std::this_thread::yield();
    }
    return false;
}

// Datagrams the kernel dropped because no socket was bound to their port (Udp NoPorts).
inline uint64_t udpNoPorts() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp: ", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "NoPorts") return std::stoull(value);
    }
    return 0;
}

// A child process with standard output and error in one file.
class Process {
  public:
    Process(const std::vector<std::string> &args, const fs::path &cwd, const fs::path &out)
        : out_(out) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        // The test runner may ignore SIGINT in the children it starts; vamtx gets the default.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGINT);
        sigaddset(&def, SIGTERM);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(out_); }
    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status (or 128 + signal), or nullopt while it still runs after timeoutMs. Waits on
    // the process's own descriptor, which becomes readable when it ends.
    std::optional<int> wait(int timeoutMs) {
        if (status_ || pid_ <= 0) return status_;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            const auto end = deadline(timeoutMs);
            pollfd p{pidfd, POLLIN, 0};
            while (::poll(&p, 1, msLeft(end)) < 0 && errno == EINTR) {
            }
            ::close(pidfd);
        }
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    // Waits until the output holds text; false after timeoutMs. Each write to the output file
    // wakes the wait.
    bool waitForOutput(const std::string &text, int timeoutMs) const {
        return waitForText(out_, out_, text, timeoutMs);
    }

  private:
    pid_t pid_ = -1;
    fs::path out_;
    std::optional<int> status_;
};

// Ports of the test configuration's conduits.
struct Ports {
    unsigned ctrlIn = freeUdpPort();
    unsigned cmdxRsp = freeUdpPort();
    unsigned ping = freeUdpPort();
    unsigned adm = freeUdpPort();
    unsigned log = freeUdpPort();
    unsigned logx = freeUdpPort();
};

inline std::string udpConduit(int n, const char *name, const char *input, unsigned port,
                              const char *output) {
    return "[IPC/conduit" + std::to_string(n) + "]\nname=\"" + name + "\"\ninput=\"" + input +
           "\"\ntype=\"udp\"\ndirection=\"uni\"\nipAddr=\"127.0.0.1\"\nport=\"" +
           std::to_string(port) + "\"\noptions=\"NONE\"\noutput=" + output + "\n\n";
}

// A configuration database for one machine. The test process speaks as "admx" and, here, also
// reads "cmdxRspIn". withCtrl false leaves out vamtx's control conduit.
inline std::string testConfig(const Ports &p, const fs::path &promFile, bool withCtrl = true) {
    std::string cfg =
        "[HARDWARE]\nmotherboard=\"PC\"\n\n"
        "[LOAD/PROCESS0]\ncommandLine=\"vamtx\"\nvamtdi_exec=\"0_time-slice\"\n"
        "vamtcm_exec=\"0_time-slice\"\n\n"
        "[LOG/MUTEX]\nretryCount=%d : 10;\nretryTimeout=%d : 10;\n\n"
        "[LOG/UDP/CONDUIT]\nisEnabled=%d : 1;\nname=\"logxIn\"\n\n"
        "[LOG/SM/CONDUIT]\nisEnabled=%d : 0;\nname=\"none\"\n\n"
        "[LOG]\nlogTagPollCount=%d : 10;\n\n"
        "[VAMTX/STATS]\nsummarySeconds=%d : 60;\nprometheusSeconds=%d : 1;\n"
        "prometheusFile=\"" +
        promFile.string() + "\"\n\n";
    if (withCtrl) cfg += udpConduit(0, "vamtxCtrlIn", "vamtx", p.ctrlIn, "%s : admx;");
    cfg += udpConduit(1, "cmdxRspIn", "admx", p.cmdxRsp, "%s : vamtx;");
    cfg += udpConduit(2, "admxPingRspIn", "admx", p.ping, "%s : *;");
    cfg += udpConduit(3, "admxRspIn", "admx", p.adm, "%s : *;");
    cfg += udpConduit(4, "admxLogRspIn", "admx", p.log, "%s : *;");
    cfg += udpConduit(5, "logxIn", "logx", p.logx, "%s : *;");
    return cfg;
}

// ---- PSD messages ----

struct PsdHandle {
    PsdHandle() { kuro_vam_allocPsdMsg(&h); }
    ~PsdHandle() { kuro_vam_deletePsdMsg(h); }
    PsdHandle(const PsdHandle &) = delete;
    PsdHandle &operator=(const PsdHandle &) = delete;
    KURO_VAM_HANDLE_t h = 0;
};

// The rendered tag of a handle (empty on failure).
inline Bytes renderTag(KURO_VAM_HANDLE_t h) {
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    if (kuro_vam_getId3PsdMsg(h, &msg) != 1) return {};
    Bytes tag(msg->tag, msg->tag + msg->len);
    kuro_vam_freeId3PsdMsg(msg);
    return tag;
}

// A transport message (one datagram) around a PSD header of the given type and format and the
// payload.
inline Bytes wrap(const Bytes &payload, uint8_t type = VAMCMSG_TYPE_PSD,
                  uint8_t format = VAMCMSG_FORMAT_PSD_ID3) {
    KURO_UINT8 *psd = nullptr;
    KURO_UINT32 psdLen = static_cast<KURO_UINT32>(payload.size());
    if (vamcmsg_create(&psd, payload.data(), type, format, 0, 1, 7, &psdLen) != 1) return {};
    KURO_UINT8 *rtp = nullptr;
    KURO_UINT32 hdr = 0, len = psdLen, seq = 0;
    const KURO_UINT32 rc = kuro_rtp_createMsg(&rtp, psd, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr,
                                              &len, &seq, nullptr);
    vamcmsg_free(psd);
    if (rc != 1) return {};
    Bytes out(rtp, rtp + len);
    kuro_rtp_freeMsg(rtp);
    return out;
}

// A tag of ID3v2.3 frames written by hand: each frame's id and its ISO-8859-1 text.
inline Bytes handTag(const std::vector<std::pair<std::string, std::string>> &frames) {
    Bytes body;
    for (const auto &[id, text] : frames) {
        const uint32_t size = static_cast<uint32_t>(text.size() + 1);
        body.insert(body.end(), id.begin(), id.end());
        for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<uint8_t>(size >> s));
        body.insert(body.end(), {0, 0, 0});
        body.insert(body.end(), text.begin(), text.end());
    }
    // The header: "ID3", version 3.0, no flags, the body's size in four 7-bit bytes.
    const uint32_t n = static_cast<uint32_t>(body.size());
    Bytes tag;
    tag.reserve(10 + body.size());
    tag.insert(tag.end(), {'I', 'D', '3', 3, 0, 0});
    for (int s = 21; s >= 0; s -= 7) tag.push_back(static_cast<uint8_t>((n >> s) & 0x7f));
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

// The EL datagram 2 that carries `tag`.
inline Bytes elPsd(const Bytes &tag) {
    Bytes out(15 + tag.size(), 0);
    out[2] = 0x0A;
    out[3] = 0x02;
    out[14] = 0x51;
    std::copy(tag.begin(), tag.end(), out.begin() + 15);
    return out;
}

inline const Bytes kElStart = {0x00, 0x00, 0x0A, 0x01};

inline std::string hex(const Bytes &b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace vamtxtest

#endif  // VAMTX_TEST_UTIL_H
