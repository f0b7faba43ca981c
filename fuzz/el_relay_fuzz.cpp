// A received PSD datagram through the relay's path without sockets: transport and PSD headers,
// the ID3 tag and its checks, the canonical render, the EL datagram 2 around it; then the EL
// datagram is read back as elsink reads it, and a tag it carries must parse and be accepted again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "elmsg.h"
#include "id3tag.h"
#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "psd_note_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The lower layers note every refusal; keep the fuzzer's output readable.
    psdi_setNoteSink(psdi_dropNote, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > ELMSG_MAX_DATAGRAM) return 0;
    KURO_VAM_HANDLE_t h = 0;
    if (kuro_vam_allocPsdMsg(&h) != 1) return 0;
    kuro_vam_enablePsdCore(h, 1);
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
    // An odd first byte: the rest is a whole datagram. An even one: the rest is a PSD message
    // (PSD header and tag), wrapped here in a transport header with a good CRC, so that the
    // fuzzer reaches the tag.
    std::vector<uint8_t> in;
    if (size > 0 && (data[0] & 1) == 0) {
        KURO_UINT8 *wrapped = nullptr;
        KURO_UINT32 hdr = 0, len = static_cast<KURO_UINT32>(size - 1), seq = 0;
        if (kuro_rtp_createMsg(&wrapped, data + 1, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr, &len,
                               &seq, nullptr) == 1) {
            in.assign(wrapped, wrapped + len);
            kuro_rtp_freeMsg(wrapped);
        }
    } else if (size > 0) {
        in.assign(data + 1, data + size);
    }
    KURO_UINT16 contentId = 0;
    if (!in.empty() &&
        kuro_vam_recvPsdMsgFromBuffer(h, in.data(), static_cast<KURO_UINT32>(in.size())) == 1)
        kuro_vam_parsePsdMsg(h, &contentId);
    KURO_VAM_ID3_MSG_t *tag = nullptr;
    if (kuro_vam_getId3PsdMsg(h, &tag) == 1) {
        std::vector<UINT8> dgram(ELMSG_PSD_LEN(tag->len));
        const UINT32 n = elmsg_packPsd(dgram.data(), dgram.size(), tag->tag, tag->len);
        if (n != dgram.size()) std::abort();
        ELMSG_PSD_VIEW_t view{};
        if (elmsg_parse(dgram.data(), n, &view) != 1 || !view.prefixOk || view.tagLen != tag->len)
            std::abort();
        if (view.tagLen != 0) {
            id3_tag *parsed = id3_tag_parse(view.tag, view.tagLen);
            if (parsed == nullptr) std::abort();
            id3_tag_delete(parsed);
            KURO_VAM_HANDLE_t again = 0;
            kuro_vam_allocPsdMsg(&again);
            KURO_VAM_ID3_MSG_t copy{view.tagLen, const_cast<UINT8 *>(view.tag)};
            if (kuro_vam_setId3PsdMsg(again, &copy) != 1) std::abort();
            kuro_vam_deletePsdMsg(again);
        }
        kuro_vam_freeId3PsdMsg(tag);
    }
    kuro_vam_deletePsdMsg(h);
    return 0;
}
