// Fuzz target for the PSD handle's receive path: arbitrary bytes through
// kuro_vam_recvPsdMsgFromBuffer and kuro_vam_parsePsdMsg, as vamtx takes a datagram. The first
// byte chooses what the rest is: a whole datagram, or a PSD message or an ID3 tag that is
// wrapped with correct headers and CRC first, so that the fuzzer reaches the tag's parse and
// validation instead of stopping at the CRC. A message that is accepted must give a canonical
// tag that is accepted again and carries the same content. (The genre is left out of that
// comparison: a genre text that starts with "(" reads as a genre reference under the canonical
// tag's 2.3.0 header, so a second pass may shorten it.) Every canonical tag, and every fuzzed tag
// the direct reader of the canonical shape takes, must read the same through the codec.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "psd_note_internal.h"
#include "vamcpsd_internal.h"
#include "vamcmsg.h"

namespace {

using Bytes = std::vector<KURO_UINT8>;

Bytes wrapTransport(const Bytes &body) {
    static const KURO_UINT8 kNothing = 0;  // an empty body still needs a payload pointer
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 hdr = 0, size = static_cast<KURO_UINT32>(body.size()), seq = 0;
    if (kuro_rtp_createMsg(&out, body.empty() ? &kNothing : body.data(), 0, 0, 0,
                           KURO_RTP_MSGID_VAMDATA_ID, &hdr, &size, &seq, nullptr) != 1) {
        std::abort();
    }
    Bytes message(out, out + size);
    kuro_rtp_freeMsg(out);
    return message;
}

Bytes wrapPsd(const Bytes &tag, KURO_UINT16 contentId) {
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 size = static_cast<KURO_UINT32>(tag.size());
    if (vamcmsg_create(&out, tag.data(), 0, 1, 0, 1, contentId, &size) != 1) std::abort();
    Bytes message(out, out + size);
    vamcmsg_free(out);
    return message;
}

KURO_VAM_HANDLE_t newHandle() {
    KURO_VAM_HANDLE_t h = 0;
    if (kuro_vam_allocPsdMsg(&h) != 1) std::abort();
    kuro_vam_enablePsdCore(h, 1);
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
    return h;
}

Bytes canonicalTag(KURO_VAM_HANDLE_t h) {
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    if (kuro_vam_getId3PsdMsg(h, &msg) != 1) std::abort();  // it was validated on receipt
    Bytes tag(msg->tag, msg->tag + msg->len);
    kuro_vam_freeId3PsdMsg(msg);
    return tag;
}

// Wherever the direct reader of the canonical shape takes a tag, the codec's path takes it too
// and gives the same texts.
void compareReaders(const Bytes &tag) {
    VAMCPSDi_cntrlBlk_t direct, codec;
    const auto len = static_cast<KURO_UINT32>(tag.size());
    if (!vamcpsdi_readCanonicalTag(&direct, tag.data(), len)) return;
    if (!vamcpsdi_readTagThroughCodec(&codec, tag.data(), len) ||
        !vamcpsdi_sameReceivedTexts(&direct, &codec))
        std::abort();
}

// Receives and parses one datagram; on success checks the canonical form.
void receive(Bytes datagram) {
    const KURO_VAM_HANDLE_t h = newHandle();
    KURO_UINT16 contentId = 0;
    if (kuro_vam_recvPsdMsgFromBuffer(h, datagram.data(),
                                      static_cast<KURO_UINT32>(datagram.size())) == 1 &&
        kuro_vam_parsePsdMsg(h, &contentId) == 1) {
        const Bytes tag = canonicalTag(h);
        if (tag.size() > 1024) std::abort();
        compareReaders(tag);
        std::free(kuro_vam_sprintPsdMsg(h, 0));
        if (!tag.empty()) {
            // What the relay forwards is itself a message it would accept, unchanged.
            Bytes again = wrapTransport(wrapPsd(tag, contentId));
            const KURO_VAM_HANDLE_t g = newHandle();
            KURO_UINT16 id = 0;
            if (kuro_vam_recvPsdMsgFromBuffer(g, again.data(),
                                              static_cast<KURO_UINT32>(again.size())) != 1 ||
                kuro_vam_parsePsdMsg(g, &id) != 1 || id != contentId ||
                canonicalTag(g).size() > tag.size()) {
                std::abort();
            }
            kuro_vam_setPsdGenre(h, nullptr);
            kuro_vam_setPsdGenre(g, nullptr);
            if (canonicalTag(g) != canonicalTag(h)) std::abort();
            kuro_vam_deletePsdMsg(g);
        }
    }
    kuro_vam_deletePsdMsg(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The lower layers note every refusal; keep the fuzzer's output readable.
    psdi_setNoteSink(psdi_dropNote, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Bytes rest(data + 1, data + size);
    switch (data[0] % 3) {
        case 0:
            receive(rest);
            break;  // a datagram as it arrives
        case 1:
            receive(wrapTransport(rest));
            break;  // a PSD message with a good CRC
        default:
            compareReaders(rest);
            receive(wrapTransport(wrapPsd(rest, 7)));
            break;  // an ID3 tag
    }
    return 0;
}
