// Fuzz target for received PSD frames: arbitrary bytes through the length-checked transport
// and PSD header parses, and fuzz-chosen fields through a build-then-parse round trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kuro_rtp.h"
#include "psd_note_internal.h"
#include "vamcmsg.h"

namespace {

// Both parses must stay inside [data, data + size) and point their payload there.
void parseReceived(std::vector<uint8_t> &frame) {
    const auto size = static_cast<KURO_UINT32>(frame.size());
    KURO_UINT8 *body = nullptr;
    KURO_UINT32 ext, crcInd, tbd, bodySize, seq, crc;
    KURO_RTP_MSGID_ID_t id;
    KURO_RTP_AUTHTAG_t tag;
    const KURO_UINT32 rtp = kuro_rtp_parseMsgLen(frame.data(), size, &body, &ext, &crcInd, &tbd,
                                                 &id, &bodySize, &seq, &crc, &tag);
    if (rtp == 1) {
        if (body < frame.data() || body + bodySize > frame.data() + size) std::abort();
        std::vector<uint8_t> psd(body, body + bodySize);  // as the receive path keeps it
        KURO_UINT8 *payload = nullptr;
        KURO_UINT8 version, type, format, options;
        KURO_UINT16 items, content;
        KURO_UINT32 payloadSize;
        if (vamcmsg_parseLen(psd.data(), bodySize, &payload, &version, &type, &format, &options,
                             &items, &content, &payloadSize) == 1) {
            if (payload + payloadSize > psd.data() + psd.size()) std::abort();
        }
    }
    // The same bytes as a bare PSD message.
    KURO_UINT8 *payload = nullptr;
    KURO_UINT8 version, type, format, options;
    KURO_UINT16 items, content;
    KURO_UINT32 payloadSize;
    if (vamcmsg_parseLen(frame.data(), size, &payload, &version, &type, &format, &options, &items,
                         &content, &payloadSize) == 1) {
        if (payload + payloadSize > frame.data() + size) std::abort();
    }
}

// The first bytes choose the fields, the rest is the body; the built message must parse back.
void roundTrip(const uint8_t *data, size_t size) {
    if (size < 8) return;
    const KURO_UINT32 extLen = data[0];
    const KURO_UINT32 crcInd = data[1] & 0x3u;
    const KURO_UINT32 tbd = (data[2] | (data[3] << 8) | (data[4] << 16)) & 0x7FFFFu;
    const auto id = static_cast<KURO_RTP_MSGID_ID_t>(data[5] & 0x3Fu);
    const KURO_UINT8 psdExt = data[6] % (VAMCMSG_MAX_HDR_EXT + 1);
    KURO_RTP_AUTHTAG_t tag;
    std::memset(tag.authorizationTag, data[7], sizeof tag.authorizationTag);
    const uint8_t *payload = data + 8;
    KURO_UINT32 psdLen = static_cast<KURO_UINT32>(size - 8);

    KURO_UINT8 *psd = nullptr;
    if (vamcmsg_create(&psd, payload, 0, 1, psdExt, 1, 0x1234, &psdLen) != 1) std::abort();
    KURO_UINT8 *msg = nullptr;
    KURO_UINT32 hdr = 0, total = psdLen, seq = 0;
    if (kuro_rtp_createMsg(&msg, psd, extLen, crcInd, tbd, id, &hdr, &total, &seq, &tag) != 1) {
        std::abort();
    }
    std::vector<uint8_t> frame(msg, msg + total);
    KURO_UINT8 *body = nullptr;
    KURO_UINT32 gotExt, gotInd, gotTbd, gotBody, gotSeq, gotCrc;
    KURO_RTP_MSGID_ID_t gotId;
    KURO_RTP_AUTHTAG_t gotTag;
    if (kuro_rtp_parseMsgLen(frame.data(), total, &body, &gotExt, &gotInd, &gotTbd, &gotId,
                             &gotBody, &gotSeq, &gotCrc, &gotTag) != 1 ||
        gotExt != extLen || gotInd != crcInd || gotTbd != tbd || gotId != id || gotBody != psdLen ||
        body != frame.data() + hdr || std::memcmp(body, psd, psdLen) != 0) {
        std::abort();
    }
    KURO_UINT8 *gotPayload = nullptr;
    KURO_UINT8 version, type, format, options;
    KURO_UINT16 items, content;
    KURO_UINT32 payloadSize;
    if (vamcmsg_parseLen(body, gotBody, &gotPayload, &version, &type, &format, &options, &items,
                         &content, &payloadSize) != 1 ||
        payloadSize != size - 8 || std::memcmp(gotPayload, payload, payloadSize) != 0) {
        std::abort();
    }
    kuro_rtp_freeMsg(msg);
    vamcmsg_free(psd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The lower layers note every refusal; keep the fuzzer's output readable.
    psdi_setNoteSink(psdi_dropNote, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> frame(data, data + size);
    parseReceived(frame);
    roundTrip(data, size);
    return 0;
}
