// Tests of the pooled memory manager: the pool choice and its fall-through, the round-robin
// cursor, high marks and status against a reference model, releases that are refused and change
// nothing, open failures that keep nothing, the debug file, and one set shared by several
// threads.
#include "mmgr.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "error_line.h"
#include "mem.h"
#include "mem.hpp"
#include "mem_fixture.h"

namespace {

using memtest::readAll;
namespace fs = std::filesystem;

// Fetches the last mmgr error text and reduces it with errorMessage to its "mmgr" message. If the
// text does not have that form, the raw text comes back with a prefix, so a comparison fails
// visibly instead of matching by chance.
std::string lastMessage() {
    CHAR *text = nullptr;
    mmgr_error(nullptr, &text);
    return errorMessage(text, "mmgr").value_or(std::string("not an error line: ") + text);
}

// Takes a status snapshot of set, or of the global set when set is null (as ThePoolsOfTheGlobalSet
// uses it), and records a non-fatal failure if mmgr_stat refuses.
MMGR_STAT_t statOf(MMGR_HANDLE_t *set) {
    MMGR_STAT_t st;
    EXPECT_EQ(mmgr_stat(set, &st), MMGR_OK);
    return st;
}

// The pool and element a buffer of `set` is, or {-1, -1}.
std::pair<int, int> whereIs(const MMGR_HANDLE_t &set, const void *buf) {
    // Compares each element's data start (MMGR_DATA_IDX words past the element pointer) with buf.
    // Only exact buffer starts match, so interior, foreign and null pointers give {-1, -1}; the
    // random test relies on that to compare a failed get with the model.
    for (int p = 0; p < MMGR_NUM_POOLS; ++p)
        for (UINT32 i = 0; i < set.length[p]; ++i)
            if (set.data[p][i] + MMGR_DATA_IDX == buf) return {p, static_cast<int>(i)};
    return {-1, -1};
}

// A pool set opened for one test and closed after it.
class MmgrTest : public ::testing::Test {
  protected:
    // Puts the handle in its not-open state before each test, which ASetThatIsNotOpen depends on.
    void SetUp() override { mmgr_init(&set_); }
    void TearDown() override {
        // Closing is skipped for a set that is not open, because mmgr_close answers such a set
        // with MMGR_ERROR, as ASetThatIsNotOpen shows.
        if (set_.opened != 0) mmgr_close(&set_);
    }
    void open(UINT32 sw, UINT32 sl, UINT32 mw, UINT32 ml, UINT32 lw, UINT32 ll) {
        // A failed ASSERT here ends only this helper, not the calling test.
        ASSERT_EQ(mmgr_open(&set_, sw, sl, mw, ml, lw, ll), MMGR_OK) << lastMessage();
    }
    // get and put tag every call with a caller name and a line number, which the debug file
    // records; put returns the mmgr status code.
    void *get(UINT32 size) { return mmgr_getMem("mmgrtest", 1, &set_, size); }
    UINT32 put(void *buf) { return mmgr_freeMem("mmgrtest", 2, &set_, buf); }
    int poolOf(const void *buf) { return whereIs(set_, buf).first; }

