// System control messages answered on real response conduits: ping with and without a response
// asked for, shutdown (in a child process, since it never returns), log status, set log levels,
// a body too short to hold the levels, an unknown id, and the id range of sys_ctrlMsgHandler.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cfg.h"
#include "ipc.h"
#include "log.h"
#include "log_fixture.h"
#include "mem.h"
#include "sys.h"
#include "sysmsg.h"

namespace {

namespace fs = std::filesystem;
using logtest::Message;
using logtest::UdpSink;

// The process name given to ipc_init; request() writes it into the "to" field, and
// expectResponseHeader expects it back in the answer's "from" field.
constexpr const char *kProcess = "msgtest";

// Set up once for every test in this binary: a temporary directory holding a configuration
// database with three UDP conduits (ping, general response and log response) that lead to local
// sinks, and no log collector. Then cfg_init loads that file, followed by ipc_init, log_init and
// the opening of the log response conduit. A failure at any step fails the whole run.
struct MsgEnv : public ::testing::Environment {
    void SetUp() override {
        // mkdtemp replaces the trailing X's in place, so it needs the string's writable buffer; a
        // null return means no directory was made.
        std::string tmpl = (fs::temp_directory_path() / "sysmsgtest.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        const std::string config = logtest::udpConduit(0, "admxPingRspIn", "admx", ping.port()) +
                                   logtest::udpConduit(1, "admxRspIn", "admx", rsp.port()) +
                                   logtest::udpConduit(2, "admxLogRspIn", "admx", logRsp.port()) +
                                   logtest::logSettings("", "");
        std::ofstream((dir / "main.cfg").string()) << config;
        ASSERT_EQ(cfg_init((dir / "main.cfg").c_str()), CFG_OK);
        // The C interface takes a non-const CHAR pointer, so the literal is cast; the name is only
        // read.
        ASSERT_EQ(ipc_init(const_cast<CHAR *>(kProcess)), 0u);
        ASSERT_EQ(log_init(0, 0, nullptr), LOG_OK);
        // Opens the log response conduit into the handle from sys_getLogRspIn. The log status and
        // set-levels tests expect their answers on that conduit.
        ASSERT_EQ(ipc_open(const_cast<CHAR *>("admxLogRspIn"), sys_getLogRspIn()), 0u);
    }
    // Only the directory is removed; the cfg, ipc and log modules stay as they are until the
    // process ends.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    UdpSink ping, rsp, logRsp;
};
// gtest takes ownership of the environment. The pointer is kept so that fixtures and tests can
// reach the sinks and their ports.
MsgEnv *g_env = static_cast<MsgEnv *>(::testing::AddGlobalTestEnvironment(new MsgEnv));

// A request from the administrator and the caller's output message holding its header.
class SysMsgTest : public ::testing::Test {
  protected:
    // Each test gets a fresh pair of 64-byte messages. The longest body used here is 9 bytes (two
    // words and a flag byte).
    void SetUp() override {
        ASSERT_EQ(ipc_allocMsg(&in_, 64), 0u);
        ASSERT_EQ(ipc_allocMsg(&out_, 64), 0u);
        // Drains datagrams left over from earlier tests, so that each receive sees only what the
        // current test caused.
        for (UdpSink *s : {&g_env->ping, &g_env->rsp, &g_env->logRsp}) s->drain();
    }
    void TearDown() override {
        mem_release(__LINE__, "test", in_);
        mem_release(__LINE__, "test", out_);
    }
    // Fills in_ as a request from "admx" to this process, with rsp as given. It then copies the
    // header to out_, as the caller of the handler would, so the handler builds its answer from
    // out_. Callers keep the body within the 64 bytes allocated.
    void request(UINT32 id, BOOL rsp, const std::string &desc = "REQ",
                 std::vector<uint8_t> body = {}) {
        // Zeroing first leaves the unused tail of desc, to and from as zero bytes in every
        // request.
        std::memset(&in_->head, 0, sizeof in_->head);
        in_->head.id = id;
        std::snprintf(in_->head.desc, sizeof in_->head.desc, "%s", desc.c_str());
        std::snprintf(in_->head.to, sizeof in_->head.to, "%s", kProcess);
        std::snprintf(in_->head.from, sizeof in_->head.from, "%s", "admx");
        in_->head.rsp = rsp;
        in_->head.len = static_cast<UINT32>(body.size());
        if (!body.empty()) std::memcpy(in_->body, body.data(), body.size());
        out_->head = in_->head;
    }
    // An answer carries the request's id, the desc with a suffix, "to" and "from" swapped relative
    // to the request, rsp cleared and the given body length.
    static void expectResponseHeader(const Message &m, UINT32 id, const std::string &desc,
                                     UINT32 len) {
        EXPECT_EQ(m.id, id);
        EXPECT_EQ(m.desc, desc);
        EXPECT_EQ(m.to, "admx");
        EXPECT_EQ(m.from, kProcess);
        EXPECT_EQ(m.rsp, 0);
        EXPECT_EQ(m.len, len);
    }

