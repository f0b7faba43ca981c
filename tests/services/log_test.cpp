// Logging on a real configuration database and a real UDP log conduit: the levels table, the
// record line, text and event records received byte for byte by a collector stand-in, the tag
// table and its controls, the bounded wait for the log mutex, the system-log fall-back, the
// controls and the failures of log_init.
#include "log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "error_line.h"
#include "ipc.h"
#include "log_fixture.h"
#include "log_internal.h"

namespace {

namespace fs = std::filesystem;
using logtest::Message;
using logtest::UdpSink;

// This process's conduit name, which arrives in the image's `from` field.
constexpr const char *kProcess = "logtest";
// The collector conduit's input, which arrives in the image's `to` field.
constexpr const char *kCollector = "logc";

// Lines the module gave the system log.
std::mutex g_syslogMutex;
// Filled through logi_setSyslogSink in place of the real system log. The mutex is needed because
// MutexReleasedDuringTheWaitLetsTheRecordThrough logs from a second thread.
std::vector<std::string> g_syslog;
void captureSyslog(int, const CHAR *line) {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    g_syslog.emplace_back(line);
}
std::vector<std::string> takeSyslog() {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    // Returns the captured lines and leaves the vector empty for the next check.
    return std::exchange(g_syslog, {});
}

// Returns errorMessage's reading of log_error's text for "log", or the raw text when that reading
// yields nothing.
std::string logError() {
    CHAR *text = nullptr;
    log_error(nullptr, &text);
    return errorMessage(text, "log").value_or(text);
}

// One database and conduit table for the whole program (the modules are process-wide): the
// collector's conduit "logCollectorIn" and the tags PSD_RX (on) and PSD_TX (off).
class LogEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "logtest.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // The sink binds first, so the port the kernel picked can be written into the conduit
        // record.
        collector = std::make_unique<UdpSink>();
        settings = logtest::udpConduit(0, "logCollectorIn", kCollector, collector->port()) +
                   logtest::logSettings("logCollectorIn", "", {"PSD_RX=1", "PSD_TX=0", "EL=1"});
        // The file must be written before cfg_init reads it. LogInit and LogFallBack later
        // overwrite it and then restore `settings`.
        writeConfig(settings);
        ASSERT_EQ(cfg_init(configPath().c_str()), CFG_OK);
        ASSERT_EQ(ipc_init(const_cast<CHAR *>(kProcess)), 0u);
        // The sink is installed before log_init, so any system-log line from initialisation is
        // captured as well.
        logi_setSyslogSink(captureSyslog);
        ASSERT_EQ(log_init(0, 0, nullptr), LOG_OK) << logError();
    }
    void TearDown() override {
        collector.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string configPath() const { return (dir / "main.cfg").string(); }
    void writeConfig(const std::string &text) const {
        // trunc replaces the whole file, so each rewrite carries exactly the given configuration.
        std::ofstream(configPath(), std::ios::trunc) << text;
    }

    fs::path dir;
    std::string settings;
    std::unique_ptr<UdpSink> collector;
};
// Registered during static initialisation; gtest owns the environment and runs its SetUp before
// any test.
LogEnv *g_env = static_cast<LogEnv *>(::testing::AddGlobalTestEnvironment(new LogEnv));