    MMGR_HANDLE_t set_;
};

TEST_F(MmgrTest, RequestsComeFromTheSmallestFittingPoolAndFallThrough) {
    // This gives two small elements of width 16, two mid elements of 64 and one large element of
    // 256.
    open(16, 2, 64, 2, 256, 1);
    // Both 8 and 16 fit the small width: a size equal to the width still fits.
    void *a = get(8), *b = get(16);
    EXPECT_EQ(poolOf(a), MMGR_SMALL_IDX);
    EXPECT_EQ(poolOf(b), MMGR_SMALL_IDX);
    void *c = get(8);  // small pool full: the mid pool
    EXPECT_EQ(poolOf(c), MMGR_MID_IDX);
    void *d = get(17);  // above the small width: never the small pool
    EXPECT_EQ(poolOf(d), MMGR_MID_IDX);
    void *e = get(1);  // small and mid full: the large pool
    EXPECT_EQ(poolOf(e), MMGR_LARGE_IDX);
    // All five elements are taken now, so a sixth request fails and leaves this error line.
    EXPECT_EQ(get(1), nullptr);
    EXPECT_EQ(lastMessage(), "could not get any memory in mmgr !! ");
    EXPECT_EQ(put(b), MMGR_OK);
    // Because 65 exceeds the mid width of 64, only the large pool is eligible, and e holds its one
    // element.
    EXPECT_EQ(get(65), nullptr);  // a free small element does not serve a mid-size request
    EXPECT_EQ(poolOf(get(3)), MMGR_SMALL_IDX);
    // Buffers are aligned for any type and hold their whole width.
    for (void *p : {a, c, d, e}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // Filling whole widths shows each buffer is as wide as its pool; the releases that follow also
    // show no neighbouring header was spoiled.
    std::memset(e, 0xab, 256);
    std::memset(d, 0xcd, 64);
    EXPECT_EQ(put(d), MMGR_OK);
    EXPECT_EQ(put(e), MMGR_OK);
}

TEST_F(MmgrTest, TheLargeWidthFitsAndOneByteMoreDoesNot) {
    open(16, 1, 64, 1, 256, 1);
    void *p = get(256);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(poolOf(p), MMGR_LARGE_IDX);
    // 257 exceeds every width, so the request is refused with the "too big" message even though
    // free elements remain.
    EXPECT_EQ(get(257), nullptr);
    EXPECT_EQ(lastMessage(), "size rest in a getbuf too big for mmgr !! ");
    UINT32 code = 0;
    // The error code comes through the first out-parameter; the text pointer may be null when it
    // is not wanted.
    mmgr_error(&code, nullptr);
    EXPECT_EQ(code, MMGR_ERROR);
}

TEST_F(MmgrTest, TheCursorMovesRoundRobin) {
    // Only the small pool has elements, so every get(1) comes from its four.
    open(16, 4, 64, 0, 256, 0);
    std::vector<int> order;
    std::vector<void *> bufs;
    for (int i = 0; i < 4; ++i) {
        bufs.push_back(get(1));
        order.push_back(whereIs(set_, bufs.back()).second);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));  // the search starts after the cursor
    // The cursor rests on the last element handed out, here 0 after wrapping from 3.
    EXPECT_EQ(statOf(&set_).index[MMGR_SMALL_IDX], 0u);
    put(bufs[1]);                                // element 2
    put(bufs[3]);                                // element 0
    EXPECT_EQ(whereIs(set_, get(1)).second, 2);  // from 0: 1 is taken, 2 is free
    // The cursor now rests on element 2, the one just handed out.
    EXPECT_EQ(statOf(&set_).index[MMGR_SMALL_IDX], 2u);
}

TEST_F(MmgrTest, StatusCountsFreeElementsAndHighMarksFollowReleases) {
    open(16, 10, 64, 3, 256, 2);
    std::vector<void *> held;
    for (int i = 0; i < 3; ++i) held.push_back(get(4));
    MMGR_STAT_t st = statOf(&set_);
    EXPECT_EQ(st.opened, 1);
    // Three of ten small elements are taken, leaving 7: bufCount counts free elements, not used
    // ones.
    EXPECT_EQ(st.bufCount[MMGR_SMALL_IDX], 7u);
    EXPECT_EQ(st.bufCount[MMGR_MID_IDX], 3u);
    EXPECT_EQ(st.length[MMGR_SMALL_IDX], 10u);
    EXPECT_EQ(st.width[MMGR_LARGE_IDX], 256u);
    EXPECT_EQ(st.highMark[MMGR_SMALL_IDX], 0u);  // raised by releases only
    // The snapshot carries no element pointers.
    EXPECT_EQ(st.data[0], nullptr);

    held.push_back(get(4));
    held.push_back(get(4));
    put(held.back());
    held.pop_back();
    // Five were held when one was released, so the mark becomes 5, the count just before that
    // release.
    EXPECT_EQ(statOf(&set_).highMark[MMGR_SMALL_IDX], 5u);
    ASSERT_EQ(mmgr_ctrl(&set_, MMGR_CONTROL_HIGH_MARK_RESET), MMGR_OK);
    EXPECT_EQ(statOf(&set_).highMark[MMGR_SMALL_IDX], 0u);
    held.push_back(get(4));
    // The get brings the count back to 5, but the mark stays 0 until a release raises it.
    EXPECT_EQ(statOf(&set_).highMark[MMGR_SMALL_IDX], 0u);
    put(held.back());
    EXPECT_EQ(statOf(&set_).highMark[MMGR_SMALL_IDX], 5u);

    // RESET marks every element free and zeroes cursors and high marks, while callers may still
    // hold pointers.
    ASSERT_EQ(mmgr_ctrl(&set_, MMGR_CONTROL_RESET), MMGR_OK);
    st = statOf(&set_);
    EXPECT_EQ(st.bufCount[MMGR_SMALL_IDX], 10u);
    EXPECT_EQ(st.index[MMGR_SMALL_IDX], 0u);
    EXPECT_EQ(st.highMark[MMGR_SMALL_IDX], 0u);
    EXPECT_EQ(put(held[0]), MMGR_ERROR);  // free as far as the pools are concerned

    ASSERT_EQ(mmgr_close(&set_), MMGR_OK);
    st = statOf(&set_);
    EXPECT_EQ(st.opened, 0);
    EXPECT_EQ(st.length[MMGR_SMALL_IDX], 0u);
    // A closed set reports zero lengths and zero free counts.
    EXPECT_EQ(st.bufCount[MMGR_SMALL_IDX], 0u);
}

TEST_F(MmgrTest, RefusedReleasesChangeNothing) {
    open(16, 4, 64, 2, 256, 2);
    void *held = get(8);
    void *released = get(8);
    ASSERT_EQ(put(released), MMGR_OK);
    // A second open set, so foreign is a real pool buffer that belongs to a different set.
    MMGR_HANDLE_t other;
    mmgr_init(&other);
    ASSERT_EQ(mmgr_open(&other, 16, 2, 64, 2, 256, 2), MMGR_OK);
    void *foreign = mmgr_getMem("mmgrtest", 3, &other, 8);
    int onStack = 0;
    void *fromMalloc = std::malloc(64);

    const std::string invalid = "error in mmgr_freebuf, invalid mem  pool ";
    struct Case {
        const char *what;
        void *ptr;
        std::string message;
    } cases[] = {
        {"released twice", released,
         "error in mmgr_freebuf, current flag not set ,  to MMGR_ELEMENT_RESERVED flag --> 0"},
        {"null", nullptr, "error mmgr_freeBuf got a NULL ptr to free "},
        {"another set's buffer", foreign, invalid},
        {"a stack address", &onStack, invalid},
        {"a malloc block", fromMalloc, invalid},
        {"inside a buffer", static_cast<char *>(held) + 4, invalid},
        {"an element's header", static_cast<char *>(held) - MMGR_HEADER_LEN, invalid},
    };
    // Each refusal must leave the free counts and high marks exactly as they were before it.
    const MMGR_STAT_t before = statOf(&set_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(put(c.ptr), MMGR_ERROR);
        EXPECT_EQ(lastMessage(), c.message);
        const MMGR_STAT_t after = statOf(&set_);
        EXPECT_EQ(std::memcmp(after.bufCount, before.bufCount, sizeof after.bufCount), 0);
        EXPECT_EQ(std::memcmp(after.highMark, before.highMark, sizeof after.highMark), 0);
    }

    // A caller that wrote past its buffer spoils the next element's header words: that element
    // is refused rather than trusted.
    void *next = get(8);
    // The element's header words start MMGR_DATA_IDX words before its data. The word at
    // MMGR_IDX_IDX holds the pool index, as the restore below shows.
    auto *header = static_cast<UINT32 *>(next) - MMGR_DATA_IDX;
    header[MMGR_IDX_IDX] = 7;
    EXPECT_EQ(put(next), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), invalid);
    // Restoring that one word makes the element acceptable again, so the refusal came from it
    // alone.
    header[MMGR_IDX_IDX] = MMGR_SMALL_IDX;
    EXPECT_EQ(put(next), MMGR_OK);
    EXPECT_EQ(put(held), MMGR_OK);

