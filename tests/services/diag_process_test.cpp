// The diagnostic command thread in a running program (diag_target, started with -diag through
// sys_init) with diagctl as the client: reads and writes of known variables by name, the watch
// list command, refusals of addresses outside the program's data; and, with hand-made messages,
// bodies shorter than they claim and commands from a sender that is not this machine's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag_internal.h"
#include "ipc_internal.h"
#include "log_fixture.h"
#include "log_internal.h"
#include "vwl_fixture.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

int freePort() {
    logtest::UdpSink s;
    return s.port();
}

struct CtlRun {
    int status = -1;
    std::string out, err;
};

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<in_addr> otherLocalAddress() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const in_addr a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) != 127) found = a;
    }
    freeifaddrs(list);
    return found;
}

class DiagProcess : public ::testing::Test {
  protected:
    // The database: the target's command conduit (on `cmdAddress`, with `options`), the answer
    // conduit read by diagctl (or by `answers` when rspPort is its port), the log response.
    // `type` "" leaves the command conduit out.
    void configure(int rspPort, const std::string &options = "NONE",
                   const std::string &type = "udp") {
        cmdPort = freePort();
        std::string cmd = logtest::udpConduit(0, name + "DiagCmdIn", name, cmdPort);
        cmd.replace(cmd.find("options=\"NONE\""), 14, "options=\"" + options + "\"");
        cmd.replace(cmd.find("type=\"udp\""), 10, "type=\"" + type + "\"");
        if (type.empty()) cmd.clear();
        std::ofstream(dir.path / "main.cfg")
            << cmd + logtest::udpConduit(1, "diagxRspIn", "diagctl", rspPort) +
                   logtest::udpConduit(2, "admxLogRspIn", "admx", logRsp.port()) +
                   "[HARDWARE]\nmotherboard=\"PC1\"\n\n" + logtest::logSettings("", "");
    }

    void start() {
        fs::remove(dir.path / "target.out");  // the output of an earlier run
        const std::string cmd = "cd " + dir.path.string() + " && exec " + program +
                                " -config main.cfg -diag -verbose 3 > target.out 2>&1";
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        ASSERT_EQ(
            posix_spawn(&target, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ),
            0);
        for (int i = 0; i < 1000 && targetOut().find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(targetOut().find("ready"), std::string::npos) << targetOut();
    }

    std::string targetOut() const { return vwltest::readFile(dir.path / "target.out"); }

    CtlRun diagctl(const std::string &args) {
        const std::string cmd = "cd " + dir.path.string() +
                                " && " DIAGCTL_PATH " --config main.cfg --target " + program + " " +
                                args + " > ctl.out 2> ctl.err";
        const int status = std::system(cmd.c_str());
        CtlRun r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = vwltest::readFile(dir.path / "ctl.out");
        r.err = vwltest::readFile(dir.path / "ctl.err");
        return r;
    }

    // Ends the target through its dt_stop variable; its exit status.
    int stop() {
        const CtlRun r = diagctl("write dt_stop -t s32 1");
        EXPECT_EQ(r.status, 0) << r.err;
        int status = 0;
        waitpid(target, &status, 0);
        target = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void TearDown() override {
        if (target > 0) {
            kill(target, SIGKILL);
            waitpid(target, nullptr, 0);
        }
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/tmp/iboc-proc", ec))
            if (e.path().extension() == "." DIAG_THREAD_NAME) fs::remove(e.path(), ec);
    }

    // A command sent by hand from `from` (a bound socket) to the command conduit at `to`.
    void sendRaw(int fd, in_addr to, UINT32 id, const std::vector<UINT8> &body, UINT32 claimed) {
        IPC_HEAD_t head{};
        head.id = id;
        std::strcpy(head.desc, "by hand");
        std::strcpy(head.from, "diagctl");
        head.len = claimed;
        UINT8 image[IPC_MSG_IMAGE_SIZE];
        ipci_encodeHead(head, image);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_addr = to;
        dst.sin_port = htons(static_cast<uint16_t>(cmdPort));
        ASSERT_EQ(
            sendto(fd, image, sizeof image, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst),
            static_cast<ssize_t>(sizeof image));
        if (!body.empty()) {
            ASSERT_EQ(sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr *>(&dst),
                             sizeof dst),
                      static_cast<ssize_t>(body.size()));
        }
    }

    vwltest::TempFolder dir;
    logtest::UdpSink logRsp;
    int cmdPort = 0;
    pid_t target = -1;
    // The program under test and its name (that of its command conduit and its records).
    std::string program = DIAG_TARGET_PATH;
    std::string name = "diag_target";

    void readsAndWrites();
};

void DiagProcess::readsAndWrites() {
    configure(freePort());
    start();
    struct Case {
        std::string args, out;
    };
    std::vector<Case> reads = {
        {"read dt_counter -t u32", "dt_counter = 287454020\n"},
        {"read dt_counter", "dt_counter = 44332211\n"},
        {"read dt_signed -t s32", "dt_signed = -7\n"},
        {"read dt_text -t text", "dt_text = diag target\n"},
        {"read dt_array -t u16", "dt_array = 1 2 3 4\n"},
        {"read dt_recPtr -p 1 -o 4 -t u16", "dt_recPtr = 6\n"},
        {"read dt_constant -t u32", "dt_constant = 77\n"},
        {"--json read dt_array -t u16 -n 4",
         "\",\"length\":4,\"type\":\"u16\",\"values\":[\"1\",\"2\"]}\n"},
    };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // (their allocators keep
    // blocks outside the heap mapping)
    reads.push_back({"read dt_heapText -p 1 -n 16 -t text", "dt_heapText = text on the heap\n"});
#endif
    for (const Case &c : reads) {
        SCOPED_TRACE(c.args);
        const CtlRun r = diagctl(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
    }

    CtlRun w = diagctl("write dt_array -o 2 -t u16 500 600");
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "dt_array: successfully updated\n");
    EXPECT_EQ(diagctl("read dt_array -t u16").out, "dt_array = 1 500 600 4\n");
    w = diagctl("write dt_text -t text hello");
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(diagctl("read dt_text -t text").out, "dt_text = hello\n");

    const CtlRun list = diagctl("list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, program + "\n");
    const CtlRun info = diagctl("--json info");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"pointerWidth\":" + std::to_string(sizeof(void *))),
              std::string::npos)
        << info.out;

