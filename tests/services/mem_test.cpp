// Tests of the tracked allocator: the record lines while tracing, none without tracing or without
// a record stream, the null release, and the one mutex under contention and under mem_ctrl.
#include "mem.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "mem.hpp"
#include "threadname.hpp"

namespace {
// Each thread's own name for the hook below; null stands for a thread the registry does not know,
// which the records show as Unknown.
thread_local const char *t_threadName = nullptr;
}

namespace {

// Stands in for the thread registry: the name a test thread gives itself, none otherwise.
CHAR *testThreadName() noexcept {
    // Installed by SetUp through threadNameSet, so each record line reads the calling thread's
    // t_threadName when it is written.
    return const_cast<CHAR *>(t_threadName);
}

// Installed with wallClockSet, it pins every record's time fields to 1234 and 567891 so that whole
// lines can be compared.
int fixedClock(struct timespec *ts) {
    ts->tv_sec = 1234;
    ts->tv_nsec = 567891999;  // 567891 microseconds, truncated
    return 0;
}

class MemTest : public ::testing::Test {
  protected:
    // Each test gets its own empty temporary record stream, so line counts start from zero.
    void SetUp() override {
        records_ = std::tmpfile();
        ASSERT_NE(records_, nullptr);
        memi_setRecordStream(records_);
        threadNameSet(testThreadName);
    }
    // The allocator's settings are process-wide, so tracing, the stream, the name hook and the
    // clock are all put back before the stream is closed.
    void TearDown() override {
        threadNameSet(nullptr);
        mem_ctrl(MEM_CONTROL_DEBUG_DISABLE);
        memi_setRecordStream(nullptr);
        wallClockSet(nullptr);
        t_threadName = nullptr;
        std::fclose(records_);
    }

    // Flushes first because the allocator writes through this same FILE and may still hold
    // buffered lines, then reads from the start, keeping each '\n'; a leftover without one fails
    // the test.
    std::vector<std::string> recordLines() {
        std::fflush(records_);
        std::rewind(records_);
        std::vector<std::string> lines;
        std::string line;
        int c;
        while ((c = std::fgetc(records_)) != EOF) {
            line.push_back(static_cast<char>(c));
            if (c == '\n') lines.push_back(std::move(line)), line.clear();
        }
        EXPECT_EQ(line, "") << "unterminated record line";
        return lines;
    }