    std::free(fromMalloc);
    // foreign goes back through its own set before that set closes.
    mmgr_freeMem("mmgrtest", 4, &other, foreign);
    mmgr_close(&other);
}

TEST_F(MmgrTest, ASetThatIsNotOpen) {
    const std::string notOpen = "TRYED TO USE MMGR HANDLE BEFORE IT WAS OPEN ";
    EXPECT_EQ(get(1), nullptr);
    EXPECT_EQ(lastMessage(), notOpen);
    int x = 0;
    EXPECT_EQ(put(&x), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), notOpen);
    // Every use of a set that is not open gives the same message, except close, which has its own.
    EXPECT_EQ(mmgr_ctrl(&set_, MMGR_CONTROL_RESET), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), notOpen);
    EXPECT_EQ(mmgr_close(&set_), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), "mmgr_close() fail, not open");
    // Status still works on a set that is not open and reports empty pools.
    const MMGR_STAT_t st = statOf(&set_);
    EXPECT_EQ(st.opened, 0);
    EXPECT_EQ(st.bufCount[MMGR_SMALL_IDX], 0u);

    open(16, 1, 64, 1, 256, 1);
    // A second open is refused and leaves the open set as it was; TearDown closes it.
    EXPECT_EQ(mmgr_open(&set_, 16, 1, 64, 1, 256, 1), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), "MMGR_init() has already been called");
    EXPECT_EQ(mmgr_ctrl(&set_, static_cast<MMGR_CONTROL_t>(7)), MMGR_ERROR);
    // The rejected control value appears in the message as eight hex digits.
    EXPECT_EQ(lastMessage(), "invalid mmgr control received(00000007)");
    // This test program parsed no command line, so there is no process name for the file.
    EXPECT_EQ(mmgr_ctrl(&set_, MMGR_CONTROL_DEBUG_ENABLE), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), "clp_info function failed");
    // Disabling succeeds even though enabling failed.
    EXPECT_EQ(mmgr_ctrl(&set_, MMGR_CONTROL_DEBUG_DISABLE), MMGR_OK);
}

