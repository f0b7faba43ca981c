// Fuzz target for received log records (what logsink reads from the network or a conduit): the
// decoder must refuse or read any bytes within bounds; every record it reads encodes again and
// reads back the same; both output forms of logsink stay printable ASCII on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "log.hpp"
#include "logx.h"
#include "logsink_format.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void printableLine(const std::string &s) {
    for (char c : s) check(c >= 0x20 && c < 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LogRecord rec;
    std::string why;
    if (!logi_decodeRecord(std::span<const UINT8>(data, size), rec, why)) return 0;
    printableLine(logsinkLine(rec));
    printableLine(logsinkJson(rec));

    const std::vector<UINT8> again = logi_encodeRecord(rec);
    LogRecord back;
    check(logi_decodeRecord(again, back, why));
    check(back.kind == rec.kind && back.from == rec.from && back.to == rec.to);
    check(back.tag == rec.tag && back.data == rec.data && back.userFileOnOff == rec.userFileOnOff);
    check(back.guiErrDisp == rec.guiErrDisp);
    check(back.text == rec.text.substr(0, LOGX_DATA_LEN - 1));
    return 0;
}
