// A received PSD datagram through the relay's own per-message step, without sockets: transport
// and PSD headers, the ID3 tag and its checks, the canonical render, the EL pair around it. The
// EL datagram 2 is then read back as elsink reads it, and a tag it carries must parse and be
// accepted again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "id3tag.h"
#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "psd_note_internal.h"
#include "vamtdi_internal.h"

namespace {

// The pair the step fills: one for the process, since the fuzzer runs one input at a time.
VamtdiElPair gPair;

// The datagram an input stands for. An odd first byte: the rest is a whole datagram. An even one:
// the rest is a PSD message (PSD header and tag), wrapped here in a transport header with a good
// CRC, so that the fuzzer reaches the tag.
std::vector<uint8_t> datagramOf(const uint8_t *data, size_t size) {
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
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The lower layers note every refusal; keep the fuzzer's output readable. The relay's own log
    // stays quiet: it is never initialised here.
    psdi_setNoteSink(psdi_dropNote, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > ELMSG_MAX_DATAGRAM) return 0;
    const std::vector<uint8_t> in = datagramOf(data, size);
    const VamtdiStep step = vamtdii_relayDatagram(in.data(), static_cast<UINT32>(in.size()), gPair);
    if (!step.paired) return 0;

    // Datagram 1, then a datagram 2 that elsink reads back: a tag only when the step relayed one.
    const UINT8 start[ELMSG_HEADER_LEN] = {0, 0, ELMSG_ID_ANC, ELMSG_CTRL_START};
    if (std::memcmp(gPair.start, start, sizeof start) != 0) std::abort();
    ELMSG_PSD_VIEW_t view{};
    if (elmsg_parse(gPair.psd, gPair.psdLen, &view) != 1 || !view.prefixOk ||
        view.header.elCtrl != ELMSG_CTRL_PSD || view.header.elId != ELMSG_ID_ANC)
        std::abort();
    if (step.withTag != (view.tagLen != 0)) std::abort();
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
    return 0;
}