TEST_F(MmgrTest, AFailedOpenKeepsNothing) {
    // Follow mmgr's own blocks through the allocator's records.
    FILE *records = std::tmpfile();
    ASSERT_NE(records, nullptr);
    // Allocator record lines go to the temporary file until the previous stream is put back below.
    FILE *previous = memi_setRecordStream(records);
    // With memory debug on, each allocation and release writes one record line.
    mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
    // Each case makes one pool's allocation fail, through a huge length or a length and width
    // whose product is too large. The messages print the values signed, so 0xffffffff shows as -1
    // and 0xfffffff0 as -16.
    struct Case {
        UINT32 args[6];
        const char *message;
    } cases[] = {
        {{16, 0x40000000, 64, 1, 256, 1},
         "could not alloc mem for small pool in MMGR_init(), smallLength -> 1073741824 "
         "smallWidth -> 16"},
        {{16, 4, 64, 0xffffffff, 256, 1},
         "could not alloc mem for small pool in MMGR_init(), Midlength -> -1 Midwidth -> 64"},
        {{16, 4, 64, 4, 0xfffffff0, 2},
         "could not alloc mem for small pool in MMGR_init(), Largelength -> 2 Largewidth -> -16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const UINT32 *a = c.args;
        EXPECT_EQ(mmgr_open(&set_, a[0], a[1], a[2], a[3], a[4], a[5]), MMGR_ERROR);
        EXPECT_EQ(lastMessage(), c.message);
        // After each failure the set stays closed, so the next case opens from the same state.
        EXPECT_EQ(statOf(&set_).opened, 0);
    }
    // Debug is disabled and the stream restored before reading, so no further lines are added.
    mem_ctrl(MEM_CONTROL_DEBUG_DISABLE);
    memi_setRecordStream(previous);
    std::rewind(records);
    int held = 0;
    char line[512];
    while (std::fgets(line, sizeof line, records) != nullptr) {
        // Only mmgr's own blocks are counted: each "alloc:" line adds one and every other mmgr
        // line subtracts one. A total of zero means every block a failed open took was given back.
        if (std::strstr(line, ":mmgr:") == nullptr) continue;
        held += std::strncmp(line, "alloc:", 6) == 0 ? 1 : -1;
    }
    std::fclose(records);
    EXPECT_EQ(held, 0);
    open(16, 1, 64, 1, 256, 1);  // and the set opens afterwards
}

TEST_F(MmgrTest, ThePoolsOfTheGlobalSet) {
    ASSERT_EQ(mmgr_open(nullptr, 32, 2, 128, 2, 512, 2), MMGR_OK);
    void *p = mmgr_getMem("mmgrtest", 5, nullptr, 20);
    ASSERT_NE(p, nullptr);
    // 20 fits the small width of 32, so one of the two small elements is left free.
    EXPECT_EQ(statOf(nullptr).bufCount[MMGR_SMALL_IDX], 1u);
    EXPECT_EQ(put(p), MMGR_ERROR);  // not a buffer of set_
    // mmgr_releaseMem with a null handle returns the buffer to the global set.
    EXPECT_EQ(mmgr_releaseMem("mmgrtest", 6, nullptr, p), MMGR_OK);
    EXPECT_EQ(mmgr_close(nullptr), MMGR_OK);
}

// A reference model of one pool set: which elements are reserved, the cursors, counts and high
// marks, with the same search rules written plainly.
struct SetModel {
    // width is the width of each pool; reserved flags each element; cursor is the last element
    // handed out; count is the number of reserved elements; high is the high mark.
    std::array<UINT32, 3> width{};
    std::array<std::vector<bool>, 3> reserved;
    std::array<UINT32, 3> cursor{}, count{}, high{};

    // {pool, element} handed out, or {-1, -1}.
    std::pair<int, int> get(UINT32 size) {
        // Scanning from the large pool down, the last assignment wins, so first is the smallest
        // pool that fits. With widths {16, 64, 256}, size 20 gives 1, and size 300 leaves 3, which
        // means no pool fits.
        int first = 3;
        for (int p = 2; p >= 0; --p)
            if (size <= width[p]) first = p;
        for (int p = first; p < 3; ++p) {
            const auto n = static_cast<UINT32>(reserved[p].size());
            for (UINT32 k = 0; k < n; ++k) {
                // The cursor advances before each test, so the search starts one past the last
                // element handed out. n steps visit every element once, and an empty pool (n = 0)
                // is skipped without a modulo by zero.
                cursor[p] = (cursor[p] + 1) % n;
                if (!reserved[p][cursor[p]]) {
                    reserved[p][cursor[p]] = true;
                    ++count[p];
                    return {p, static_cast<int>(cursor[p])};
                }
            }
        }
        return {-1, -1};
    }
    // Releasing a free element is refused with no change. Otherwise the high mark takes the count
    // before the decrement, so only releases raise it.
    bool release(int p, int i) {
        if (!reserved[p][i]) return false;
        reserved[p][i] = false;
        high[p] = std::max(high[p], count[p]);
        --count[p];
        return true;
    }
};

TEST_F(MmgrTest, ARandomSequenceMatchesTheModel) {
    open(16, 5, 64, 3, 256, 2);
    SetModel model;
    model.width = {16, 64, 256};
    model.reserved = {std::vector<bool>(5), std::vector<bool>(3), std::vector<bool>(2)};
    // The fixed seed makes any failing step reproducible.
    std::mt19937 rng(7);
    std::vector<void *> held;
    std::vector<void *> given;  // every buffer ever handed out
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        // About 50% of steps are gets, 40% release a held buffer, and the rest release any buffer
        // ever given. When nothing is held, the 40% share also falls to the last branch.
        const unsigned r = rng() % 100;
        if (r < 50) {
            // Sizes run 0 to 269, so some fit no pool and must fail exactly where the model fails.
            const UINT32 size = rng() % 270;
            void *p = get(size);
            const auto expected = model.get(size);
            ASSERT_EQ(whereIs(set_, p), expected);
            if (p != nullptr) held.push_back(p), given.push_back(p);
        } else if (r < 90 && !held.empty()) {
            const size_t k = rng() % held.size();
            // whereIs works by position, not by state, so it finds the element before and after
            // the release alike.
            const auto [pool, element] = whereIs(set_, held[k]);
            ASSERT_EQ(put(held[k]), MMGR_OK);
            ASSERT_TRUE(model.release(pool, element));
            held.erase(held.begin() + static_cast<long>(k));
        } else if (!given.empty()) {
            // Any buffer ever given: refused unless it is held now.
            void *p = given[rng() % given.size()];
            const auto [pool, element] = whereIs(set_, p);
            // The model tells whether the buffer is held now; a buffer already released must be
            // refused.
            const bool isHeld = model.reserved[pool][element];
            ASSERT_EQ(put(p), isHeld ? MMGR_OK : MMGR_ERROR);
            if (isHeld) {
                model.release(pool, element);
                held.erase(std::find(held.begin(), held.end(), p));
            }
        }
        // After every step, each pool's cursor, free count and high mark must equal the model's.
        const MMGR_STAT_t st = statOf(&set_);
        for (int p = 0; p < 3; ++p) {
            ASSERT_EQ(st.index[p], model.cursor[p]) << "pool " << p;
            ASSERT_EQ(st.bufCount[p], model.reserved[p].size() - model.count[p]) << "pool " << p;
            ASSERT_EQ(st.highMark[p], model.high[p]) << "pool " << p;
        }
    }
}