// Every test starts from quiet maxima, no switches, and an empty collector.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resets the process-wide state that earlier tests may have changed: maxima 0, exclusive
        // mode off, and both switches off.
        setLevels(0, 0, false);
        log_ctrl(LOG_SET_USER_FILE_LOG_OFF, nullptr);
        log_ctrl(LOG_SET_DO_NOTHING_OFF, nullptr);
        // Drops datagrams left by an earlier test so each test receives only its own records.
        g_env->collector->drain();
        takeSyslog();
    }
    static void setLevels(UINT32 file, UINT32 disp, bool exclusive) {
        ASSERT_EQ(log_ctrl(LOG_SET_MAX_FILE_LVL, &file), LOG_OK);
        ASSERT_EQ(log_ctrl(LOG_SET_MAX_DISP_LVL, &disp), LOG_OK);
        log_ctrl(exclusive ? LOG_ENABLE_EXCLUSIVE_LOG : LOG_DISABLE_EXCLUSIVE_LOG, nullptr);
    }
    // The marker record proves that nothing was sent before it: records arrive in order.
    static void expectNothingSentBefore(const std::string &marker) {
        // File level 255 passes any maxima and display level 0 prints nothing, so the marker goes
        // only to the collector whatever the current settings.
        ASSERT_EQ(log_print(1, "mark", LOG_LEVELS(255, 0), "%s", marker.c_str()), LOG_OK);
        auto m = logtest::receiveMessage(*g_env->collector);
        ASSERT_TRUE(m);
        // Body bytes 0 to 3 hold the display value and byte 4 the user-file switch (see the
        // text-record tests), so the line starts at offset 5.
        EXPECT_NE(std::string(reinterpret_cast<const char *>(m->body.data()) + 5).find(marker),
                  std::string::npos)
            << "an earlier record was sent";
    }
};

TEST_F(LogTest, TextRecordArrivesByteForByte) {
    setLevels(3, 0, false);
    // File level 2 is within maximum 3 and display level 0 prints nothing. The value 7 in bits 16
    // and up arrives as guiErrDisp.
    ASSERT_EQ(log_print(42, "vamtdi", LOG_LEVELS(2, 0) | (7u << 16), "got %d bytes", 17), LOG_OK);
    auto d = g_env->collector->receive();
    ASSERT_TRUE(d);
    // The file name is right-aligned in 10 columns and the number is zero-padded to 4 digits:
    // "vamtdi" gets 4 leading spaces and 42 becomes 0042.
    const std::string line = "    vamtdi: 0042: [got 17 bytes]";
    // One datagram: the 176-byte image and the body.
    ASSERT_EQ(d->size(), 176 + line.size() + 6);
    Message m = logtest::parseImage(*d);
    EXPECT_EQ(m.id, LOGX_PRINT_ID);
    std::vector<uint8_t> desc(32, 0);
    // The description is the name padded with zeros to all 32 bytes.
    std::memcpy(desc.data(), "LOGX_PRINT_ID", 13);
    EXPECT_EQ(m.descBytes, desc);
    EXPECT_EQ(m.to, kCollector);
    EXPECT_EQ(m.from, kProcess);
    EXPECT_EQ(m.rsp, 0);
    EXPECT_EQ(m.len, line.size() + 6);
    std::vector<uint8_t> body = {7, 0, 0, 0, 0};
    body.insert(body.end(), line.begin(), line.end());
    body.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(d->begin() + 176, d->end()), body);

    LogRecord rec;
    std::string why;
    // Decoding the same datagram gives back the line and the value from bits 16 and up.
    ASSERT_TRUE(logi_decodeRecord(*d, rec, why)) << why;
    EXPECT_EQ(rec.text, line);
    EXPECT_EQ(rec.guiErrDisp, 7u);
}

TEST_F(LogTest, UserFileSwitchTravelsInTheRecord) {
    log_ctrl(LOG_SET_USER_FILE_LOG_ON, nullptr);
    ASSERT_EQ(log_print(1, "x", LOG_LEVEL_ALWAYS, "on"), LOG_OK);
    auto d = g_env->collector->receive();
    ASSERT_TRUE(d);
    // Body byte 4 is the user-file switch, 1 while it is on.
    EXPECT_EQ((*d)[176 + 4], 1);
}

struct LevelCase {
    const char *what;
    UINT32 levels, maxFile, maxDisp;
    bool exclusive, shown, sent;
};

