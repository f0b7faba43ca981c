// The PSD relay's per-message step: one datagram through the PSD library's checks and the
// re-render of its tag into one EL pair. The relay loop, el_relay_fuzz and the tests all run it.
#include "vamcxfer.h"
#include "vamtdi_internal.h"

namespace {

constexpr UINT8 VAMTDIi_ANC = ELMSG_ID_ANC;

const char *errorText(KURO_VAM_HANDLE_t handle) {
    const KURO_CHAR *text = kuro_vam_getPsdErrorStr(handle);
    return text != nullptr ? text : "";
}

// The relay passes on all four groups of a received tag.
void enableGroups(KURO_VAM_HANDLE_t handle) {
    kuro_vam_enablePsdCore(handle, 1);
    if (kuro_vam_isPsdCoreEnabled(handle) != 1) VAMTDI_LOG(1, 1, "kuro_vam_enablePsdCore Error");
    kuro_vam_enablePsdComment(handle, 1);
    if (kuro_vam_isPsdCommentEnabled(handle) != 1)
        VAMTDI_LOG(1, 1, "kuro_vam_enablePsdComment Error");
    kuro_vam_enablePsdCommercial(handle, 1);
    if (kuro_vam_isPsdCommercialEnabled(handle) != 1)
        VAMTDI_LOG(1, 1, "kuro_vam_enablePsdCommercial Error");
    kuro_vam_enablePsdUfid(handle, 1);
    if (kuro_vam_isPsdUfidEnabled(handle) != 1) VAMTDI_LOG(1, 1, "kuro_vam_enablePsdUfid Error");
}

// Which stage refused the message, from the code the library left in the handle.
VamtdiCause causeOfParse(KURO_UINT32 code) {
    switch (code) {
        case KURO_VAM_PARSE_ERROR:
        case KURO_VAM_TYPE_ERROR:
        case KURO_VAM_FORMAT_ERROR:
            return VamtdiCause::PsdHeader;
        default:
            return VamtdiCause::Id3;
    }
}

// Datagram 1, then datagram 2: the EL header, the PSD prefix and the tag, cut to what one EL
// payload holds. The packing cannot fail at this size.
void packPair(VamtdiElPair &pair, const KURO_VAM_ID3_MSG_t *id3Msg) {
    UINT32 len = id3Msg->len;
    if (len > kVamtdiRelayBufLen - ELMSG_PSD_PREFIX_LEN) {
        len = kVamtdiRelayBufLen - ELMSG_PSD_PREFIX_LEN;
    }
    const ELMSG_HEADER_t startHeader{0, 0, VAMTDIi_ANC, ELMSG_CTRL_START};
    elmsg_packHeader(pair.start, &startHeader);
    pair.psdLen = elmsg_packPsd(pair.psd, sizeof pair.psd, id3Msg->tag, len);
}

}  // namespace

VamtdiStep vamtdii_relayStep(VamtdiReceive receive, VamtdiElPair &pair) {
    KURO_VAM_HANDLE_t handle = 0;
    if (kuro_vam_allocPsdMsg(&handle) != 1) VAMTDI_LOG(1, 1, "kuro_vam_createPsdMsg error");
    enableGroups(handle);

    VamtdiStep step;
    bool refused = false;
    if (receive(handle) != 1) {
        VAMTDI_LOG(1, 1, "kuro_vam_recvPsdMsg Error");
        VAMTDI_LOG(3, 3, "%s", errorText(handle));
        refused = true;
        // A datagram whose transport header is refused came in all the same; any other failure
        // received nothing.
        step.received = kuro_vam_getErrorNum(handle) == KURO_VAM_RTP_PARSE_ERROR;
    } else {
        step.received = true;
    }

    KURO_UINT16 contentId = 0;  // not used further
    if (kuro_vam_parsePsdMsg(handle, &contentId) != 1) {
        VAMTDI_LOG(1, 1, "kuro_vam_parsePsdMsg Error");
        if (!refused) {
            VAMTDI_LOG(3, 3, "%s", errorText(handle));
            step.cause = causeOfParse(kuro_vam_getErrorNum(handle));
            refused = true;
        }
    }

    // A refused message leaves the fresh handle empty: its tag is the empty form.
    KURO_VAM_ID3_MSG_t *id3Msg = nullptr;
    if (kuro_vam_getId3PsdMsg(handle, &id3Msg) != 1 || id3Msg == nullptr) {
        VAMTDI_LOG(1, 1, "kuro_vam_getId3PsdMsg Error");
        step.cause = VamtdiCause::Build;
    } else {
        packPair(pair, id3Msg);
        step.paired = true;
        step.withTag = !refused && id3Msg->len != 0;
        if (!refused && id3Msg->len == 0) step.cause = VamtdiCause::Id3;
        if (kuro_vam_freeId3PsdMsg(id3Msg) != 1) VAMTDI_LOG(1, 1, "kuro_vam_freeId3PsdMsg Error");
    }

    if (kuro_vam_deletePsdMsg(handle) != 1) VAMTDI_LOG(1, 1, "kuro_vam_deletePsdMsg Error");
    return step;
}

VamtdiStep vamtdii_relayDatagram(const UINT8 *datagram, UINT32 len, VamtdiElPair &pair) {
    // The port's receive refuses a longer datagram as a transport error; no bytes at all are
    // refused the same way.
    const UINT32 taken = len <= VAMCXFER_MAX_DATAGRAM ? len : 0;
    return vamtdii_relayStep(
        [datagram, taken](KURO_VAM_HANDLE_t handle) {
            return kuro_vam_recvPsdMsgFromBuffer(handle, const_cast<UINT8 *>(datagram), taken);
        },
        pair);
}