    IPC_MSG_t *in_ = nullptr;
    IPC_MSG_t *out_ = nullptr;
};

// Encodes each value as four little-endian bytes. For example, {7, 6} gives 07 00 00 00 06 00 00
// 00, and {1} gives 01 00 00 00.
std::vector<uint8_t> le32s(std::initializer_list<UINT32> values) {
    std::vector<uint8_t> out;
    for (UINT32 v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

TEST_F(SysMsgTest, PingAnswersOnThePingConduit) {
    request(SYSMSG_CTRL_PING_ID, 1, "SYSMSG_CTRL_PING_ID");
    EXPECT_EQ(sys_msgHandler(in_, out_, nullptr), SYS_OK);
    // The handler clears rsp on the request it answers; the unknown-id test shows that it stays
    // set otherwise.
    EXPECT_EQ(in_->head.rsp, 0) << "the request is answered: rsp cleared";
    auto m = logtest::receiveMessage(g_env->ping);
    ASSERT_TRUE(m);
    expectResponseHeader(*m, SYSMSG_CTRL_PING_ID, "SYSMSG_CTRL_PING_ID:RSP", 0);
    EXPECT_FALSE(g_env->ping.receive(0)) << "an empty body sends no second datagram";
}

// With rsp 0 nothing reaches the ping sink. The follow-up ping shows that the conduit can be
// opened and answered again.
TEST_F(SysMsgTest, PingWithoutRspSendsNothingButStillOpensAndCloses) {
    request(SYSMSG_CTRL_PING_ID, 0);
    EXPECT_EQ(sys_msgHandler(in_, out_, nullptr), SYS_OK);
    EXPECT_EQ(in_->head.rsp, 0);
    // The conduit was closed again: the next ping opens it afresh and answers.
    request(SYSMSG_CTRL_PING_ID, 1);
    sys_msgHandler(in_, out_, nullptr);
    auto m = logtest::receiveMessage(g_env->ping);
    ASSERT_TRUE(m);
    // request()'s default desc "REQ" comes back with the ":RSP" suffix.
    EXPECT_EQ(m->desc, "REQ:RSP");
}

// A 30-character desc keeps its first 27 characters, then ":RSP", which makes 31 characters in the
// answer.
TEST_F(SysMsgTest, LongDescIsCutTo27CharactersBeforeTheSuffix) {
    const std::string desc30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    request(SYSMSG_CTRL_PING_ID, 1, desc30);
    sys_msgHandler(in_, out_, nullptr);
    auto m = logtest::receiveMessage(g_env->ping);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->desc, desc30.substr(0, 27) + ":RSP");
}

// Sets the file level to 3, the display level to 4 and exclusive mode on. The answer is 16 bytes:
// a leading word of 1, then 4 and 3 in that order, then a last word of 1.
TEST_F(SysMsgTest, LogStatusAnswersOnTheLogConduit) {
    UINT32 file = 3, disp = 4;
    log_ctrl(LOG_SET_MAX_FILE_LVL, &file);
    log_ctrl(LOG_SET_MAX_DISP_LVL, &disp);
    log_ctrl(LOG_ENABLE_EXCLUSIVE_LOG, nullptr);
    request(SYSMSG_CTRL_GET_LOG_STATUS_ID, 1, "GET_LOG");
    sys_msgHandler(in_, out_, nullptr);
    EXPECT_EQ(in_->head.rsp, 0);
    auto m = logtest::receiveMessage(g_env->logRsp);
    ASSERT_TRUE(m);
    expectResponseHeader(*m, SYSMSG_CTRL_GET_LOG_STATUS_ID, "GET_LOG:RSP", 16);
    std::vector<uint8_t> body = le32s({1, 4, 3});
    body.insert(body.end(), {1, 0, 0, 0});
    EXPECT_EQ(m->body, body);
    // Turns exclusive mode off again, because the log module's state is shared by every later test
    // in the process.
    log_ctrl(LOG_DISABLE_EXCLUSIVE_LOG, nullptr);
}

// The set-levels body is the display level (7) and the file level (6) as 32-bit words, then one
// byte (1) for exclusive mode: 9 bytes in all. log_stat confirms that order.
TEST_F(SysMsgTest, SetLogLevelsChangesTheModuleAndAnswers) {
    std::vector<uint8_t> cmd = le32s({7, 6});
    cmd.push_back(1);
    request(SYSMSG_CTRL_SET_LOG_LEVELS_ID, 1, "SET_LOG", cmd);
    sys_msgHandler(in_, out_, nullptr);
    LOG_STAT_t stat{};
    log_stat(&stat);
    EXPECT_EQ(stat.maxDispLvl, 7u);
    EXPECT_EQ(stat.maxFileLvl, 6u);
    EXPECT_EQ(stat.exclusiveFlag, 1);
    auto m = logtest::receiveMessage(g_env->logRsp);
    ASSERT_TRUE(m);
    expectResponseHeader(*m, SYSMSG_CTRL_SET_LOG_LEVELS_ID, "SET_LOG:RSP", 4);
    EXPECT_EQ(m->body, le32s({1}));

    // exclusive other than 1 switches exclusive mode off.
    cmd = le32s({2, 2});
    // Any exclusive byte other than 1, here 7, turns exclusive mode off.
    cmd.push_back(7);
    request(SYSMSG_CTRL_SET_LOG_LEVELS_ID, 0, "SET_LOG", cmd);
    sys_msgHandler(in_, out_, nullptr);
    log_stat(&stat);
    EXPECT_EQ(stat.exclusiveFlag, 0);
    EXPECT_TRUE(logtest::receiveMessage(g_env->logRsp)) << "answered whatever rsp says";
}

// A body of 8 bytes is one short of the 9 needed, so the file level stays at 5 and the answer's
// word is 2. Standard output is captured so that the handler's log line stays out of the test
// output.
TEST_F(SysMsgTest, SetLogLevelsWithAShortBodyChangesNothing) {
    UINT32 five = 5;
    log_ctrl(LOG_SET_MAX_FILE_LVL, &five);
    request(SYSMSG_CTRL_SET_LOG_LEVELS_ID, 1, "SET_LOG", le32s({9, 9}));  // 8 bytes of 9
    testing::internal::CaptureStdout();
    sys_msgHandler(in_, out_, nullptr);
    testing::internal::GetCapturedStdout();
    LOG_STAT_t stat{};
    log_stat(&stat);
    EXPECT_EQ(stat.maxFileLvl, 5u);
    auto m = logtest::receiveMessage(g_env->logRsp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, le32s({2}));
}

// The unknown id is logged with its from, hex id and desc. rsp is left at 1, and none of the three
// sinks gets a datagram within 50 ms.
TEST_F(SysMsgTest, UnknownIdIsLoggedAndNotAnswered) {
    request(SYSMSG_CTRL_TBD_ID, 1, "TBD");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sys_msgHandler(in_, out_, nullptr), SYS_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[bad system message with from=admx, id=80000002, desc=TBD]"),
              std::string::npos)
        << out;
    EXPECT_EQ(in_->head.rsp, 1) << "left for the caller to answer";
    for (UdpSink *s : {&g_env->ping, &g_env->rsp, &g_env->logRsp}) EXPECT_FALSE(s->receive(50));
}

// With out_'s body pointer cleared, the handler logs and sends nothing. The pointer is put back
// before TearDown releases out_.
TEST_F(SysMsgTest, ResponseWithoutABodyIsNotBuilt) {
    request(SYSMSG_CTRL_GET_LOG_STATUS_ID, 1, "GET_LOG");
    void *body = out_->body;
    out_->body = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sys_msgHandler(in_, out_, nullptr), SYS_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    out_->body = body;
    EXPECT_NE(out.find("[system message 80000003 not answered: the response has no body]"),
              std::string::npos)
        << out;
    EXPECT_FALSE(g_env->logRsp.receive(50));
}

// sys_ctrlMsgHandler returns 1 for the system ids it handles and 0 for ids outside its range, both
// below and above it.
TEST_F(SysMsgTest, CtrlMsgHandlerTakesOnlyTheSystemRange) {
    const struct {
        UINT32 id;
        UINT32 result;
    } cases[] = {{0x7fffffff, 0},
                 {0x80000005, 0},
                 {0, 0},
                 {SYSMSG_CTRL_PING_ID, 1},
                 {SYSMSG_CTRL_GET_LOG_STATUS_ID, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        request(c.id, 0);
        EXPECT_EQ(sys_ctrlMsgHandler(in_, out_, nullptr), c.result);
    }
    // The log status case can leave an answer on the log conduit, so it is drained to keep later
    // tests clean.
    g_env->logRsp.drain();
}

// The write end of the pipe in the shutdown child. onShutdown runs as the handler's shutdown
// function and writes one byte to tell the parent it was called.
int g_shutdownPipe = -1;
void onShutdown() {
    const char byte = 'S';
    (void)!write(g_shutdownPipe, &byte, 1);
}

// The shutdown request carries a body of one word, 1. It runs in a forked child because the
// handler never returns. The parent sees the call through the pipe, the answer on the general
// response conduit, and the child still alive, then kills it.
TEST_F(SysMsgTest, ShutdownCallsTheFunctionAnswersAndNeverReturns) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    request(SYSMSG_CTRL_SHUTDOWN_ID, 1, "SHUTDOWN", {1, 0, 0, 0});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        g_shutdownPipe = fds[1];
        sys_msgHandler(in_, out_, onShutdown);
        _exit(3);  // never reached
    }
    // Closing the parent's write end makes read return 0 if the child ends without writing,
    // instead of blocking.
    close(fds[1]);
    char byte = 0;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'S');
    auto m = logtest::receiveMessage(g_env->rsp);
    ASSERT_TRUE(m);
    expectResponseHeader(*m, SYSMSG_CTRL_SHUTDOWN_ID, "SHUTDOWN:RSP", 4);
    EXPECT_EQ(m->body, le32s({1}));
    int status = 0;
    // WNOHANG returning 0 means the child has not ended, even though it has already called the
    // function and answered.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the handler blocks for good";
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(fds[0]);
}

}  // namespace