// Several threads on one set: no buffer is ever held by two of them, every count adds up, and
// the set is whole again once all have given their buffers back.
TEST_F(MmgrTest, ThreadsShareOneSet) {
    // Eight small elements, eight mid and four large, shared by four threads.
    open(16, 8, 64, 8, 256, 4);
    constexpr int kThreads = 4;
    constexpr int kSteps = 20000;
    std::atomic<bool> stop{false};
    std::atomic<int> overlaps{0};
    // Each thread writes only its own row, so these counters need no atomics.
    std::array<std::array<long, 2>, kThreads> counts{};  // handed out, released
    auto worker = [&](int id) {
        std::mt19937 rng(static_cast<unsigned>(id) + 1);
        std::vector<std::pair<unsigned char *, UINT32>> mine;
        // Each thread fills its buffers with its own byte; any other byte found before release
        // means another thread wrote into a buffer this thread held.
        const auto stamp = static_cast<unsigned char>(0x10 + id);
        for (int step = 0; step < kSteps; ++step) {
            if (mine.size() < 6 && rng() % 2 == 0) {
                // Sizes 1 to 256 each fit at least the large pool, so a null result means only
                // that the eligible pools were full.
                const UINT32 size = 1 + rng() % 256;
                auto *p = static_cast<unsigned char *>(get(size));
                if (p == nullptr) continue;
                std::memset(p, stamp, size);
                mine.emplace_back(p, size);
                ++counts[id][0];
            } else if (!mine.empty()) {
                const size_t k = rng() % mine.size();
                auto [p, size] = mine[k];
                for (UINT32 i = 0; i < size; ++i)
                    if (p[i] != stamp) {
                        ++overlaps;
                        break;
                    }
                // Only accepted releases are counted, so out == back below shows every handed-out
                // buffer came back.
                if (put(p) == MMGR_OK) ++counts[id][1];
                mine.erase(mine.begin() + static_cast<long>(k));
            }
        }
        // Buffers still held at the end are released, so the set ends whole.
        for (auto [p, size] : mine)
            if (put(p) == MMGR_OK) ++counts[id][1];
    };
    std::thread watcher([&] {
        while (!stop) {
            const MMGR_STAT_t st = statOf(&set_);
            // This check runs while the workers change the set; a failed ASSERT ends the watcher's
            // loop.
            for (int p = 0; p < 3; ++p) ASSERT_LE(st.highMark[p], st.length[p]);
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (auto &t : threads) t.join();
    // stop is set only after all workers have joined, so the watcher checks the whole run.
    stop = true;
    watcher.join();

    EXPECT_EQ(overlaps.load(), 0);
    long out = 0, back = 0;
    for (const auto &c : counts) out += c[0], back += c[1];
    // More than 1000 grants per thread on average shows the threads actually competed for
    // elements.
    EXPECT_GT(out, kThreads * 1000L);
    EXPECT_EQ(out, back);
    const MMGR_STAT_t st = statOf(&set_);
    // Every element of every pool is free again.
    EXPECT_EQ(st.bufCount[MMGR_SMALL_IDX], 8u);
    EXPECT_EQ(st.bufCount[MMGR_MID_IDX], 8u);
    EXPECT_EQ(st.bufCount[MMGR_LARGE_IDX], 4u);
    EXPECT_EQ(st.highMark[MMGR_LARGE_IDX], 4u);  // 4 threads holding up to 6 each fill it
}

// The debug file, named from "logx.cfg" and written with the record lines of the memory trace.
class MmgrDebugTest : public memtest::MemTraceTest {};

TEST_F(MmgrDebugTest, RecordLinesNameTheBufferAndItsCaller) {
    // The configuration from the fixture's directory must load before mmgr_debug can name its
    // file.
    ASSERT_EQ(cfg_init(config(dir_.string()).c_str()), CFG_OK);
    ASSERT_EQ(mmgr_debug("station"), MMGR_OK);
    MMGR_HANDLE_t set;
    mmgr_init(&set);
    ASSERT_EQ(mmgr_open(&set, 16, 2, 64, 2, 256, 2), MMGR_OK);
    void *p = mmgr_getMem("relay", 41, &set, 12);
    ASSERT_EQ(mmgr_freeMem("relay", 42, &set, p), MMGR_OK);
    EXPECT_EQ(mmgr_freeMem("relay", 43, &set, p), MMGR_ERROR);  // refused: no line
    ASSERT_EQ(mmgr_ctrl(&set, MMGR_CONTROL_DEBUG_DISABLE), MMGR_OK);
    EXPECT_NE(mmgr_getMem("relay", 44, &set, 12), nullptr);  // no file: no line
    mmgr_close(&set);

    const std::string text = readAll(dir_ / "station.mmgr");
    // The address is written in decimal, as std::to_string prints a uintptr_t.
    const std::string addr = std::to_string(reinterpret_cast<uintptr_t>(p));
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    // The first line is "alloc:<address>:<size>", followed by the caller and its line.
    EXPECT_EQ(text.substr(0, text.find(":relay:41:")), "alloc:" + addr + ":12") << text;
    const std::string second = text.substr(nl + 1);
    // The second line is "free:<address>" and then the caller of the release.
    EXPECT_EQ(second.substr(0, second.find(":relay:42:")), "free:" + addr) << text;
    // Exactly two lines, because the refused release and the get after disabling write nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(second.ends_with(":Unknown\n")) << text;
}

TEST_F(MmgrDebugTest, ALinkInPlaceOfTheFileIsRefused) {
    ASSERT_EQ(cfg_init(config(dir_.string()).c_str()), CFG_OK);
    std::ofstream(dir_ / "precious") << "keep";
    // A symbolic link stands where the debug file would be created.
    fs::create_symlink(dir_ / "precious", dir_ / "station.mmgr");
    EXPECT_EQ(mmgr_debug("station"), MMGR_ERROR);
    EXPECT_EQ(lastMessage(), "fopen failed for \"" + (dir_ / "station.mmgr").string() + "\"");
    // The link's target keeps its content, so the refused open did not truncate it.
    EXPECT_EQ(readAll(dir_ / "precious"), "keep");
}

}  // namespace
