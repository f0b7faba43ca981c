// The record file scanner of memreport: parses "alloc" and "free" lines and keeps the blocks held
// at each point, within fixed bounds.
#include "memreport_scan.h"

#include <algorithm>
#include <charconv>

namespace {

// Splits off the text up to the next ':'; false when there is none.
bool nextField(std::string_view &rest, std::string_view &field) {
    // The field excludes the colon, and rest then starts just after it. For example,
    // "alloc:16:..." gives "alloc", with rest set to "16:...". Two colons in a row give an empty
    // field.
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    field = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    return true;
}

// Rejects empty text, text over 24 characters and a leading '+'. The whole text must be consumed,
// so "12x" fails, and an out-of-range value fails through ec. A '-' sign is accepted only when T
// is signed.
template <typename T>
bool number(std::string_view text, T &out) {
    if (text.empty() || text.size() > 24) return false;
    if (text[0] == '+') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A NUL byte separates the file text from the line number in one map key, for example "x.c", NUL,
// "12".
std::string siteKey(std::string_view file, int64_t line) {
    std::string key(file);
    key += '\0';
    key += std::to_string(line);
    return key;
}

// The fields both kinds end with: file, line, seconds, microseconds, thread (the rest).
struct Tail {
    std::string_view file;
    int64_t line = 0;
    MemTime time;
    std::string_view thread;
};

bool parseTail(std::string_view rest, Tail &t, std::string &why) {
    std::string_view f, l, s, u;
    if (!nextField(rest, f) || !nextField(rest, l) || !nextField(rest, s) || !nextField(rest, u)) {
        why = "too few fields";
        return false;
    }
    if (!number(l, t.line) || !number(s, t.time.sec) || !number(u, t.time.usec)) {
        why = "line, seconds or microseconds is not a number";
        return false;
    }
    t.file = f;
    t.thread = rest;
    return true;
}

}  // namespace

// Returns the index of a site already seen. Otherwise it appends the site while fewer than
// kMemScanMaxSites exist. Indexes stay valid because sites_ is only ever appended to.
uint32_t MemScanner::siteOf(std::string_view file, int64_t line, bool &ok) {
    const std::string key = siteKey(file, line);
    const auto it = siteIndex_.find(key);
    if (it != siteIndex_.end()) return it->second;
    // At the limit, ok becomes false and the returned 0 must not be used.
    if (sites_.size() >= kMemScanMaxSites) {
        ok = false;
        return 0;
    }
    sites_.emplace_back(std::string(file), line);
    siteIndex_.emplace(key, static_cast<uint32_t>(sites_.size() - 1));
    return static_cast<uint32_t>(sites_.size() - 1);
}

// At the limit no error is raised: later thread names map to index 0, so they are reported under
// the first name recorded.
uint32_t MemScanner::threadOf(std::string_view name) {
    const std::string key(name);
    const auto it = threadIndex_.find(key);
    if (it != threadIndex_.end()) return it->second;
    if (threads_.size() >= kMemScanMaxSites) return 0;  // further names are shown as the first
    threads_.push_back(key);
    threadIndex_.emplace(key, static_cast<uint32_t>(threads_.size() - 1));
    return static_cast<uint32_t>(threads_.size() - 1);
}

// Accepts "kind:address:" followed by the tail, where an alloc line has a size field between the
// address and the tail. Any rejected line stops the scan.
bool MemScanner::feed(std::string_view line, std::string &why) {
    if (line.size() > kMemScanMaxLine) {
        why = "longer than " + std::to_string(kMemScanMaxLine) + " bytes";
        return false;
    }
    std::string_view rest = line, kind, addrText;
    if (!nextField(rest, kind) || !nextField(rest, addrText)) {
        why = "not a record line";
        return false;
    }
    if (kind == "alloc") {
        // An allocation address is parsed as signed because 32-bit hosts print it signed. A
        // release address is parsed as unsigned.
        int64_t addr = 0;
        uint64_t size = 0;
        std::string_view sizeText;
        Tail t;
        if (!number(addrText, addr) || !nextField(rest, sizeText) || !number(sizeText, size)) {
            why = "allocation without a numeric address and size";
            return false;
        }
        if (!parseTail(rest, t, why)) return false;
        bool ok = true;
        const uint32_t site = siteOf(t.file, t.line, ok);
        if (!ok) {
            why = "more than " + std::to_string(kMemScanMaxSites) + " call sites";
            return false;
        }
        // Address 0 counts as a failed allocation and is not held.
        if (addr == 0) {
            ++counts_.failedAllocations;
        } else {
            const auto key = static_cast<uint64_t>(addr);
            // The limit applies only to a new address, so reusing an address already held still
            // works when the table is full.
            if (held_.size() >= kMemScanMaxHeld && held_.find(key) == held_.end()) {
                why = "more than " + std::to_string(kMemScanMaxHeld) + " blocks held at once";
                return false;
            }
            // An address already held was released while records were off: the new block
            // takes its place.
            held_[key] = Block{site, size, t.time, threadOf(t.thread)};
        }
        ++counts_.allocations;
    } else if (kind == "free") {
        uint64_t addr = 0;
        Tail t;
        if (!number(addrText, addr)) {
            why = "release without a numeric address";
            return false;
        }
        if (!parseTail(rest, t, why)) return false;
        // When the address is not held and lies in the 32-bit range with the top bit set, it is
        // retried as the sign-extended value an alloc line stored. For example, free 2147487744
        // finds alloc -2147479552.
        auto it = held_.find(addr);
        // A file from a host with 32-bit addresses prints an allocation's address signed.
        if (it == held_.end() && addr >= 0x80000000u && addr <= 0xffffffffu)
            it =
                held_.find(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(addr))));
        if (it != held_.end()) {
            held_.erase(it);
        } else {
            // An unmatched release is counted against the free line's own site, because no
            // allocating site is known.
            bool ok = true;
            const uint32_t site = siteOf(t.file, t.line, ok);
            if (!ok) {
                why = "more than " + std::to_string(kMemScanMaxSites) + " call sites";
                return false;
            }
            ++unmatched_[site];
            ++counts_.unmatchedReleases;
        }
        // The releases count includes both matched and unmatched releases.
        ++counts_.releases;
    } else {
        why = "not a record line";
        return false;
    }
    // Only accepted lines are counted, because every failure returns earlier.
    ++counts_.lines;
    return true;
}