TEST_F(LogTest, LevelsTable) {
    // The low byte is the file level and the high byte the display level. For example, 0x0102
    // means file 2 and display 1, both within maxima 3, so it is shown and sent. In exclusive mode
    // only a level equal to its maximum passes, so 0x0101 fails against 2 but 0x0202 passes. 255
    // passes in every mode, and 0 never passes, even against 255.
    const LevelCase cases[] = {
        {"both at their maxima", 0x0101, 1, 1, false, true, true},
        {"exclusive, maxima 2", 0x0101, 2, 2, true, false, false},
        {"exclusive, equal to the maxima", 0x0202, 2, 2, true, true, true},
        {"below the maxima", 0x0102, 3, 3, false, true, true},
        {"above the maxima", 0x0405, 3, 3, false, false, false},
        {"255 always passes", 0xffff, 0, 0, false, true, true},
        {"255 passes exclusive mode", 0xffff, 4, 4, true, true, true},
        {"display only", 0x0300, 0, 5, false, true, false},
        {"file only", 0x0003, 5, 5, false, false, true},
        {"level 0 is off", 0x0000, 255, 255, false, false, false},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.what);
        setLevels(c.maxFile, c.maxDisp, c.exclusive);
        // "shown" means printed on standard output, which the display level decides.
        testing::internal::CaptureStdout();
        ASSERT_EQ(log_print(9, "lvl", c.levels, "case %s", c.what), LOG_OK);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = "       lvl: 0009: [case " + std::string(c.what) + "]\n";
        EXPECT_EQ(out, c.shown ? line : "");
        // Quiet maxima are restored before the checks, so each case starts from the same settings.
        setLevels(0, 0, false);
        if (c.sent) {
            auto m = logtest::receiveMessage(*g_env->collector);
            ASSERT_TRUE(m);
            // The collector receives the stdout line without its newline.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->body.data()) + 5),
                      line.substr(0, line.size() - 1));
        } else {
            expectNothingSentBefore(c.what);
        }
    }
}

