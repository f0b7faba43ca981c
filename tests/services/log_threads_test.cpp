// Logging from many threads at once (run under ThreadSanitizer): text and event records sent
// concurrently arrive whole, one datagram each, while other threads change the levels and the
// tags; the registry is read by threads that are still starting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "ipc.h"
#include "log.h"
#include "log_fixture.h"
#include "log_internal.h"

namespace {

namespace fs = std::filesystem;

TEST(LogThreads, ConcurrentRecordsArriveWholeWhileSettingsChange) {
    std::string tmpl = (fs::temp_directory_path() / "logthreads.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    logtest::UdpSink collector;
    std::ofstream((dir / "main.cfg").string())
        << logtest::udpConduit(0, "logCollectorIn", "logc", collector.port()) +
               logtest::logSettings("logCollectorIn", "", {"T=1"}, 1000, 1);
    ASSERT_EQ(cfg_init((dir / "main.cfg").c_str()), CFG_OK);
    ASSERT_EQ(ipc_init(const_cast<CHAR *>("threads")), 0u);
    ASSERT_EQ(log_init(5, 0, nullptr), LOG_OK);

    constexpr int kSenders = 6, kEach = 20;
    std::atomic<bool> stop{false};
    // Changes levels and tags while the senders run; file level 5 always passes level 3.
    std::thread changer([&] {
        CHAR other[] = "OTHER";
        for (UINT32 i = 0; !stop.load(); ++i) {
            UINT32 disp = i % 2;
            log_ctrl(LOG_SET_MAX_DISP_LVL, &disp);
            log_ctrl(i % 2 ? LOG_SET_USER_FILE_LOG_ON : LOG_SET_USER_FILE_LOG_OFF, nullptr);
            log_ctrl(i % 2 ? LOG_ENABLE_TAG : LOG_DISABLE_TAG, other);
            log_isTagEnabled("OTHER");
            LOG_STAT_t stat;
            log_stat(&stat);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(log_print(1, "thr", LOG_LEVELS(3, 0), "t%d n%d", t, i), LOG_OK);
                EXPECT_EQ(log_event(2, "thr", "T", "t%d e%d", t, i), LOG_OK);
            }
        });
    // Receive while they send, so that the socket buffer never overflows.
    std::map<std::string, int> seen;
    int received = 0;
    while (received < 2 * kSenders * kEach) {
        auto d = collector.receive(10000);
        if (!d) break;
        LogRecord rec;
        std::string why;
        EXPECT_TRUE(logi_decodeRecord(*d, rec, why)) << why;
        ++seen[rec.text];
        ++received;
    }
    for (auto &s : senders) s.join();
    stop = true;
    changer.join();
    ASSERT_EQ(received, 2 * kSenders * kEach);
    for (int t = 0; t < kSenders; ++t)
        for (int i = 0; i < kEach; ++i) {
            const std::string n = "t" + std::to_string(t) + " n" + std::to_string(i);
            const std::string e = "t" + std::to_string(t) + " e" + std::to_string(i);
            EXPECT_EQ(seen["       thr: 0001: [" + n + "]"], 1) << n;
            EXPECT_EQ(seen["       thr: 0002: [" + e + "]"], 1) << e;
        }
    LOG_STAT_t stat{};
    log_stat(&stat);
    EXPECT_EQ(stat.logPrintFailCount, 0u);
    EXPECT_EQ(stat.logEventFailCount, 0u);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
