// Concurrent use of the configuration database: lookups in several threads while two others
// rewrite values, in the main file and in a read-write include. Every lookup must see a whole
// file (old or new), values must never go back, and no rewrite may be lost.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cfg_fixture.h"

namespace {

using cfgtest::errorLine;
using cfgtest::readFile;

// Each writer stores every value from 1 up to kRewrites, so after the joins both files must hold
// 200.
constexpr int kRewrites = 200;
constexpr int kReaders = 4;
constexpr int kReads = 400;

class CfgThreads : public cfgtest::TempDir {};

TEST_F(CfgThreads, LookupsDuringRewrites) {
    // The 8000-character tail goes into both files and must survive every rewrite byte for byte;
    // the check on inc.cfg at the end compares it exactly.
    const std::string filler(8000, '#');
    file("inc.cfg", "[COUNTER]\nn=%d : 0;\n\n" + filler);
    // The main file reads inc.cfg as a read-write include relative to "./". Section K holds the
    // three-element trip, the constant c=42 and name.
    const std::string main = open(
        "[INCLUDE/PARAMS]\nbase=\"./\"\n\n[INCLUDES/RW]\nfn1=\"inc.cfg\"\n\n"
        "[K]\ntrip=(3)%d : 0 0 0;\nc=%d : 42;\nname=\"station\"\n\n" +
        filler);

    // Counts failed calls and broken expectations from all six threads; it is atomic because they
    // increment it at the same time.
    std::atomic<int> failures{0};
    // The three elements of each rewrite are equal, so a lookup that returns unequal elements has
    // seen part of one rewrite and part of another.
    auto writeTriples = [&] {
        for (SINT32 k = 1; k <= kRewrites; ++k) {
            const SINT32 v[3] = {k, k, k};
            if (cfg_setVal("K", "trip", v, 3) != CFG_OK) ++failures;
        }
    };
    auto writeCounter = [&] {
        for (SINT32 k = 1; k <= kRewrites; ++k)
            if (cfg_setVal("COUNTER", "n", &k, 1) != CFG_OK) ++failures;
    };
    // Both writers only ever raise values, so a lookup that returns less than the previous one of
    // the same thread means a value went back.
    auto read = [&] {
        SINT32 lastTrip = 0, lastCount = 0;
        for (int i = 0; i < kReads; ++i) {
            // With the -1 prefill, a buffer left unfilled fails the v[0] < lastTrip check, since
            // lastTrip starts at 0.
            SINT32 v[3] = {-1, -1, -1};
            SINT32 *block = v;
            UINT32 n = 0;
            if (cfg_getVal("K", "trip", &block, &n) != CFG_OK || n != 3 || v[0] != v[1] ||
                v[1] != v[2] || v[0] < lastTrip)
                ++failures;
            lastTrip = v[0];

            SINT32 *counter = nullptr;  // a module block this time
            // The || short-circuits, so *counter is read only after a successful lookup.
            if (cfg_getVal("COUNTER", "n", &counter, &n) != CFG_OK || *counter < lastCount) {
                ++failures;
            } else {
                lastCount = *counter;
            }
            cfg_free(&counter);

            SINT32 c = 0;
            SINT32 *cb = &c;
            // No count pointer is passed. c is never rewritten, so it must read 42 throughout.
            if (cfg_getVal("K", "c", &cb, nullptr) != CFG_OK || c != 42) ++failures;
            CFG_STAT_t stat;
            if (cfg_stat(&stat) != CFG_OK || stat.format[0] != '%') ++failures;
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(writeTriples);
    threads.emplace_back(writeCounter);
    for (int r = 0; r < kReaders; ++r) threads.emplace_back(read);
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(failures.load(), 0) << errorLine();
    // The rewrite writes the values without spaces, so the expected line is "trip=(3)%d
    // :200,200,200;\n", not the original "%d : 0 0 0;" layout.
    const std::string last = std::to_string(kRewrites);
    EXPECT_NE(readFile(main).find("trip=(3)%d :" + last + "," + last + "," + last + ";\n"),
              std::string::npos);
    EXPECT_EQ(readFile(path("inc.cfg")), "[COUNTER]\nn=%d :" + last + ";\n\n" + filler);
    CFG_STAT_t stat;
    cfg_stat(&stat);
    // Only the COUNTER lookup asks for a module block, so allocCount must be 4 readers × 400 reads
    // = 1600.
    EXPECT_EQ(stat.allocCount, static_cast<UINT32>(kReaders * kReads));
    // The directory must hold just the two files, with no file left behind by the rewrites.
    std::vector<std::string> names;
    for (const auto &e : cfgtest::fs::directory_iterator(dir_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inc.cfg", "main.cfg"}));
}

}  // namespace
