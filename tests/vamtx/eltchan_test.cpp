// EL channel: open, send and receive addresses, the full queue, the flush gate, the flags.
#include "eltchan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "mem.h"

namespace {

// Each test gets a fresh channel from eltchan_init; TearDown closes it unless the test already
// did, which leaves ch_ null.
class Channel : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(eltchan_init(&ch_), 1u); }
    void TearDown() override {
        if (ch_ != nullptr) eltchan_close(&ch_);
    }
    // Buffers come from mem_get, the same allocator the tests free them with through mem_release.
    static CHAR *buffer(UINT32 n = 16) { return static_cast<CHAR *>(mem_get(__LINE__, "t", n)); }
    ELTCHAN_t ch_ = nullptr;
};

// Every call returns 1 on success and 2 on refusal; a depth of 0 and each null handle or null
// handle pointer are refused.
TEST_F(Channel, DepthZeroAndNullArgumentsAreRefused) {
    EXPECT_EQ(eltchan_open(ch_, 0), 2u);
    EXPECT_EQ(eltchan_init(nullptr), 2u);
    EXPECT_EQ(eltchan_open(nullptr, 4), 2u);
    EXPECT_EQ(eltchan_send(nullptr, nullptr), 2u);
    CHAR *b = nullptr;
    EXPECT_EQ(eltchan_recv(nullptr, &b, 0), 2u);
    EXPECT_EQ(eltchan_flush(nullptr), 2u);
    ELTCHAN_t none = nullptr;
    EXPECT_EQ(eltchan_close(&none), 2u);
    EXPECT_EQ(eltchan_close(nullptr), 2u);
}

// The whole address travels: a 64-bit pointer comes back unchanged, in order.
TEST_F(Channel, AddressesComeBackWholeAndInOrder) {
    ASSERT_EQ(eltchan_open(ch_, 4), 1u);
    std::vector<CHAR *> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(buffer());
        ASSERT_EQ(eltchan_send(ch_, sent.back()), 1u);
    }
    UINT32 count = 0;
    ASSERT_EQ(eltchan_getQueCnt(ch_, &count), 1u);
    EXPECT_EQ(count, 3u);
    for (CHAR *expected : sent) {
        CHAR *got = nullptr;
        ASSERT_EQ(eltchan_recv(ch_, &got, 0), 1u);
        // Comparing as uintptr_t checks every bit of the address, so a shortened address would
        // fail here.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(got), reinterpret_cast<uintptr_t>(expected));
        mem_release(__LINE__, "t", got);
    }
}

// With depth 2 the third send returns 2; a refused buffer stays with the caller, hence the release
// of c below.
TEST_F(Channel, SendingDepthPlusOneFailsAndAnEmptyChannelAnswersAtOnce) {
    ASSERT_EQ(eltchan_open(ch_, 2), 1u);
    CHAR *a = buffer(), *b = buffer(), *c = buffer();
    EXPECT_EQ(eltchan_send(ch_, a), 1u);
    EXPECT_EQ(eltchan_send(ch_, b), 1u);
    EXPECT_EQ(eltchan_send(ch_, c), 2u);
    mem_release(__LINE__, "t", c);
    EXPECT_EQ(eltchan_flush(ch_), 1u);
    // got starts non-null (its own address), so the check below proves that recv writes nullptr
    // when nothing is queued; with a timeout of 0 it answers at once.
    CHAR *got = reinterpret_cast<CHAR *>(&got);
    EXPECT_EQ(eltchan_recv(ch_, &got, 0), 2u);
    EXPECT_EQ(got, nullptr);
}

TEST_F(Channel, FlushReleasesEveryQueuedBuffer) {
    ASSERT_EQ(eltchan_open(ch_, 8), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(eltchan_send(ch_, buffer()), 1u);
    EXPECT_EQ(eltchan_flush(ch_), 1u);  // the sanitizer tree sees a leak if one stays
    // Starting from 99 shows that the count was really written as 0.
    UINT32 count = 99;
    ASSERT_EQ(eltchan_getQueCnt(ch_, &count), 1u);
    EXPECT_EQ(count, 0u);
}

TEST_F(Channel, FlagsTakeZeroOrOne) {
    UINT32 v = 7;
    // 2 is refused and leaves the repeat flag at its initial 0.
    EXPECT_EQ(eltchan_setRepeat(ch_, 2), 2u);
    ASSERT_EQ(eltchan_getRepeat(ch_, &v), 1u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(eltchan_setSync(ch_, 1), 1u);
    ASSERT_EQ(eltchan_getSync(ch_, &v), 1u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(eltchan_getSync(ch_, nullptr), 2u);
}

TEST_F(Channel, CloseClearsTheCallersHandle) {
    ASSERT_EQ(eltchan_open(ch_, 2), 1u);
    // close takes the handle's address so that it can null it; TearDown then skips its own close.
    EXPECT_EQ(eltchan_close(&ch_), 1u);
    EXPECT_EQ(ch_, nullptr);
}

// A producer and a consumer on two threads: every buffer arrives once.
TEST_F(Channel, ProducerAndConsumerThreads) {
    // A depth of 20 against 2000 buffers makes the producer meet a full channel: a refused buffer
    // is freed, the thread yields, and i advances only on an accepted send.
    ASSERT_EQ(eltchan_open(ch_, 20), 1u);
    constexpr int kCount = 2000;
    std::atomic<int> received{0};
    std::thread consumer([&] {
        while (received.load() < kCount) {
            CHAR *got = nullptr;
            // The 100 timeout lets the loop recheck the count instead of blocking for good; only a
            // return of 1 hands over a buffer to free and count.
            if (eltchan_recv(ch_, &got, 100) == 1) {
                mem_release(__LINE__, "t", got);
                received.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < kCount;) {
        CHAR *b = buffer();
        if (eltchan_send(ch_, b) == 1) {
            ++i;
        } else {
            mem_release(__LINE__, "t", b);
            std::this_thread::yield();
        }
    }
    consumer.join();
    EXPECT_EQ(received.load(), kCount);
}

}  // namespace
