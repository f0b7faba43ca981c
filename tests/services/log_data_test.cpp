// Data records through a real shared-memory conduit: a collector child process reads the
// conduit as its input (it creates the segment) and reports every record it receives; this
// process sends with log_data and log_dataL on the copying path and on the single-sender
// zero-copy path, byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cfg.h"
#include "error_line.h"
#include "ipc.h"
#include "log.h"
#include "log_fixture.h"
#include "log_internal.h"

namespace {

namespace fs = std::filesystem;

// The largest data that fits one buffer is 400 - 176 - 34 = 190 bytes, which
// RecordLargerThanABufferIsRefused sends as its largest record that fits.
constexpr int kBufSize = 400;  // image 176 + body up to 224 bytes
// The zero-copy loop sends 3 * 8 = 24 records into these 8 buffers, so the ring wraps at least
// twice while the collector drains it.
constexpr int kBufNum = 8;

// Fetches the module's last error text through log_error and returns errorMessage's reading of it
// for "log", or the raw text when that reading yields nothing.
std::string logError() {
    CHAR *text = nullptr;
    log_error(nullptr, &text);
    return errorMessage(text, "log").value_or(text);
}

// Two lowercase hex digits per byte; iterating as unsigned char keeps 0xff as "ff" instead of a
// sign-extended value. For example, the bytes 0x00 0x01 give "0001".
std::string hex(const std::string &bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The collector: opens the conduit as its input, says so on `ready`, then writes one line per
// record ("<kind> <tag> <hex of the data>") to `out` until a record for tag "STOP" arrives.
[[noreturn]] void collector(const std::string &cfg, int ready, int out) {
    // Any setup failure ends the child with its own exit code before it writes to `ready`, so the
    // parent's one-byte read in SetUp sees end of file and fails.
    if (cfg_init(cfg.c_str()) != CFG_OK || ipc_init(const_cast<CHAR *>("logc")) != 0) _exit(2);
    IPC_CONDUIT_t c = -1;
    // Opening the conduit as its input (logc) creates the segment, which must exist before the
    // parent calls log_init.
    if (ipc_open(const_cast<CHAR *>("logSmIn"), &c) != 0) _exit(3);
    (void)!write(ready, "R", 1);
    IPC_MSG_t msg{};
    for (;;) {
        // The length and body are cleared before each receive, so nothing from the previous record
        // is carried into the next call.
        msg.head.len = 0;
        msg.body = nullptr;
        // A failure or a 10 s timeout also ends the loop, so the child still exits and the
        // parent's read in finish reaches end of file instead of blocking.
        if (ipc_recv(&c, &msg, 10000) != 0) break;
        // Rebuilds the 176-byte image that a UDP datagram would carry (id at offset 0, len at
        // offset 72, as parseImage reads them) and appends the body, so logi_decodeRecord parses
        // the same layout here as in the UDP tests.
        std::vector<UINT8> image(176, 0);
        std::memcpy(image.data(), &msg.head.id, 4);
        std::memcpy(image.data() + 72, &msg.head.len, 4);
        image.insert(image.end(), static_cast<UINT8 *>(msg.body),
                     static_cast<UINT8 *>(msg.body) + msg.head.len);
        LogRecord rec;
        std::string why;
        std::string line = logi_decodeRecord(image, rec, why)
                               ? std::to_string(rec.kind) + " " + msg.head.desc + " " + rec.tag +
                                     " " + hex(rec.data) + " " + std::to_string(msg.head.len) + "\n"
                               : "bad " + why + "\n";
        (void)!write(out, line.data(), line.size());
        // STOP is sent last by finish, so every earlier record has been reported by the time the
        // child stops.
        if (rec.tag == "STOP") break;
    }
    ipc_close(&c);
    // _exit skips the exit handlers and static destructors inherited from the parent through fork.
    _exit(0);
}

// log_data, tried again while the ring is full (the collector drains it meanwhile).
UINT32 sendRetrying(const char *tag, const std::string &data) {
    UINT32 rc = LOG_ERROR;
    // Up to 400 tries 5 ms apart, about 2 s, for the collector to free a buffer. The last return
    // code is reported, so LOG_ERROR comes back only if every try failed.
    for (int attempt = 0; attempt < 400 && rc != LOG_OK; ++attempt) {
        rc = log_data(tag, data.data(), static_cast<UINT32>(data.size()));
        if (rc != LOG_OK) usleep(5000);
    }
    return rc;
}

class LogDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so tmpl then names the
        // directory it created.
        std::string tmpl = (fs::temp_directory_path() / "logdatatest.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::ofstream((dir_ / "key").string()) << "k";
        // ftok needs an existing file. A fresh directory per test gives each run its own key for
        // the segment and the semaphore set that TearDown removes.
        key_ = ftok((dir_ / "key").c_str(), 'L');
        ASSERT_NE(key_, -1);
        cfg_ = (dir_ / "main.cfg").string();
        // One shared-memory conduit logSmIn whose input is logc, with the UDP log conduit off and
        // data records going to logSmIn. RAW, STOP and ALSO are enabled and OFF is configured off.
        std::ofstream(cfg_) << logtest::smConduit(0, "logSmIn", "logc", key_, kBufSize, kBufNum) +
                                   logtest::logSettings("", "logSmIn",
                                                        {"RAW=1", "OFF=0", "STOP=1", "ALSO=1"});
        int readyPipe[2], outPipe[2];
        ASSERT_EQ(pipe(readyPipe), 0);
        ASSERT_EQ(pipe(outPipe), 0);
        // The fork happens before this process runs cfg_init or ipc_init, so the child initialises
        // both modules on its own.
        child_ = fork();
        if (child_ == 0) {
            close(readyPipe[0]);
            close(outPipe[0]);
            // collector never returns, so the child cannot fall through into the parent's setup.
            collector(cfg_, readyPipe[1], outPipe[1]);
        }
        // The parent closes its copies of the write ends so that, once the child exits, reads on
        // out_ and readyPipe[0] see end of file.
        close(readyPipe[1]);
        close(outPipe[1]);
        out_ = outPipe[0];
        char r = 0;
        // Blocks until the collector has created the conduit, because log_init below must find it.
        ASSERT_EQ(read(readyPipe[0], &r, 1), 1) << "the collector did not open the conduit";
        close(readyPipe[0]);
        ASSERT_EQ(cfg_init(cfg_.c_str()), CFG_OK);
        ASSERT_EQ(ipc_init(const_cast<CHAR *>("logdata")), 0u);
        ASSERT_EQ(log_init(0, 0, nullptr), LOG_OK) << logError();
    }
    void TearDown() override {
        if (child_ > 0) {
            // Only reached when a test stopped before finish, which waits for the child itself and
            // sets child_ to -1.
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        // A killed collector may leave its segment and semaphore set behind. A size and flags of 0
        // look up the existing ones by key so they can be removed.
        const int shm = shmget(key_, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        const int sem = semget(key_, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Sends the STOP record and returns everything the collector reported.
    std::vector<std::string> finish() {
        // STOP goes through sendRetrying because the ring may still hold unread records.
        EXPECT_EQ(sendRetrying("STOP", ""), LOG_OK) << logError();
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        // Status 0 means the collector's loop ended on STOP or on a receive failure, not through
        // one of its setup exits.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> lines;
        // Splits on newlines; a trailing fragment without a newline is dropped.
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(all.substr(at, nl - at));
        return lines;
    }

    fs::path dir_;
    std::string cfg_;
    key_t key_ = -1;
    pid_t child_ = -1;
    int out_ = -1;
};

std::string record(const std::string &tag, const std::string &data) {
    // The line the collector prints for a data record: kind 2, description LOGX_DATA_ID, the tag,
    // the hex data and the body length, which is the data plus 34 bytes. For example, the 7 bytes
    // of bin give 41.
    return "2 LOGX_DATA_ID " + tag + " " + hex(data) + " " + std::to_string(data.size() + 34);
}

TEST_F(LogDataTest, CopyingAndZeroCopyRecordsArriveByteForByte) {
    // The explicit length of 7 keeps the embedded zero byte that a C-string constructor would stop
    // at.
    const std::string bin(
        "\x00\x01\xff\x7f"
        "abc",
        7);
    ASSERT_EQ(log_data("RAW", bin.data(), static_cast<UINT32>(bin.size())), LOG_OK) << logError();
    // A disabled tag and an unknown tag both return LOG_OK, and neither appears in the expected
    // lines below.
    ASSERT_EQ(log_data("OFF", "x", 1), LOG_OK) << "a disabled tag sends nothing";
    ASSERT_EQ(log_data("NOPE", "x", 1), LOG_OK);
    const CHAR *both[] = {"RAW", "ALSO", nullptr};
    // The list is null-terminated, and one record is sent per enabled tag in list order, RAW then
    // ALSO.
    ASSERT_EQ(log_dataL(both, "list", 4), LOG_OK) << logError();

    // The single-sender switch takes the zero-copy path for the sends that follow.
    ASSERT_EQ(log_ctrl(LOG_SET_SINGLE_SENDER_ON, nullptr), LOG_OK);
    // More records than the ring holds: each zero-copy send commits the reserved buffer.
    std::vector<std::string> zeroCopy;
    for (int i = 0; i < 3 * kBufNum; ++i) zeroCopy.push_back("zc" + std::to_string(i));
    for (const std::string &z : zeroCopy) ASSERT_EQ(sendRetrying("RAW", z), LOG_OK) << logError();
    const std::vector<std::string> lines = finish();
    // The order is the send order: records from the copying path first, then the 24 zero-copy
    // ones, then STOP.
    std::vector<std::string> want = {record("RAW", bin), record("RAW", "list"),
                                     record("ALSO", "list")};
    for (const auto &z : zeroCopy) want.push_back(record("RAW", z));
    want.push_back(record("STOP", ""));
    EXPECT_EQ(lines, want);
}

TEST_F(LogDataTest, RecordLargerThanABufferIsRefused) {
    const std::string big(kBufSize, 'b');  // 176 + 34 + 400 > 400
    // On the copying path the refusal comes from ipc_send, as the error text shows.
    EXPECT_EQ(log_data("RAW", big.data(), static_cast<UINT32>(big.size())), LOG_ERROR);
    EXPECT_EQ(logError().rfind("ipc_send function failed: [ipc:", 0), 0u) << logError();
    const CHAR *list[] = {"ALSO", nullptr};
    // Through the list, the error names the tag whose send failed.
    EXPECT_EQ(log_dataL(list, big.data(), static_cast<UINT32>(big.size())), LOG_ERROR);
    EXPECT_EQ(logError().rfind("log_data function failed for ALSO tag: [log:", 0), 0u)
        << logError();

    ASSERT_EQ(log_ctrl(LOG_SET_SINGLE_SENDER_ON, nullptr), LOG_OK);
    // The zero-copy path checks the size itself: 176 + 34 + 400 = 610 bytes against the 400-byte
    // buffer.
    EXPECT_EQ(log_data("RAW", big.data(), static_cast<UINT32>(big.size())), LOG_ERROR);
    EXPECT_EQ(logError(), "data record of 610 bytes does not fit a buffer of 400 bytes");
    // The largest record that fits still goes through in place.
    const std::string fits(kBufSize - 176 - 34, 'f');
    EXPECT_EQ(log_data("RAW", fits.data(), static_cast<UINT32>(fits.size())), LOG_OK) << logError();
    LOG_STAT_t stat{};
    log_stat(&stat);
    // The three refusals above are each counted: RAW copying, ALSO through the list, and RAW
    // zero-copy.
    EXPECT_EQ(stat.logDataFailCount, 3u);
    // None of the refused records reached the collector; only the one that fits and STOP did.
    EXPECT_EQ(finish(), (std::vector<std::string>{record("RAW", fits), record("STOP", "")}));
}

}  // namespace
