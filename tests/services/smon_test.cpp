// The system monitor in child processes (its thread and its table live as long as the process):
// the records of a queue, a pool set and a status function at their periods on the timers' clock
// seam, the texts of each kind, the refused registrations, and the monitor thread with
// registrations from several threads at once.
#include "smon.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "facility_fixture.h"
#include "itc.h"
#include "mmgr.h"
#include "smon_internal.h"

namespace {

using facilitytest::Child;
using facilitytest::count;
using facilitytest::kHardware;

// The clock the timers read in these tests: microseconds that the test moves by hand.
std::atomic<int64_t> g_nowUs{1'000'000'000'000};

int handClock(struct timespec *ts) {
    const int64_t us = g_nowUs.load();
    ts->tv_sec = static_cast<time_t>(us / 1'000'000);
    ts->tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
    return 0;
}

void advanceMs(int64_t ms) {
    g_nowUs += ms * 1000;
}

// A line between the records (the records are written unbuffered).
void mark(const char *text) {
    std::printf("-- %s\n", text);
    std::fflush(stdout);
}

CHAR *okText() {
    static CHAR text[] = "ok";
    return text;
}

CHAR *nullText() {
    return nullptr;
}

class SmonTest : public facilitytest::FacilityTest {
  protected:
    // A child at display level 2 (the records' level) with the hand clock in place.
    Child runMonitored(const std::vector<std::string> &args, const std::function<int()> &body) {
        return run(
            config(kHardware), args,
            [&] {
                wallClockSet(handClock);
                return body();
            },
            "2");
    }
};

constexpr const char *kQueueRecord =
    "[\"queue\"[ stat:OPENED, mode = PTR_COPY, length = 4, width = 8, highMark = 0, "
    "numBuffUsed = 2 ]]";
constexpr const char *kPoolRecord =
    "[\"pools\"[ stat:OPENED, length = {3, 2, 1}, width = {16, 64, 256},            highMark = "
    "{0, 0, 0} ]]";
constexpr const char *kFuncRecord = "[\"func\"[ ok ]]";
constexpr const char *kNullQueueRecord = "[\"no queue\"[ handle is NULL ]]";
constexpr const char *kClosedQueueRecord =
    "[\"closed\"[ stat:NOT_OPENED, mode = NORMAL_COPY, length = 0, width = 0, highMark = 0, "
    "numBuffUsed = 0 ]]";
constexpr const char *kNullFuncRecord = "[\"silent\"[  ]]";

// Without the thread: each pass logs exactly the handles whose period has run out.
TEST_F(SmonTest, RecordsOfEachKindAtTheirPeriods) {
    const Child r = runMonitored({}, [] {
        static ITC_QUE_HANDLE_t queue, closed;
        static MMGR_HANDLE_t pools;
        static CHAR a[] = "a", b[] = "b";
        if (itc_init(&queue) != ITC_OK || itc_init(&closed) != ITC_OK) return 11;
        if (itc_open(&queue, 4, sizeof(CHAR *), ITC_QUE_MODE_PTR_COPY) != ITC_OK) return 12;
        itc_send(&queue, a, sizeof(CHAR *));
        itc_send(&queue, b, sizeof(CHAR *));
        mmgr_init(&pools);
        if (mmgr_open(&pools, 16, 3, 64, 2, 256, 1) != MMGR_OK) return 13;
        if (smon_regHandle(SMON_HANDLE_TYPE_ITC, &queue, "queue", 500) != SMON_OK ||
            smon_regHandle(SMON_HANDLE_TYPE_MMGR, &pools, "pools", 500) != SMON_OK ||
            smon_regFunc(okText, "func", 1000) != SMON_OK ||
            smon_regHandle(SMON_HANDLE_TYPE_ITC, nullptr, "no queue", 1000) != SMON_OK ||
            smon_regHandle(SMON_HANDLE_TYPE_ITC, &closed, "closed", 1000) != SMON_OK ||
            smon_regFunc(nullText, "silent", 1000) != SMON_OK)
            return 14;
        // A period has run out once more than its length has passed.
        mark("at 0 ms");
        smoni_pass();
        advanceMs(500);
        mark("at 500 ms");
        smoni_pass();
        advanceMs(1);
        mark("at 501 ms");
        smoni_pass();
        smoni_pass();  // the new period has only begun
        advanceMs(500);
        mark("at 1001 ms");
        smoni_pass();
        advanceMs(1);
        mark("at 1002 ms");
        smoni_pass();
        mark("end");
        SMON_STAT_t st;
        smon_stat(&st);
        std::printf("handles=%u records=%u init=%u\n", st.handleCount, st.records, st.init);
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    const auto part = [&](const char *from, const char *to) {
        const size_t b = r.out.find(from), e = r.out.find(to);
        return b == std::string::npos || e == std::string::npos ? std::string("?")
                                                                : r.out.substr(b, e - b);
    };
    EXPECT_EQ(part("-- at 0 ms", "-- at 500 ms").find("smon:"), std::string::npos) << r.out;
    EXPECT_EQ(part("-- at 500 ms", "-- at 501 ms").find("smon:"), std::string::npos) << r.out;
    const std::string at500 = part("-- at 501 ms", "-- at 1001 ms");
    EXPECT_EQ(count(at500, kQueueRecord), 1u) << r.out;
    EXPECT_EQ(count(at500, kPoolRecord), 1u) << r.out;
    EXPECT_EQ(count(at500, "smon:"), 2u) << r.out;
    const std::string at1001 = part("-- at 1001 ms", "-- at 1002 ms");
    for (const char *rec : {kFuncRecord, kNullQueueRecord, kClosedQueueRecord, kNullFuncRecord})
        EXPECT_EQ(count(at1001, rec), 1u) << rec << "\n" << r.out;
    EXPECT_EQ(count(at1001, "smon:"), 4u) << r.out;
    const std::string at1002 = part("-- at 1002 ms", "-- end");
    EXPECT_EQ(count(at1002, kQueueRecord), 1u) << r.out;
    EXPECT_EQ(count(at1002, kPoolRecord), 1u) << r.out;
    EXPECT_EQ(count(at1002, "smon:"), 2u) << r.out;
    EXPECT_NE(r.out.find("handles=6 records=8 init=0"), std::string::npos) << r.out;
}

TEST_F(SmonTest, RegistrationsRefused) {
    const Child r = runMonitored({}, [] {
        std::string tooLong(80, 'd');
        for (int i = 0; i < SMON_MAX_HANDLES; ++i)
            if (smon_regFunc(okText, i == 0 ? tooLong.c_str() : "f", 60000) != SMON_OK) return 11;
        if (smon_regFunc(okText, "one too many", 60000) != SMON_ERROR) return 12;
        if (smon_regHandle(SMON_HANDLE_TYPE_INVALID, nullptr, "bad", 1000) != SMON_ERROR) return 13;
        if (smon_regHandle(7, nullptr, "bad", 1000) != SMON_ERROR) return 14;
        advanceMs(60001);
        smoni_pass();
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(count(r.out, "[unable to register reg count(150) exceeded 150)]"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "[invalid handle type(0) received]"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "[invalid handle type(7) received]"), 1u) << r.out;
    // The description is cut to 49 characters.
    EXPECT_EQ(count(r.out, "[\"" + std::string(49, 'd') + "\"[ ok ]]"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "[\"f\"[ ok ]]"), 149u);
}

// A period the timers cannot count (2^31 microseconds and more) is refused, not wrapped.
TEST_F(SmonTest, PeriodBeyondTheTimersIsRefused) {
    const Child r = runMonitored({}, [] {
        if (smon_regFunc(okText, "long", 2147483) != SMON_OK) return 11;
        if (smon_regFunc(okText, "longer", 2147484) != SMON_ERROR) return 12;
        if (smon_regFunc(okText, "wraps", 4294968) != SMON_ERROR) return 13;
        advanceMs(1);
        smoni_pass();
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.out.find("[\"long\""), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "ms is longer than 2147483 ms"), 2u) << r.out;
}

// The monitor thread from "-smon", with handles registered by four threads while it runs: every
// handle is logged, and a second smon_init changes nothing.
TEST_F(SmonTest, MonitorThreadWithConcurrentRegistrations) {
    const Child r = runMonitored({"-smon"}, [] {
        std::vector<std::thread> threads;
        std::atomic<int> refused{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t, &refused] {
                for (int i = 0; i < 10; ++i) {
                    const std::string desc = "t" + std::to_string(t) + "h" + std::to_string(i);
                    if (smon_regFunc(okText, desc.c_str(), 100) != SMON_OK) ++refused;
                }
            });
        for (auto &th : threads) th.join();
        if (refused != 0) return 11;
        if (smon_init() != SMON_OK) return 12;
        // Move the hand clock until every handle has been logged (bounded).
        SMON_STAT_t st{};
        for (int i = 0; i < 20000; ++i) {
            smon_stat(&st);
            if (st.records >= 40) break;
            advanceMs(100);
            const timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
        std::printf("handles=%u init=%u enough=%d\n", st.handleCount, st.init, st.records >= 40);
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_NE(r.out.find("handles=40 init=1 enough=1"), std::string::npos) << r.out;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) {
            const std::string rec =
                "[\"t" + std::to_string(t) + "h" + std::to_string(i) + "\"[ ok ]]";
            EXPECT_GE(count(r.out, rec), 1u) << rec;
        }
    EXPECT_EQ(count(r.out, "[starting thread smoni_monThread]"), 1u) << r.out;
}

}  // namespace
