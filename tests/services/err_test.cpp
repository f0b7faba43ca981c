// Tests of the error store: the error line's form and bounds, and the shared last-error record
// that every services module hands out through its error operation.
#include "err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "err.hpp"

namespace {

// Each result returns 0 and reads "file:line: [message]". The line number is printed unsigned, so
// 4294967295 appears as is. An empty file or message keeps all the separators.
TEST(ErrStore, WritesFileLineAndBracketedMessage) {
    struct Case {
        const char *file;
        UINT32 line;
        const char *message;
        const char *expected;
    };
    const Case cases[] = {
        {"cfg", 42, "cannot open 'olmo.cfg'", "cfg:42: [cannot open 'olmo.cfg']"},
        {"ver", 0, "", "ver:0: []"},
        {"ipc", 4294967295u, "x", "ipc:4294967295: [x]"},
        {"", 7, "no file", ":7: [no file]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        CHAR buf[ERR_STR_LEN];
        // The 'Z' fill makes a missing terminator show up as trailing 'Z's in the compared string.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(err_store(c.line, c.file, buf, "%s", c.message), 0u);
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST(ErrStore, FormatsArgumentsAndReplacesEarlierText) {
    CHAR buf[ERR_STR_LEN];
    err_store(1, "log", buf, "a much longer first message %d %s", 12345, "tail");
    // The second line fully replaces the longer first one; nothing of the first is left after the
    // new NUL.
    err_store(9, "log", buf, "code %u, %s, %.1f", 7u, "short", 2.5);
    EXPECT_STREQ(buf, "log:9: [code 7, short, 2.5]");
}

// A 3000-character message is cut so the line fills ERR_STR_LEN - 1 characters and still ends with
// the closing bracket; the 16 spare bytes show that nothing is written past ERR_STR_LEN.
TEST(ErrStore, LongMessageIsCutAndStillClosed) {
    std::string longMsg(3000, 'm');
    CHAR buf[ERR_STR_LEN + 16];
    std::memset(buf, 'Z', sizeof buf);
    err_store(123, "clp", buf, "%s", longMsg.c_str());
    std::string line(buf);
    ASSERT_EQ(line.size(), static_cast<size_t>(ERR_STR_LEN - 1));
    EXPECT_EQ(line.substr(0, 9), "clp:123: ");
    EXPECT_EQ(line.back(), ']');
    // Nothing written past the buffer.
    for (size_t i = ERR_STR_LEN; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z');
}

TEST(ErrStore, MessageMayQuoteTheBufferItWritesTo) {
    CHAR buf[ERR_STR_LEN];
    err_store(1, "sp", buf, "inner");
    // The arguments are formatted before buf is overwritten, so the earlier line ends up nested
    // inside the new one.
    err_store(2, "sp", buf, "outer: %s", buf);
    EXPECT_STREQ(buf, "sp:2: [outer: sp:1: [inner]]");
}

TEST(ErrModule, InitStatusAndErrorOperation) {
    ERR_STAT_t stat{};
    EXPECT_EQ(err_init(), 0u);
    EXPECT_EQ(err_stat(&stat), 0u);
    EXPECT_EQ(stat.init, 1);

    CHAR *text = nullptr;
    UINT32 code = 99;
    // With no failure stored, the module hands out code 0 and the text "NULL".
    EXPECT_EQ(err_error(&code, &text), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_STREQ(text, "NULL");
    CHAR *again = nullptr;
    EXPECT_EQ(err_error(nullptr, &again), 0u);  // null code pointer: the text still comes
    EXPECT_EQ(again, text);
}

TEST(ModuleErrorRecord, StartsWithItsInitialTextAndCodeZero) {
    // A record made from a module name alone starts with empty text; a second argument gives its
    // initial text. The code starts at 0 either way, overwriting the 5 passed in.
    static ModuleError quiet{"log"};
    static ModuleError named{"clp", "CLP_NULL"};
    CHAR *text = nullptr;
    UINT32 code = 5;
    quiet.handOut(&code, &text);
    EXPECT_EQ(code, 0u);
    EXPECT_STREQ(text, "");
    named.handOut(nullptr, &text);
    EXPECT_STREQ(text, "CLP_NULL");
}

TEST(ModuleErrorRecord, FailStoresLineAndCodeNoteKeepsTheCode) {
    static ModuleError err{"cfg"};
    // fail returns the code it was given, so a caller can return its result directly.
    EXPECT_EQ(err.fail(77, 0xbad00002, "key '%s' not found", "LOG"), 0xbad00002u);
    EXPECT_STREQ(err.text(), "cfg:77: [key 'LOG' not found]");
    EXPECT_EQ(err.code(), 0xbad00002u);

    err.note(80, "clock_gettime failed %s", "Invalid argument");
    EXPECT_STREQ(err.text(), "cfg:80: [clock_gettime failed Invalid argument]");
    EXPECT_EQ(err.code(), 0xbad00002u);

    CHAR *text = nullptr;
    UINT32 code = 0;
    err.handOut(&code, &text);
    EXPECT_EQ(text, err.text());  // the module's own buffer, not a copy
    EXPECT_EQ(code, 0xbad00002u);

    // reset clears both the text and the code.
    err.reset();
    EXPECT_STREQ(err.text(), "");
    EXPECT_EQ(err.code(), 0u);
}

TEST(ModuleErrorRecord, ErrnoTextIsTheSystemText) {
    CHAR buf[kErrnoTextLen];
    // errnoText fills the caller's buffer of kErrnoTextLen bytes and returns the system's text for
    // the number.
    EXPECT_STREQ(errnoText(ENOENT, buf), std::strerror(ENOENT));
}

// Failures in several threads at once: each stored line is one whole line of one thread.
TEST(ModuleErrorRecord, ConcurrentFailuresLeaveOneWholeLine) {
    static ModuleError err{"itc"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::string msg(200, static_cast<char>('a' + t));
            // Each thread passes its index as the line number and 200 copies of its own letter, so
            // a line mixed from two calls would not match.
            for (int i = 0; i < 2000; ++i) err.fail(static_cast<UINT32>(t), 1, "%s", msg.c_str());
        });
    }
    for (auto &th : threads) th.join();
    std::string line = err.text();
    // "itc:0: [" is 8 characters, and the index has a single digit because t < 4: 8 + 200 + 1 =
    // 209.
    ASSERT_EQ(line.size(), std::string("itc:0: [").size() + 200 + 1);
    // Character 8 is the message's first letter; c - 'a' recovers the thread index that must
    // appear as the line number.
    char c = line[8];
    EXPECT_EQ(line, "itc:" + std::to_string(c - 'a') + ": [" + std::string(200, c) + "]");
}

}  // namespace
