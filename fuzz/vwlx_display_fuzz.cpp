// Fuzz target for display messages from a watched process (what vwlview reads from its display
// conduit): the body decoder must refuse or read any bytes within bounds; every body it reads
// encodes again and reads back the same; the listing's lines carry no terminal sequence; both
// output forms of vwlview stay printable ASCII (the table one line per listing line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vwl.hpp"
#include "vwlview_format.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void printable(const std::string &s, bool linesAllowed) {
    for (char c : s) check((c >= 0x20 && c < 0x7f) || (linesAllowed && c == '\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto d = vwli_decodeDisplay(std::span<const UINT8>(data, size));
    if (!d) return 0;
    check(d->text.size() < VWLX_DATA_DISP_LEN);
    const auto again = vwli_decodeDisplay(vwli_encodeDisplay(d->pid, d->text));
    check(again && again->pid == d->pid && again->text == d->text);
    for (const VwlLine &l : vwli_parseListing(d->text)) {
        check(l.name.find('\x1b') == std::string::npos &&
              l.value.find('\x1b') == std::string::npos);
        check(l.name.find('\n') == std::string::npos && l.value.find('\n') == std::string::npos);
    }
    printable(vwlviewJson(*d), false);
    printable(vwlviewTable(*d), true);
    return 0;
}