    EXPECT_EQ(stop(), 0);
}

// A program linked at fixed addresses: its addresses travel in the 32-bit forms.
TEST_F(DiagProcess, ReadsAndWritesKnownVariablesByName) {
    readsAndWrites();
}

// A position-independent program: the load bias from INFO, and the 64-bit address forms.
TEST_F(DiagProcess, ReadsAndWritesInAPositionIndependentProgram) {
    program = DIAG_TARGET_PIE_PATH;
    name = "diag_target_pie";
    readsAndWrites();
    configure(freePort());
    start();
    const CtlRun info = diagctl("--json info");
    EXPECT_EQ(info.out.find("\"loadBias\":\"0x0\""), std::string::npos) << info.out;
    const CtlRun json = diagctl("--json read dt_counter -t u32");
    const size_t at = json.out.find("\"address\":\"0x");
    ASSERT_NE(at, std::string::npos) << json.out;
    EXPECT_GT(std::stoull(json.out.substr(at + 13), nullptr, 16), 0xffffffffull) << json.out;
    EXPECT_EQ(stop(), 0);
}

TEST_F(DiagProcess, RefusesAddressesOutsideTheProgramsData) {
    configure(freePort());
    start();
    struct Case {
        std::string args, err;
    };
    const std::vector<Case> cases = {
        {"write dt_constant -t u32 1",
         "write dt_constant: <address outside the program's writable data>\n"},
        {"read dt_wild -p 1 -t u32", "read dt_wild: <address outside the program's data>\n"},
        {"read dt_nullPtr -p 1 -t u32", "read dt_nullPtr: <null pointer>\n"},
        {"read 0x10 -n 4", "read 0x10: <address outside the program's data>\n"},
        {"read dt_missing", "no data symbol named dt_missing\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const CtlRun r = diagctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(diagctl("read dt_constant -t u32").out, "dt_constant = 77\n");
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(targetOut().find("refused: <address outside the program's writable data>"),
              std::string::npos)
        << targetOut();
}

TEST_F(DiagProcess, WatchListCommandIsAnswered) {
    configure(freePort());
    start();
    const CtlRun r = diagctl("--json watch /nonexistent/watch.cfg");
    // The program runs no watch list: the file is handed over, and vwl_start's result answered.
    EXPECT_TRUE((r.status == 1 &&
                 r.err == "diagctl: watch: vwl_start failed for /nonexistent/watch.cfg file\n") ||
                (r.status == 0 && r.out.find("successfully called") != std::string::npos))
        << r.out << r.err;
    EXPECT_EQ(stop(), 0);
}

TEST_F(DiagProcess, BodiesShorterThanTheyClaimAreRefused) {
    logtest::UdpSink answers;
    configure(answers.port());
    start();
    logtest::UdpSink client;  // a socket on 127.0.0.1
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    // A READ of 8 bytes where 16 are due: answered with the refusal.
    sendRaw(client.fd(), loopback, DIAG_VAR_READ_CMD_ID, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
    auto m = logtest::receiveMessage(answers);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->desc, "by hand:RSP");
    EXPECT_EQ(m->to, "diagctl");
    ASSERT_GE(m->body.size(), 4u);
    EXPECT_EQ(logtest::le32(m->body, 0), DIAG_ERROR);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->body.data() + 4)),
              "<command body of 8 bytes, expected 16>");
    // A WRITE whose header claims 20 bytes and whose body brings 10: the conduit drops it, and
    // the next command is served normally.
    sendRaw(client.fd(), loopback, DIAG_VAR_WRITE_CMD_ID, std::vector<UINT8>(10, 0), 20);
    sendRaw(client.fd(), loopback, DIAG_VAR_LIST_CMD_ID, {}, 0);
    m = logtest::receiveMessage(answers);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, DIAG_VAR_LIST_CMD_ID);
    EXPECT_EQ(m->len, 4 + std::strlen(DIAG_TARGET_PATH));
    // An unknown identifier is logged and gets no answer.
    sendRaw(client.fd(), loopback, 7, {}, 0);
    EXPECT_FALSE(answers.receive(1500));
    kill(target, SIGTERM);
    waitpid(target, nullptr, 0);
    target = -1;
    EXPECT_NE(targetOut().find("Invalid message id recevied 00000007(by hand)"), std::string::npos)
        << targetOut();
}

