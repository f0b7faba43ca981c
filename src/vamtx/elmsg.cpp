// EL message format: the two-datagram message of the PSD relay, built and taken apart byte by
// byte (no struct image), so that the layout is the same on every host.
#include "elmsg.h"

#include <algorithm>
#include <cstring>

void elmsg_packHeader(UINT8 out[ELMSG_HEADER_LEN], const ELMSG_HEADER_t *header) {
    out[0] = header->elVer;
    out[1] = header->elMsgId;
    out[2] = header->elId;
    out[3] = header->elCtrl;
}

void elmsg_packPsdPrefix(UINT8 out[ELMSG_PSD_PREFIX_LEN]) {
    // Zeroes only the first ten bytes; the eleventh gets the mark, so the prefix is 00 ×10 then
    // 51.
    std::fill_n(out, ELMSG_PSD_PREFIX_LEN - 1, UINT8{0});
    out[ELMSG_PSD_PREFIX_LEN - 1] = ELMSG_PSD_PREFIX_MARK;
}

UINT32 elmsg_packPsd(UINT8 *out, UINT32 outCap, const UINT8 *tag, UINT32 tagLen) {
    // With a 4-byte header and an 11-byte prefix, fixed is 15 bytes ahead of the tag.
    const UINT32 fixed = ELMSG_PSD_LEN(0);
    if (out == nullptr || (tag == nullptr && tagLen != 0)) return 0;
    // Checking tagLen against the datagram limit first keeps fixed + tagLen from overflowing; e.g.
    // a 1024-byte tag needs outCap of at least 1039.
    if (tagLen > ELMSG_MAX_DATAGRAM - fixed || fixed + tagLen > outCap) return 0;
    const ELMSG_HEADER_t header{0, 0, ELMSG_ID_ANC, ELMSG_CTRL_PSD};
    elmsg_packHeader(out, &header);
    elmsg_packPsdPrefix(out + ELMSG_HEADER_LEN);
    // Skipping the copy for an empty tag is what lets tag be null then.
    if (tagLen != 0) std::memcpy(out + fixed, tag, tagLen);
    return fixed + tagLen;
}

UINT32 elmsg_parse(const UINT8 *dgram, UINT32 len, ELMSG_PSD_VIEW_t *view) {
    // Returns without touching *view here.
    if (dgram == nullptr || view == nullptr || len < ELMSG_HEADER_LEN) return 2;
    *view = ELMSG_PSD_VIEW_t{};
    view->header = {dgram[0], dgram[1], dgram[2], dgram[3]};
    const UINT32 fixed = ELMSG_PSD_LEN(0);
    // A datagram of 4 to 14 bytes still returns 1: header set, prefixOk false, tag null and tagLen
    // 0 from the reset above.
    if (len < fixed) return 1;
    const UINT8 *prefix = dgram + ELMSG_HEADER_LEN;
    // Control and channel bytes are not checked; the caller reads them from view->header.
    view->prefixOk =
        std::all_of(prefix, prefix + ELMSG_PSD_PREFIX_LEN - 1, [](UINT8 b) { return b == 0; }) &&
        prefix[ELMSG_PSD_PREFIX_LEN - 1] == ELMSG_PSD_PREFIX_MARK;
    view->tag = dgram + fixed;
    // A 15-byte datagram gives tagLen 0, with tag pointing just past its end.
    view->tagLen = len - fixed;
    return 1;
}
