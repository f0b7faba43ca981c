// Fuzz target for memory record files (what memreport reads): any bytes, split into pieces at a
// point the input chooses, are refused or scanned within bounds; the scan does not depend on how
// the file was split; the report's totals agree with its sites.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memreport_scan.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool scan(std::string_view text, size_t piece, MemReport &out) {
    MemFileScan s;
    std::string why;
    for (size_t at = 0; at < text.size(); at += piece)
        if (!s.push(text.substr(at, piece), why)) {
            check(why.rfind("line ", 0) == 0);
            return false;
        }
    out = s.finish();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    MemReport whole, pieces;
    const bool ok = scan(text, text.size() + 1, whole);
    check(scan(text, piece, pieces) == ok);
    if (!ok) return 0;
    check(whole.lines == pieces.lines && whole.heldBlocks == pieces.heldBlocks &&
          whole.heldBytes == pieces.heldBytes &&
          whole.truncatedLastLine == pieces.truncatedLastLine);
    uint64_t blocks = 0, unmatched = 0;
    for (const MemHeldSite &s : whole.held) blocks += s.count;
    for (const MemUnmatchedSite &s : whole.unmatched) unmatched += s.count;
    check(blocks == whole.heldBlocks);
    check(unmatched == whole.unmatchedReleases);
    check(whole.allocations + whole.releases == whole.lines);
    return 0;
}