    FILE *records_ = nullptr;
};

// Allocation lines print the address as signed and release lines as unsigned, so the expected
// lines need both forms.
std::string signedAddr(const void *p) {
    return std::to_string(reinterpret_cast<intptr_t>(p));
}
std::string unsignedAddr(const void *p) {
    return std::to_string(reinterpret_cast<uintptr_t>(p));
}

TEST_F(MemTest, WithoutTracingItIsTheAllocatorAndWritesNothing) {
    auto *p = static_cast<unsigned char *>(mem_get(1, "cfg", 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i);  // the whole block is ours
    EXPECT_EQ(mem_release(2, "cfg", p), p);
    EXPECT_TRUE(recordLines().empty());
}

TEST_F(MemTest, TracingWritesOneLinePerAllocationAndRelease) {
    wallClockSet(fixedClock);
    // mem_ctrl answers 1 for success and, as the later tests show, 2 for a refused control.
    ASSERT_EQ(mem_ctrl(MEM_CONTROL_DEBUG_ENABLE), 1u);
    t_threadName = "vamtdi_exec";
    void *p = mem_get(10, "cfg", 24);
    t_threadName = nullptr;           // a thread the registry does not know
    void *q = mem_get(11, "ipc", 0);  // a zero-byte request goes to the allocator unchanged
    EXPECT_EQ(mem_release(12, "ipc", q), q);
    t_threadName = "vamtcm_exec";
    EXPECT_EQ(mem_release(13, "log", p), p);

    // Lines follow the call order; an allocation line holds address, size, string argument, number
    // argument, seconds, microseconds and thread, and a release line the same without the size.
    const std::vector<std::string> expected = {
        "alloc:" + signedAddr(p) + ":24:cfg:10:1234:567891:vamtdi_exec\n",
        "alloc:" + signedAddr(q) + ":0:ipc:11:1234:567891:Unknown\n",
        "free:" + unsignedAddr(q) + ":ipc:12:1234:567891:Unknown\n",
        "free:" + unsignedAddr(p) + ":log:13:1234:567891:vamtcm_exec\n",
    };
    EXPECT_EQ(recordLines(), expected);
}

TEST_F(MemTest, NullReleaseReturnsNullAndWritesNothingEvenWhileTracing) {
    mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
    EXPECT_EQ(mem_release(5, "cfg", nullptr), nullptr);
    EXPECT_TRUE(recordLines().empty());
}

TEST_F(MemTest, DisablingStopsTheRecordsAndNoStreamMeansNoRecords) {
    mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
    mem_release(1, "a", mem_get(1, "a", 8));
    mem_ctrl(MEM_CONTROL_DEBUG_DISABLE);
    mem_release(2, "b", mem_get(2, "b", 8));
    // Only the pair made before disabling is recorded: one allocation line and one release line.
    EXPECT_EQ(recordLines().size(), 2u);

    mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
    // Returns the stream it replaces; with tracing still enabled but no stream, allocation and
    // release go on and write nothing, so the count stays at 2.
    FILE *previous = memi_setRecordStream(nullptr);
    EXPECT_EQ(previous, records_);
    void *p = mem_get(3, "c", 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem_release(3, "c", p), p);
    memi_setRecordStream(records_);
    EXPECT_EQ(recordLines().size(), 2u);
}

TEST_F(MemTest, ControlsOutsideTheTableAndMisusedLocksFail) {
    // Values outside the control enumeration are refused with 2.
    EXPECT_EQ(mem_ctrl(static_cast<MEM_CONTROL_t>(4)), 2u);
    EXPECT_EQ(mem_ctrl(static_cast<MEM_CONTROL_t>(-1)), 2u);
    EXPECT_EQ(mem_ctrl(MEM_CONTROL_UNLOCK), 2u);  // not held

    ASSERT_EQ(mem_ctrl(MEM_CONTROL_LOCK), 1u);
    EXPECT_EQ(mem_ctrl(MEM_CONTROL_LOCK), 2u);  // held already: no self-deadlock
    EXPECT_EQ(mem_get(1, "x", 8), nullptr);     // the holder cannot allocate
    int dummy = 0;
    EXPECT_EQ(mem_release(1, "x", &dummy), nullptr);  // nor release (nothing is freed)
    UINT32 fromOther = 0;
    std::thread([&] { fromOther = mem_ctrl(MEM_CONTROL_UNLOCK); }).join();
    EXPECT_EQ(fromOther, 2u);  // only the holder unlocks
    EXPECT_EQ(mem_ctrl(MEM_CONTROL_UNLOCK), 1u);
    // After the holder unlocks, allocation and release work again.
    mem_release(2, "x", mem_get(2, "x", 8));
}

TEST_F(MemTest, AnotherThreadWaitsWhileTheLockIsHeld) {
    ASSERT_EQ(mem_ctrl(MEM_CONTROL_LOCK), 1u);
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    void *block = nullptr;
    std::thread other([&] {
        started = true;
        block = mem_get(1, "other", 32);
        done = true;
    });
    while (!started) sched_yield();
    // Many yields give the other thread chances to reach mem_get and pass it if it were not held
    // back.
    for (int i = 0; i < 10000; ++i) sched_yield();
    EXPECT_FALSE(done.load()) << "mem_get went through while the lock was held";
    // Unlocking lets the waiting mem_get finish, which the join then confirms through done.
    ASSERT_EQ(mem_ctrl(MEM_CONTROL_UNLOCK), 1u);
    other.join();
    EXPECT_TRUE(done.load());
    ASSERT_NE(block, nullptr);
    mem_release(2, "other", block);
}

// Many threads allocating and releasing while tracing: every line whole, one per operation, and
// each block's release line after its allocation line.
TEST_F(MemTest, ConcurrentTracingKeepsLinesWholeAndOrdered) {
    mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string name = "worker" + std::to_string(t);
            // The pointer refers to name, which lives until the lambda ends, and is cleared before
            // that.
            t_threadName = name.c_str();
            for (int i = 0; i < kRounds; ++i) {
                // The size 16 + t differs per thread, and the loop index serves as the number
                // argument.
                void *p = mem_get(static_cast<UINT32>(i), "thr", 16 + t);
                mem_release(static_cast<UINT32>(i), "thr", p);
            }
            t_threadName = nullptr;
        });
    }
    for (auto &th : threads) th.join();

    // The key joins worker and address because a released address is handed out again; the count
    // drops back to 0 on each release, so a reuse starts over at 1.
    std::map<std::string, int> live;  // "<thread>:<address>" -> open allocations
    int allocs = 0, frees = 0;
    for (const std::string &line : recordLines()) {
        long long addr = 0;
        unsigned long long uaddr = 0;
        unsigned size = 0, site = 0;
        long sec = 0, usec = 0;
        int worker = -1, used = 0;
        // sscanf's %n stores how many characters were consumed without counting towards the return
        // of 6, and comparing it with the line length proves nothing follows the thread name.
        if (std::sscanf(line.c_str(), "alloc:%lld:%u:thr:%u:%ld:%ld:worker%d\n%n", &addr, &size,
                        &site, &sec, &usec, &worker, &used) == 6 &&
            used == static_cast<int>(line.size())) {
            ++allocs;
            ++live[std::to_string(worker) + ":" + std::to_string(addr)];
        } else if (std::sscanf(line.c_str(), "free:%llu:thr:%u:%ld:%ld:worker%d\n%n", &uaddr, &site,
                               &sec, &usec, &worker, &used) == 5 &&
                   used == static_cast<int>(line.size())) {
            ++frees;
            auto &open = live[std::to_string(worker) + ":" + std::to_string(uaddr)];
            // A release must find exactly one open allocation of the same thread and address,
            // printed earlier.
            EXPECT_EQ(open, 1) << "release before allocation: " << line;
            --open;
        } else {
            ADD_FAILURE() << "broken line: " << line;
        }
    }
    // 4 threads × 500 rounds give 2000 allocation lines and 2000 release lines, none lost or
    // split.
    EXPECT_EQ(allocs, kThreads * kRounds);
    EXPECT_EQ(frees, kThreads * kRounds);
}

}  // namespace