TEST_F(LogTest, RecordLineCutsTheFileNameAndALongMessage) {
    setLevels(0, 1, false);
    testing::internal::CaptureStdout();
    // A name longer than 10 characters keeps its first 10, and an empty name becomes 10 spaces. A
    // number wider than 4 digits is printed in full.
    log_print(7, "abcdefghijkl", LOG_LEVELS(0, 1), "m");
    log_print(123456, "", LOG_LEVELS(0, 1), "n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "abcdefghij: 0007: [m]\n          : 123456: [n]\n");

    const std::string big(3000, 'x');
    testing::internal::CaptureStdout();
    log_print(1, "f", LOG_LEVELS(0, 1), "%s", big.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // 1023 characters: the prefix, the message cut to fit, and the closing "]".
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(out.substr(0, 19), "         f: 0001: [");
    EXPECT_EQ(out.substr(out.size() - 3), "x]\n");

    setLevels(1, 0, false);
    log_print(1, "f", LOG_LEVELS(1, 0), "%s", big.c_str());
    auto m = logtest::receiveMessage(*g_env->collector);
    ASSERT_TRUE(m);
    // The collector gets the same 1023 characters, plus the 6 bytes of body framing.
    EXPECT_EQ(m->len, 1023u + 6u);
}

TEST_F(LogTest, DoNothingSwitchSilencesEverything) {
    ASSERT_EQ(log_ctrl(LOG_SET_DO_NOTHING_ON, nullptr), LOG_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_print(1, "x", LOG_LEVEL_ALWAYS, "quiet"), LOG_OK);
    EXPECT_EQ(log_event(1, "x", "PSD_RX", "quiet"), LOG_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    LOG_STAT_t stat{};
    // The 77 sentinel shows that log_stat leaves the structure untouched.
    stat.maxFileLvl = 77;
    EXPECT_EQ(log_stat(&stat), LOG_OK);
    EXPECT_EQ(stat.maxFileLvl, 77u) << "log_stat copies nothing while the switch is on";
    ASSERT_EQ(log_ctrl(LOG_SET_DO_NOTHING_OFF, nullptr), LOG_OK);
    expectNothingSentBefore("after do-nothing");
}

TEST_F(LogTest, StatusReflectsTheControls) {
    setLevels(4, 6, true);
    log_ctrl(LOG_SET_SINGLE_SENDER_ON, nullptr);
    LOG_STAT_t stat{};
    ASSERT_EQ(log_stat(&stat), LOG_OK);
    EXPECT_EQ(stat.init, 1);
    EXPECT_EQ(stat.maxFileLvl, 4u);
    EXPECT_EQ(stat.maxDispLvl, 6u);
    EXPECT_EQ(stat.exclusiveFlag, 1);
    EXPECT_EQ(stat.enableSingleSender, 1);
    // The switch is process-wide; it is turned back off so the other tests use the copying path.
    log_ctrl(LOG_SET_SINGLE_SENDER_OFF, nullptr);
}

TEST_F(LogTest, UnknownControlsAreRefused) {
    // Values outside the control set are refused, each with its number in the error text.
    for (int ctrl : {14, 15, -1}) {
        SCOPED_TRACE(ctrl);
        EXPECT_EQ(log_ctrl(static_cast<LOG_CTRL_t>(ctrl), nullptr), LOG_ERROR);
        EXPECT_EQ(logError(), "bad control " + std::to_string(ctrl) + " passed to log_ctrl");
    }
    // Setting a level needs a value pointer, so null is refused.
    EXPECT_EQ(log_ctrl(LOG_SET_MAX_FILE_LVL, nullptr), LOG_ERROR);
}

TEST_F(LogTest, EventRecordArrivesByteForByte) {
    ASSERT_EQ(log_event(5, "vamtcm", "PSD_RX", "seq %u", 9u), LOG_OK);
    auto d = g_env->collector->receive();
    ASSERT_TRUE(d);
    const std::string line = "    vamtcm: 0005: [seq 9]";
    // 34 = one zero byte and the 32-byte tag field ahead of the line, plus its NUL.
    ASSERT_EQ(d->size(), 176 + line.size() + 34);
    Message m = logtest::parseImage(*d);
    EXPECT_EQ(m.id, LOGX_EVENT_ID);
    EXPECT_EQ(m.desc, "LOGX_EVENT_ID");
    EXPECT_EQ(m.len, line.size() + 34);
    std::vector<uint8_t> body(33, 0);
    std::memcpy(body.data() + 1, "PSD_RX", 6);
    body.insert(body.end(), line.begin(), line.end());
    body.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(d->begin() + 176, d->end()), body);
}

TEST_F(LogTest, EventsForUnknownOrDisabledTagsDoNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_event(1, "x", "NOPE", "unknown"), LOG_OK);
    EXPECT_EQ(log_event(1, "x", "PSD_TX", "configured off"), LOG_OK);
    // A null tag is handled like an unknown one: nothing is printed or sent.
    EXPECT_EQ(log_event(1, "x", nullptr, "null"), LOG_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectNothingSentBefore("after events");
}

TEST_F(LogTest, EventListSendsOnePerEnabledTag) {
    const CHAR *tags[] = {"PSD_RX", "NOPE", "EL", nullptr};
    // NOPE is skipped; one record is sent for each of PSD_RX and EL, in list order.
    ASSERT_EQ(log_eventL(3, "x", tags, "both"), LOG_OK);
    for (const char *want : {"PSD_RX", "EL"}) {
        auto m = logtest::receiveMessage(*g_env->collector);
        ASSERT_TRUE(m);
        // The tag field sits at body offset 1, 32 bytes wide.
        EXPECT_EQ(logtest::field(m->body, 1, 32), want);
    }
    expectNothingSentBefore("after the list");
}

TEST_F(LogTest, TagTableAndControls) {
    EXPECT_EQ(log_isTagEnabled("PSD_RX"), 1);
    EXPECT_EQ(log_isTagEnabled("PSD_TX"), 0) << "a tag configured off is not in the table";
    EXPECT_EQ(log_isTagEnabled("NEW_TAG"), 0);

    CHAR newTag[] = "NEW_TAG";
    // Enabling an unknown tag adds it to the table.
    ASSERT_EQ(log_ctrl(LOG_ENABLE_TAG, newTag), LOG_OK);
    EXPECT_EQ(log_isTagEnabled("NEW_TAG"), 1);
    ASSERT_EQ(log_ctrl(LOG_DISABLE_TAG, newTag), LOG_OK);
    EXPECT_EQ(log_isTagEnabled("NEW_TAG"), 0);
    // Known but disabled: the search reports it disabled, so neither control reaches it.
    EXPECT_EQ(log_ctrl(LOG_ENABLE_TAG, newTag), LOG_ERROR);
    // The trailing space is part of the error text.
    EXPECT_EQ(logError(), "unable to config NEW_TAG tag ");
    CHAR missing[] = "NEVER_SEEN";
    // Disabling a tag the table never had is refused too.
    EXPECT_EQ(log_ctrl(LOG_DISABLE_TAG, missing), LOG_ERROR);
    EXPECT_EQ(log_isTagEnabled("NEVER_SEEN"), 0);
}

TEST_F(LogTest, BusyTagCannotBeChanged) {
    // logi_findTag keeps the tag held until logi_releaseTag; a control on a held tag is refused.
    const int tag = logi_findTag("EL");  // a sender holds the tag
    ASSERT_GE(tag, 0);
    CHAR el[] = "EL";
    EXPECT_EQ(log_ctrl(LOG_DISABLE_TAG, el), LOG_ERROR);
    EXPECT_EQ(logError(), "unable to config EL tag ");
    // Releasing the tag leaves it enabled and lets later tests change it.
    logi_releaseTag(tag);
    EXPECT_EQ(log_isTagEnabled("EL"), 1);
}

TEST_F(LogTest, TagBucketsFollowTheNameHash) {
    // h = h * 31 + c over the characters, then mod 128; an empty name gives 0 and "A" gives 65.
    EXPECT_EQ(logi_tagBucket(""), 0u);
    EXPECT_EQ(logi_tagBucket("A"), 65u);
    // 65 * 31 + 66 = 2081, and 2081 % 128 = 33.
    EXPECT_EQ(logi_tagBucket("AB"), (65u * 31 + 66) % 128);
    // Characters are signed bytes: 0xFF counts as -1.
    EXPECT_EQ(logi_tagBucket("\xff"), (0xFFFFFFFFu) % 128);
    // Recomputes the same hash for a configured tag rather than hard-coding its bucket.
    EXPECT_EQ(logi_tagBucket("PSD_RX"), [] {
        UINT32 h = 0;
        for (char c : std::string("PSD_RX")) h = h * 31 + static_cast<UINT32>(c);
        return h % 128;
    }());
}

TEST_F(LogTest, DumpTagsPrintsTheTableBucketByBucket) {
    testing::internal::CaptureStdout();
    log_dumpTags();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        out.starts_with("\nTAG NAME                          ENABLED?\n"
                        "-------------------------------   -------\n"))
        << out;
    char row[64];
    // Rows are the name left-justified in 32 columns, two spaces, then TRUE right-justified in 5.
    std::snprintf(row, sizeof row, "%-32s  %5s\n", "PSD_RX", "TRUE");
    EXPECT_NE(out.find(row), std::string::npos);
    // A tag configured off is not in the table, so it is not printed.
    EXPECT_EQ(out.find("PSD_TX"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
    // Bucket order: "EL" (bucket (69*31+76)%128) before "PSD_RX" when its bucket is lower.
    const size_t el = out.find("EL   "), rx = out.find("PSD_RX");
    // (69 * 31 + 76) % 128 = 39 for EL; the row order must match the bucket order either way.
    EXPECT_EQ(el < rx, logi_tagBucket("EL") < logi_tagBucket("PSD_RX"));
}

TEST_F(LogTest, MutexHeldWithoutAWaitFailsAtOnce) {
    UINT32 zero = 0, three = 3, ten = 10;
    // A retry count of zero means one attempt with no wait.
    log_ctrl(LOG_SET_MUTEX_RETRY_COUNT, &zero);
    // The test itself holds the module's mutex, so log_print cannot take it.
    ASSERT_EQ(pthread_mutex_lock(logi_mutex()), 0);
    LOG_STAT_t before{};
    log_stat(&before);
    EXPECT_EQ(log_print(1, "x", LOG_LEVELS(255, 0), "blocked"), LOG_ERROR);
    const std::string err = logError();
    EXPECT_EQ(err.rfind("logi_handleText function failed: [log:", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(": [mutex lock failed 0]]")) << err;
    const auto lines = takeSyslog();
    ASSERT_EQ(lines.size(), 1u) << "only the mutex failure line reaches the system log";
    EXPECT_NE(lines[0].find("[******** mutex lock failed : fail count "), std::string::npos);
    // Lines the module gives the system log begin with "log:".
    EXPECT_EQ(lines[0].rfind("log:", 0), 0u);
    LOG_STAT_t after{};
    log_stat(&after);
    // The failed print is counted in logPrintFailCount.
    EXPECT_EQ(after.logPrintFailCount, before.logPrintFailCount + 1);

    // A bounded wait of three waits of 10 ms runs out while the mutex stays held.
    log_ctrl(LOG_SET_MUTEX_RETRY_COUNT, &three);
    log_ctrl(LOG_SET_MUTEX_RETRY_TIMEOUT, &ten);
    // Three waits of 10 ms, about 30 ms, then LOG_ERROR.
    EXPECT_EQ(log_print(1, "x", LOG_LEVELS(255, 0), "blocked"), LOG_ERROR);
    // Unlocked before the marker is sent; otherwise the marker would fail the same way.
    pthread_mutex_unlock(logi_mutex());
    // Discards the failure lines from the bounded wait.
    takeSyslog();
    expectNothingSentBefore("after the mutex");
}

TEST_F(LogTest, MutexReleasedDuringTheWaitLetsTheRecordThrough) {
    // A budget of 1000 waits of 1 ms, about 1 s.
    UINT32 count = 1000, step = 1;
    log_ctrl(LOG_SET_MUTEX_RETRY_COUNT, &count);
    log_ctrl(LOG_SET_MUTEX_RETRY_TIMEOUT, &step);
    ASSERT_EQ(pthread_mutex_lock(logi_mutex()), 0);
    // Whether the thread tries before or after the unlock below, it gets the mutex within the
    // budget and returns LOG_OK.
    std::thread sender([] { EXPECT_EQ(log_print(1, "w", LOG_LEVELS(255, 0), "waited"), LOG_OK); });
    pthread_mutex_unlock(logi_mutex());
    sender.join();
    auto m = logtest::receiveMessage(*g_env->collector);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m->body.data()) + 5),
              "         w: 0001: [waited]");
}

TEST_F(LogTest, DataRecordsSwitchedOffFailWithoutText) {
    // A null value fails the control and leaves an error text behind.
    log_ctrl(LOG_SET_MUTEX_RETRY_COUNT, nullptr);  // leaves an error line
    // The success sets the code to LOG_OK, but the text read just below is kept.
    ASSERT_EQ(log_print(1, "x", LOG_LEVELS(255, 0), "a success sets the last code to 0"), LOG_OK);
    g_env->collector->drain();
    UINT32 code = 7;
    CHAR *before = nullptr;
    log_error(&code, &before);
    EXPECT_EQ(code, LOG_OK);
    const std::string text = before;
    // Data records are switched off in this configuration; the failure sets the code to LOG_ERROR
    // but leaves the text unchanged.
    EXPECT_EQ(log_data("PSD_RX", "abc", 3), LOG_ERROR);
    CHAR *after = nullptr;
    log_error(&code, &after);
    EXPECT_EQ(code, LOG_ERROR);
    EXPECT_EQ(std::string(after), text);
}

// log_init reads its settings in order; each missing one has its own line.
struct InitCase {
    const char *what;
    std::string config;
    std::string error;
};

TEST(LogInit, FailuresNameTheMissingSetting) {
    const std::string udp = logtest::udpConduit(0, "logCollectorIn", kCollector, 9);
    const std::string full = logtest::logSettings("logCollectorIn", "");
    // Removes the first occurrence of `cut`, and fails the test if it is missing.
    auto without = [&](const std::string &text, const std::string &cut) {
        std::string s = text;
        const size_t at = s.find(cut);
        EXPECT_NE(at, std::string::npos) << cut;
        s.erase(at, cut.size());
        return s;
    };
    // Each case drops one key or names an unknown conduit; the error's prefix names the step of
    // log_init that failed.
    const InitCase cases[] = {
        {"retryCount", udp + without(full, "retryCount=%d : 3;\n"),
         "cfg_getVal failed for LOG/MUTEX retryCount: ["},
        {"retryTimeout", udp + without(full, "retryTimeout=%d : 10;\n"),
         "cfg_getVal failed for LOG/MUTEX retryTimeout: ["},
        {"UDP name", udp + without(full, "name=\"logCollectorIn\"\n"),
         "logi_initCond failed: [log:"},
        {"unknown conduit", udp + logtest::logSettings("noSuchConduit", ""),
         "logi_initCond failed: [log:"},
        {"poll count", udp + without(full, "logTagPollCount=%d : 10;\n"),
         "logi_initTag failed: [log:"},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.what);
        g_env->writeConfig(c.config);
        EXPECT_EQ(log_init(0, 0, nullptr), LOG_ERROR);
        EXPECT_EQ(logError().rfind(c.error, 0), 0u) << logError();
    }
    // The shared configuration is restored and re-read, so later tests run on the full settings
    // again.
    g_env->writeConfig(g_env->settings);
    ASSERT_EQ(log_init(0, 0, nullptr), LOG_OK) << logError();
}

