// Tests of the timers: the 32-bit check right across the wrap of the microsecond count, the 64-bit
// check, the sleep deadline and its normalisation, and the clock's failure path, with the clock
// placed where each case needs it.
#include "tmr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "clock.hpp"
#include "error_line.h"
#include "mem.h"
#include "tmr_internal.h"

namespace {

// The test's clock, in microseconds since the epoch; -1 makes the reading fail.
std::atomic<SINT64> g_nowUsec{0};

int testClock(struct timespec *ts) {
    SINT64 now = g_nowUsec.load();
    if (now < 0) {
        errno = EINVAL;
        return -1;
    }
    ts->tv_sec = static_cast<time_t>(now / 1000000);
    ts->tv_nsec = static_cast<long>(now % 1000000) * 1000 + 999;  // sub-microsecond part dropped
    return 0;
}

constexpr SINT64 kWrap = SINT64{1} << 32;  // the 32-bit microsecond count wraps here

class TmrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wallClockSet(testClock);
        ASSERT_EQ(tmr_create(&timer_), 1u);
    }
    void TearDown() override {
        tmr_destroy(timer_);
        wallClockSet(nullptr);
    }
    TMR_HANDLE_t *timer_ = nullptr;
};

TEST_F(TmrTest, CheckIsRightAcrossTheWrapOfTheMicrosecondCount) {
    // Armed 1000 us before the wrap with 5000 us to go; checked before, at and after the wrap.
    const SINT64 start = 37 * kWrap - 1000;
    g_nowUsec = start;
    ASSERT_EQ(tmr_setup(timer_, 5000), 1u);
    struct Step {
        SINT64 offset;
        SINT32 left;
        UINT32 expired;
    };
    const Step steps[] = {{0, 5000, 0}, {999, 4001, 0}, {1000, 4000, 0}, {4999, 1, 0},
                          {5000, 0, 0}, {5001, -1, 1},  {9000, -4000, 1}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.offset);
        g_nowUsec = start + s.offset;
        SINT32 left = 12345;
        EXPECT_EQ(tmr_check(timer_, &left), s.expired);
        EXPECT_EQ(left, s.left);
        SINT64 leftL = 12345;
        EXPECT_EQ(tmr_checkL(timer_, &leftL), s.expired);
        EXPECT_EQ(leftL, s.left);
    }
}

TEST_F(TmrTest, ZeroTimeoutExpiresOnceTheClockHasMovedOneMicrosecond) {
    g_nowUsec = 1700000000LL * 1000000 + 123456;
    tmr_setup(timer_, 0);
    SINT32 left = 1;
    EXPECT_EQ(tmr_check(timer_, &left), 0u);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(tmr_check(timer_, nullptr), 0u);  // the time left is optional
    g_nowUsec += 1;
    EXPECT_EQ(tmr_check(timer_, &left), 1u);
    EXPECT_EQ(left, -1);
}

TEST_F(TmrTest, LongTimeoutsNeedTheSixtyFourBitCheck) {
    // 3000 s is past the reach of the 32-bit check (2^31 us is about 2147 s).
    g_nowUsec = 1700000000LL * 1000000;
    tmr_setup(timer_, 3000000000u);
    g_nowUsec += 2999000000LL;
    SINT64 left = 0;
    EXPECT_EQ(tmr_checkL(timer_, &left), 0u);
    EXPECT_EQ(left, 1000000);
}

TEST_F(TmrTest, UnarmedTimerHasTheDeadlineZero) {
    g_nowUsec = 5;
    SINT64 left = 0;
    EXPECT_EQ(tmr_checkL(timer_, &left), 1u);
    EXPECT_EQ(left, -5);
}

TEST(TmrDeadline, SleepDeadlineIsNormalised) {
    struct Case {
        time_t sec;
        suseconds_t usec;
        UINT32 sleep;
        time_t wantSec;
        long wantNsec;
    };
    const Case cases[] = {
        {100, 700000, 2500000, 103, 200000000},
        {100, 0, 0, 100, 0},
        {100, 999999, 1, 101, 0},
        {100, 999999, 999999, 101, 999998000},
        {100, 500000, 4294967295u, 100 + 4295, 467295000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sleep);
        struct timeval now {};
        now.tv_sec = c.sec;
        now.tv_usec = c.usec;
        struct timespec d = tmri_sleepDeadline(now, c.sleep);
        EXPECT_EQ(d.tv_sec, c.wantSec);
        EXPECT_EQ(d.tv_nsec, c.wantNsec);
    }
}

