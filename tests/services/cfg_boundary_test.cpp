// The C boundary of the services: an exception inside an operation becomes the operation's
// failure (code and error line), never an exception through a C function, and memory
// exhaustion is never reported as success. This program replaces the global operator new so
// that a test can make every C++ allocation fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "cboundary.hpp"
#include "cfg_fixture.h"

namespace {

std::atomic<bool> g_failNew{false};
std::atomic<long> g_countdown{-1};  // allocations left before one fails; -1: none fails
std::atomic<bool> g_failed{false};  // whether the countdown made one fail

void *allocate(std::size_t n) {
    if (g_failNew.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (g_countdown.load(std::memory_order_relaxed) >= 0 && g_countdown.fetch_sub(1) == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

// Every C++ allocation fails while one of these lives.
struct NoMemory {
    NoMemory() { g_failNew = true; }
    ~NoMemory() { g_failNew = false; }
};

}  // namespace

void *operator new(std::size_t n) {
    return allocate(n);
}
void *operator new[](std::size_t n) {
    return allocate(n);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constinit ModuleError g_testError{"boundary"};

TEST(CBoundary, AnExceptionBecomesTheFailureCodeAndItsErrorLine) {
    struct Case {
        const char *name;
        void (*thrower)();
        std::string text;
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
        {"runtime_error", [] { throw std::runtime_error("lock lost"); }, "lock lost"},
        {"not an exception", [] { throw 42; }, "unknown exception"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_testError.reset();
        const UINT32 rc = cBoundary(g_testError, 0xbad00007u, [&]() -> UINT32 {
            c.thrower();
            return 1;
        });
        EXPECT_EQ(rc, 0xbad00007u);
        EXPECT_EQ(g_testError.code(), 0xbad00007u);
        const std::string line = g_testError.text();
        EXPECT_TRUE(line.starts_with("boundary:")) << line;
        EXPECT_TRUE(line.ends_with(": [" + c.text + "]")) << line;
    }
}

TEST(CBoundary, ABodyThatReturnsKeepsItsResultAndTheErrorLine) {
    g_testError.reset();
    EXPECT_EQ(cBoundary(g_testError, 0xbad00007u, [] { return 1u; }), 1u);
    EXPECT_STREQ(g_testError.text(), "");
    int value = 5;
    int *got =
        cBoundary([&] { return &value; }, [](const CHAR *) noexcept -> int * { return nullptr; });
    EXPECT_EQ(got, &value);
    std::string why;
    got = cBoundary([]() -> int * { throw std::bad_alloc(); },
                    [&](const CHAR *w) noexcept -> int * {
                        why = w;  // short text: no allocation beyond the small buffer
                        return nullptr;
                    });
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(why, "out of memory");
}

class CfgNoMemory : public cfgtest::TempDir {};

TEST_F(CfgNoMemory, OpeningTheDatabaseFailsWithTheErrorLine) {
    const std::string main =
        file("a-long-main-file-name-beyond-small-strings.cfg", "[NET]\nport=%d : 1;\n\n");
    UINT32 rc = 0;
    {
        NoMemory none;
        rc = cfg_init(main.c_str());
    }
    EXPECT_EQ(rc, CFG_ERROR);
    EXPECT_EQ(cfgtest::errorCode(), CFG_ERROR);
    EXPECT_EQ(cfgtest::errorLine(), "cfg:L: [out of memory]");
    CFG_STAT_t stat{};
    ASSERT_EQ(cfg_stat(&stat), CFG_OK);
    EXPECT_EQ(stat.init, 0);
}

// Whichever C++ allocation of the start-up fails, cfg_init reports the failure; when it
// succeeds, the read-only and the read-write include are both there.
TEST_F(CfgNoMemory, EveryFailedAllocationOfTheStartUpIsAFailure) {
    const std::string ro = file("a-read-only-include-with-a-long-name.cfg", "[RO]\nv=%d : 7;\n\n");
    file("a-read-write-include-with-a-long-name.cfg", "[RW]\nv=%d : 8;\n\n");
    const std::string main =
        file("a-long-main-file-name-beyond-small-strings.cfg",
             "[INCLUDE/PARAMS]\nbase=\"./\"\n\n[INCLUDES/RD]\nfn1=\"" + ro +
                 "\"\n\n[INCLUDES/RW]\nfn1=\"a-read-write-include-with-a-long-name.cfg\"\n\n");
    for (long failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        g_failed = false;
        g_countdown = failAt;
        const UINT32 rc = cfg_init(main.c_str());
        g_countdown = -1;
        if (g_failed) {
            EXPECT_EQ(rc, CFG_ERROR);
            EXPECT_EQ(cfgtest::errorLine(), "cfg:L: [out of memory]");
            continue;
        }
        ASSERT_EQ(rc, CFG_OK) << cfgtest::errorLine();
        for (const auto &[key, want] : {std::pair{"RO", 7}, std::pair{"RW", 8}}) {
            SINT32 v = 0;
            SINT32 *block = &v;
            EXPECT_EQ(cfg_getVal(key, "v", &block, nullptr), CFG_OK) << key;
            EXPECT_EQ(v, want) << key;
        }
        EXPECT_GT(failAt, 0);  // the start-up allocates
        break;
    }
}

TEST_F(CfgNoMemory, ARewriteFailsAndLeavesTheFileAsItWas) {
    const std::string text = "[NET]\nport=%d : 1;\n\n";
    const std::string main = open(text, "a-long-main-file-name-beyond-small-strings.cfg");
    const SINT32 port = 2;
    UINT32 rc = 0;
    {
        NoMemory none;
        rc = cfg_setVal("NET", "port", &port, 1);
    }
    EXPECT_EQ(rc, CFG_ERROR);
    EXPECT_EQ(cfgtest::errorLine(), "cfg:L: [out of memory]");
    EXPECT_EQ(cfgtest::readFile(main), text);
    // With memory back, the same rewrite goes through.
    EXPECT_EQ(cfg_setVal("NET", "port", &port, 1), CFG_OK) << cfgtest::errorLine();
    EXPECT_EQ(cfgtest::readFile(main), "[NET]\nport=%d :2;\n\n");
}

}  // namespace