TEST(LogFallBack, DisabledConduitSendsFileRecordsToTheSystemLog) {
    // Both the UDP conduit and the data records are switched off.
    g_env->writeConfig(logtest::udpConduit(0, "logCollectorIn", kCollector, 9) +
                       logtest::logSettings("", ""));
    ASSERT_EQ(log_init(5, 0, nullptr), LOG_OK) << logError();
    // Discards whatever log_init itself sent to the system log.
    takeSyslog();
    EXPECT_EQ(log_print(3, "fb", LOG_LEVELS(2, 0), "to syslog"), LOG_OK);
    // The system log gets the bare record line, without the body bytes that precede it in a
    // conduit message.
    EXPECT_EQ(takeSyslog(), std::vector<std::string>{"        fb: 0003: [to syslog]"});
    g_env->writeConfig(g_env->settings);
    ASSERT_EQ(log_init(0, 0, nullptr), LOG_OK) << logError();
}

TEST(LogxDecode, RefusesIncompleteRecords) {
    // A body of 6 bytes with a length field of 6 decodes.
    std::vector<uint8_t> d(176 + 6, 0);
    d[72] = 6;  // len
    LogRecord rec;
    std::string why;
    EXPECT_TRUE(logi_decodeRecord(d, rec, why));
    d[72] = 7;
    // A length of 7 claims more than the 6 bytes present.
    EXPECT_FALSE(logi_decodeRecord(d, rec, why));
    EXPECT_EQ(why, "body shorter than its length field");
    // A length of 5 is also refused.
    d[72] = 5;
    EXPECT_FALSE(logi_decodeRecord(d, rec, why));
    d[72] = 6;
    // The record kind comes from the id at offset 0; 9 is not a known kind.
    d[0] = 9;
    EXPECT_FALSE(logi_decodeRecord(d, rec, why));
    EXPECT_EQ(why, "unknown record kind 9");
    // 175 bytes is shorter than the 176-byte image.
    EXPECT_FALSE(logi_decodeRecord(std::span<const uint8_t>(d.data(), 175), rec, why));
}

}  // namespace
