// Reading a memory record file (the ".mem" file of the memory analyser or the ".mmgr" file of the
// pooled manager's debug mode): which blocks are still held at its end, grouped by the site that
// allocated them, and which releases match no allocation. Used by memreport and its fuzz target.
#ifndef MEMREPORT_SCAN_H
#define MEMREPORT_SCAN_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Bounds of what one record file can make the scanner hold.
constexpr size_t kMemScanMaxLine = 4096;       // bytes per line, newline excluded
constexpr size_t kMemScanMaxHeld = 4u << 20;   // blocks held at one time
constexpr size_t kMemScanMaxSites = 1u << 16;  // distinct call sites

struct MemTime {
    int64_t sec = 0;
    int64_t usec = 0;
    bool operator<(const MemTime &o) const { return sec != o.sec ? sec < o.sec : usec < o.usec; }
};

// Blocks still held that one site allocated.
struct MemHeldSite {
    std::string file;
    int64_t line = 0;
    uint64_t count = 0;
    uint64_t bytes = 0;
    MemTime oldest;            // the earliest allocation among them
    std::string oldestThread;  // the thread that made it
};

// Releases from one site that match no allocation.
struct MemUnmatchedSite {
    std::string file;
    int64_t line = 0;
    uint64_t count = 0;
};

struct MemReport {
    uint64_t lines = 0;
    uint64_t allocations = 0;
    uint64_t releases = 0;
    uint64_t failedAllocations = 0;  // recorded with address 0
    uint64_t heldBlocks = 0;
    uint64_t heldBytes = 0;
    uint64_t unmatchedReleases = 0;
    bool truncatedLastLine = false;  // the file ends inside a line (the process did not exit)
    std::vector<MemHeldSite> held;   // most bytes first
    std::vector<MemUnmatchedSite> unmatched;  // most releases first
};

class MemScanner {
  public:
    // One line without its newline. False with a reason for a line that is not a record line,
    // or when a bound is reached; the scanner is then unchanged.
    bool feed(std::string_view line, std::string &why);
    // The report of the lines fed so far.
    MemReport report() const;

  private:
    struct Block {
        uint32_t site = 0;
        uint64_t size = 0;
        MemTime time;
        uint32_t thread = 0;
    };
    uint32_t siteOf(std::string_view file, int64_t line, bool &ok);
    uint32_t threadOf(std::string_view name);

    std::vector<std::pair<std::string, int64_t>> sites_;
    std::unordered_map<std::string, uint32_t> siteIndex_;
    std::vector<std::string> threads_;
    std::unordered_map<std::string, uint32_t> threadIndex_;
    std::unordered_map<uint64_t, Block> held_;
    std::unordered_map<uint32_t, uint64_t> unmatched_;  // site -> releases
    MemReport counts_;
};

// A record file read in pieces of any size: splits it into lines (each bounded) and feeds them.
class MemFileScan {
  public:
    // False with "line N: reason" at the first bad line.
    bool push(std::string_view chunk, std::string &why);
    // The report; an unfinished last line is left out and noted.
    MemReport finish() const;

  private:
    MemScanner scanner_;
    std::string partial_;
    uint64_t lineNo_ = 0;
};

#endif  // MEMREPORT_SCAN_H