TEST_F(DiagProcess, CommandsFromANonLoopbackSenderAreRefused) {
    const auto other = otherLocalAddress();
    if (!other) GTEST_SKIP() << "this machine has no address besides loopback";
    logtest::UdpSink answers;
    configure(answers.port(), "EXTERNAL");  // the command conduit listens on every interface
    start();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr = *other;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
    DiagAccess a;
    a.write = true;
    a.varAddress = 0x1000;
    a.count = 1;
    a.data = {1};
    sendRaw(fd, *other, DIAG_VAR_WRITE_CMD_ID, diagi_encodeAccess(a), 17);
    close(fd);
    const auto m = logtest::receiveMessage(answers);
    ASSERT_TRUE(m);
    EXPECT_EQ(logtest::le32(m->body, 0), DIAG_ERROR);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->body.data() + 4)), DIAG_TEXT_NOT_LOCAL);
    // The same from loopback is served (and refused only for its address).
    logtest::UdpSink local;
    sendRaw(local.fd(), in_addr{htonl(INADDR_LOOPBACK)}, DIAG_VAR_WRITE_CMD_ID,
            diagi_encodeAccess(a), 17);
    const auto m2 = logtest::receiveMessage(answers);
    ASSERT_TRUE(m2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m2->body.data() + 4)), DIAG_TEXT_OUTSIDE);
    kill(target, SIGTERM);
    waitpid(target, nullptr, 0);
    target = -1;
    EXPECT_NE(targetOut().find("refused: " DIAG_TEXT_NOT_LOCAL), std::string::npos) << targetOut();
}

TEST_F(DiagProcess, StartFailuresAreLoggedAndTheProgramGoesOn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp", "command conduit diag_targetDiagCmdIn can reach other machines: refused"},
        {"", "ipc_open failed"},
    };
    for (const auto &[type, logged] : cases) {
        SCOPED_TRACE(type);
        configure(freePort(), "NONE", type);
        start();
        kill(target, SIGTERM);
        waitpid(target, nullptr, 0);
        target = -1;
        const std::string out = targetOut();
        EXPECT_NE(out.find(logged), std::string::npos) << out;
        EXPECT_NE(out.find("diag_init failed"), std::string::npos) << out;
    }
}

TEST(Diagctl, UsageAndHelp) {
    const int help = std::system(DIAGCTL_PATH " --help > /dev/null");
    EXPECT_EQ(WEXITSTATUS(help), 0);
    const int bad = std::system(DIAGCTL_PATH " read > /dev/null 2>&1");
    EXPECT_EQ(WEXITSTATUS(bad), 2);
    const int badType = std::system(DIAGCTL_PATH " --config x --target y read v -t u7 2>/dev/null");
    EXPECT_EQ(WEXITSTATUS(badType), 2);
}

}  // namespace