// Groups the held blocks by their allocating site, summing counts and bytes and keeping the
// earliest time and its thread. Sites are sorted by most bytes first, with ties broken by file and
// then line. Unmatched sites are sorted by most releases first.
MemReport MemScanner::report() const {
    MemReport r = counts_;
    std::unordered_map<uint32_t, MemHeldSite> bySite;
    for (const auto &[addr, b] : held_) {
        MemHeldSite &s = bySite[b.site];
        // The first block of a site always sets oldest, because count is still 0 at that point.
        if (s.count == 0 || b.time < s.oldest) {
            s.oldest = b.time;
            s.oldestThread = threads_[b.thread];
        }
        ++s.count;
        s.bytes += b.size;
        r.heldBytes += b.size;
    }
    r.heldBlocks = held_.size();
    for (auto &[site, s] : bySite) {
        s.file = sites_[site].first;
        s.line = sites_[site].second;
        r.held.push_back(std::move(s));
    }
    std::sort(r.held.begin(), r.held.end(), [](const MemHeldSite &a, const MemHeldSite &b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        if (a.file != b.file) return a.file < b.file;
        return a.line < b.line;
    });
    for (const auto &[site, count] : unmatched_)
        r.unmatched.push_back({sites_[site].first, sites_[site].second, count});
    std::sort(r.unmatched.begin(), r.unmatched.end(),
              [](const MemUnmatchedSite &a, const MemUnmatchedSite &b) {
                  if (a.count != b.count) return a.count > b.count;
                  if (a.file != b.file) return a.file < b.file;
                  return a.line < b.line;
              });
    return r;
}

// Splits the chunk at newlines and feeds each complete line. Text after the last newline waits in
// partial_ for the next chunk. The length is checked before appending, so partial_ never grows
// past kMemScanMaxLine.
bool MemFileScan::push(std::string_view chunk, std::string &why) {
    while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        if (partial_.size() + piece.size() > kMemScanMaxLine) {
            // lineNo_ counts completed lines, so the line being built is number lineNo_ + 1.
            why = "line " + std::to_string(lineNo_ + 1) + ": longer than " +
                  std::to_string(kMemScanMaxLine) + " bytes";
            return false;
        }
        partial_.append(piece);
        // No newline means the line continues in the next chunk.
        if (nl == std::string_view::npos) return true;
        ++lineNo_;
        std::string reason;
        if (!scanner_.feed(partial_, reason)) {
            why = "line " + std::to_string(lineNo_) + ": " + reason;
            return false;
        }
        partial_.clear();
        chunk.remove_prefix(nl + 1);
    }
    return true;
}

// Any text left in partial_ is never fed to the scanner. It is only flagged as an unfinished last
// line.
MemReport MemFileScan::finish() const {
    MemReport r = scanner_.report();
    // The last line of a process that did not exit stops in the middle.
    r.truncatedLastLine = !partial_.empty();
    return r;
}