TEST_F(TmrTest, SleepTakesItsDeadlineFromTheFrameworkClock) {
    // The framework clock stands 60 s in the past, so the deadline of a 2.5 s sleep is long gone
    // on the real clock and the call returns at once.
    struct timespec real {};
    clock_gettime(CLOCK_REALTIME, &real);
    g_nowUsec = (static_cast<SINT64>(real.tv_sec) - 60) * 1000000;
    EXPECT_EQ(tmr_usleep(timer_, 2500000), 1u);
}

TEST(TmrSleep, SleepDoesNotReturnBeforeItsDeadline) {
    TMR_HANDLE_t *t = nullptr;
    ASSERT_EQ(tmr_create(&t), 1u);
    struct timeval before {
    }, after{};
    ASSERT_EQ(tmr_gettimeofday(&before), 1u);
    EXPECT_EQ(tmr_usleep(t, 20000), 1u);
    ASSERT_EQ(tmr_gettimeofday(&after), 1u);
    SINT64 elapsed = (after.tv_sec - before.tv_sec) * 1000000LL + (after.tv_usec - before.tv_usec);
    EXPECT_GE(elapsed, 20000);
    tmr_destroy(t);
}

TEST(TmrSleep, HandlesSleepInSeveralThreadsAtOnce) {
    std::thread threads[4];
    for (auto &th : threads) {
        th = std::thread([] {
            TMR_HANDLE_t *t = nullptr;
            ASSERT_EQ(tmr_create(&t), 1u);
            for (int i = 0; i < 5; ++i) {
                tmr_setup(t, 1000);
                tmr_usleep(t, 1000);
                EXPECT_EQ(tmr_check(t, nullptr), 1u);
            }
            tmr_destroy(t);
        });
    }
    for (auto &th : threads) th.join();
}

TEST_F(TmrTest, ClockFailureGivesZeroTimeAndAnErrorLineButKeepsTheCode) {
    CHAR *text = nullptr;
    UINT32 before = 9;
    EXPECT_EQ(tmr_error(&before, &text), 1u);

    g_nowUsec = -1;
    struct timeval tv {};
    tv.tv_sec = 77;
    tv.tv_usec = 77;
    EXPECT_EQ(tmr_gettimeofday(&tv), 2u);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    UINT32 code = 9;
    tmr_error(&code, &text);
    EXPECT_EQ(code, before);  // the clock's failure leaves the last code as it was
    const std::string expected = std::string("clock_gettime failed ") + std::strerror(EINVAL);
    EXPECT_EQ(errorMessage(text, "tmr"), expected) << text;

    // A failed reading counts as time 0.
    tmr_setup(timer_, 10);
    g_nowUsec = 11;
    SINT64 left = 0;
    EXPECT_EQ(tmr_checkL(timer_, &left), 1u);
    EXPECT_EQ(left, -1);
}

TEST(TmrCreate, ShortMemoryFailsWithTheErrorLineAndCodeTwo) {
    // While this thread holds the allocation lock its own allocations fail.
    ASSERT_EQ(mem_ctrl(MEM_CONTROL_LOCK), 1u);
    TMR_HANDLE_t *t = nullptr;
    UINT32 rc = tmr_create(&t);
    ASSERT_EQ(mem_ctrl(MEM_CONTROL_UNLOCK), 1u);
    EXPECT_EQ(rc, 2u);
    EXPECT_EQ(t, nullptr);
    CHAR *text = nullptr;
    UINT32 code = 0;
    tmr_error(&code, &text);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(errorMessage(text, "tmr"), "could not allocate memory") << text;
}

TEST(TmrClock, RealClockGivesMicroseconds) {
    struct timeval tv {};
    ASSERT_EQ(tmr_gettimeofday(&tv), 1u);
    EXPECT_GT(tv.tv_sec, 1600000000);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(tmr_init(), 1u);
}

}  // namespace
