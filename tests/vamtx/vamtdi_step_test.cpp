// The relay's per-message step on its own: a table of datagrams, each taken through the step
// from memory and from a real UDP port the PSD library receives on, with the EL pair, the cause
// and the counters that come out.
#include <gtest/gtest.h>

#include <algorithm>

#include "vamtdi_internal.h"
#include "vamtx_test_util.h"

// Causes by name in the failure messages.
void PrintTo(VamtdiCause cause, std::ostream *os) {
    static const char *const kNames[] = {"Transport", "PsdHeader", "Id3", "Build"};
    *os << kNames[static_cast<int>(cause)];
}

namespace {

using namespace vamtxtest;

// A handle with every group enabled, as the relay's handles are.
struct RelayHandle : PsdHandle {
    RelayHandle() {
        kuro_vam_enablePsdCore(h, 1);
        kuro_vam_enablePsdComment(h, 1);
        kuro_vam_enablePsdCommercial(h, 1);
        kuro_vam_enablePsdUfid(h, 1);
    }
};

// The canonical tag the relay renders for a handle holding these core texts.
Bytes canonical(const char *title, const char *artist = nullptr) {
    RelayHandle h;
    kuro_vam_setPsdTitle(h.h, title);
    kuro_vam_setPsdArtist(h.h, artist);
    return renderTag(h.h);
}

// A PSD message as a PSD source sends it.
Bytes psdFrom(KURO_VAM_HANDLE_t h) {
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 len = 0;
    if (kuro_vam_createPsdMsg(h, 1) != 1 || kuro_vam_sendPsdMsgToBuffer(h, &out, &len) != 1)
        return {};
    Bytes b(out, out + len);
    kuro_rtp_freeMsg(out);
    return b;
}

Bytes songAndBand() {
    PsdHandle src;
    kuro_vam_setPsdTitle(src.h, "Song");
    kuro_vam_setPsdArtist(src.h, "Band");
    return psdFrom(src.h);
}

// A transport message with a correct CRC around any body.
Bytes transport(const Bytes &body) {
    KURO_UINT8 *rtp = nullptr;
    KURO_UINT32 hdr = 0, len = static_cast<KURO_UINT32>(body.size()), seq = 0;
    if (kuro_rtp_createMsg(&rtp, body.data(), 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr, &len, &seq,
                           nullptr) != 1)
        return {};
    Bytes out(rtp, rtp + len);
    kuro_rtp_freeMsg(rtp);
    return out;
}

// A PSD header that promises more payload than the message carries.
Bytes psdHeaderBeyondTheBody() {
    const Bytes tag = canonical("Song");
    KURO_UINT8 *psd = nullptr;
    KURO_UINT32 len = static_cast<KURO_UINT32>(tag.size());
    if (vamcmsg_create(&psd, tag.data(), VAMCMSG_TYPE_PSD, VAMCMSG_FORMAT_PSD_ID3, 0, 1, 7, &len) !=
        1)
        return {};
    Bytes body(psd, psd + len - 5);
    vamcmsg_free(psd);
    return transport(body);
}

// A tag whose commercial frame holds the date 20071331.
Bytes commercialMonth13() {
    PsdHandle src;
    kuro_vam_setPsdTitle(src.h, "Song");
    kuro_vam_setPsdCommercial(src.h, "USD9.99", "20071231", "http://shop", "1", "Shop", "CD");
    kuro_vam_enablePsdCommercial(src.h, 1);
    Bytes tag = renderTag(src.h);
    const std::string date = "20071231";
    auto at = std::search(tag.begin(), tag.end(), date.begin(), date.end());
    if (at == tag.end()) return {};
    at[5] = '3';
    return wrap(tag);
}

Bytes pastTheLimit() {
    Bytes big = songAndBand();
    big.resize(32769, 'x');
    return big;
}

Bytes crcBroken() {
    Bytes b = songAndBand();
    b.back() ^= 0x01;
    return b;
}

Bytes cutShort() {
    Bytes b = songAndBand();
    b.resize(b.size() - 3);
    return b;
}

// The EL datagram 2 without a tag.
const Bytes kEmptyForm = elPsd({});

struct Case {
    const char *name;
    Bytes datagram;
    bool withTag;
    VamtdiCause cause;  // when not withTag
    Bytes el;           // the expected datagram 2
};

std::vector<Case> cases() {
    using C = VamtdiCause;
    return {
        {"title and artist", songAndBand(), true, C::Transport, elPsd(canonical("Song", "Band"))},
        {"frames outside the PSD set are dropped",
         wrap(handTag({{"TIT2", "First"}, {"TRCK", "7"}, {"TIT2", "Second"}})), true, C::Transport,
         elPsd(canonical("First"))},
        {"bad CRC", crcBroken(), false, C::Transport, kEmptyForm},
        {"transport body cut short", cutShort(), false, C::Transport, kEmptyForm},
        {"not a transport message", Bytes{1, 2, 3}, false, C::Transport, kEmptyForm},
        {"no bytes at all", Bytes{}, false, C::Transport, kEmptyForm},
        {"longer than a receive takes", pastTheLimit(), false, C::Transport, kEmptyForm},
        {"PSD type audio", wrap(canonical("Song"), VAMCMSG_TYPE_AUDIO), false, C::PsdHeader,
         kEmptyForm},
        {"PSD format XML", wrap(canonical("Song"), VAMCMSG_TYPE_PSD, VAMCMSG_FORMAT_PSD_XML), false,
         C::PsdHeader, kEmptyForm},
        {"PSD payload beyond the message", psdHeaderBeyondTheBody(), false, C::PsdHeader,
         kEmptyForm},
        {"not an ID3 tag", wrap(Bytes{'n', 'o', ' ', 't', 'a', 'g'}), false, C::Id3, kEmptyForm},
        {"commercial date month 13", commercialMonth13(), false, C::Id3, kEmptyForm},
        {"title longer than a PSD tag holds", wrap(handTag({{"TIT2", std::string(1100, 't')}})),
         false, C::Id3, kEmptyForm},
        {"a tag without PSD frames", wrap(handTag({{"TRCK", "7"}})), false, C::Id3, kEmptyForm},
    };
}

// What the counters moved by.
VamtdiSnapshot since(const VamtdiSnapshot &before) {
    const VamtdiSnapshot now = vamtdii_snapshot();
    return {now.received - before.received,
            now.relayed - before.relayed,
            now.emptyTransport - before.emptyTransport,
            now.emptyPsdHeader - before.emptyPsdHeader,
            now.emptyId3 - before.emptyId3,
            now.buildFailed - before.buildFailed,
            now.elSendFailed - before.elSendFailed};
}

void expectPair(const Case &c, const VamtdiStep &step, const VamtdiElPair &pair) {
    EXPECT_TRUE(step.received) << "a datagram came in, refused or not";
    ASSERT_TRUE(step.paired);
    EXPECT_EQ(step.withTag, c.withTag);
    if (!c.withTag) {
        EXPECT_EQ(step.cause, c.cause);
    }
    EXPECT_EQ(hex(Bytes(pair.start, pair.start + ELMSG_HEADER_LEN)), hex(kElStart));
    EXPECT_EQ(hex(Bytes(pair.psd, pair.psd + pair.psdLen)), hex(c.el));
}

TEST(VamtdiStep, DatagramsFromMemory) {
    const VamtdiSnapshot before = vamtdii_snapshot();
    VamtdiSnapshot expected{};
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        VamtdiElPair pair{};
        const VamtdiStep step =
            vamtdii_relayDatagram(c.datagram.data(), static_cast<UINT32>(c.datagram.size()), pair);
        expectPair(c, step, pair);
        vamtdii_countStep(step);
        ++expected.received;
        if (c.withTag) ++expected.relayed;
        if (!c.withTag && c.cause == VamtdiCause::Transport) ++expected.emptyTransport;
        if (!c.withTag && c.cause == VamtdiCause::PsdHeader) ++expected.emptyPsdHeader;
        if (!c.withTag && c.cause == VamtdiCause::Id3) ++expected.emptyId3;
    }
    const VamtdiSnapshot moved = since(before);
    EXPECT_EQ(moved.received, expected.received);
    EXPECT_EQ(moved.relayed, expected.relayed);
    EXPECT_EQ(moved.emptyTransport, expected.emptyTransport);
    EXPECT_EQ(moved.emptyPsdHeader, expected.emptyPsdHeader);
    EXPECT_EQ(moved.emptyId3, expected.emptyId3);
    EXPECT_EQ(moved.buildFailed, 0u);
}

// The relay's own receive: each datagram waits in the port's socket (a loopback send has queued
// it when it returns), and the step takes it with the batched receive the relay makes.
TEST(VamtdiStep, DatagramsFromAPort) {
    const unsigned port = freeUdpPort();
    ASSERT_EQ(kuro_vam_openPsdRecv(static_cast<KURO_SINT32>(port), nullptr), 1u);
    UdpSocket source;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(source.sendTo(port, c.datagram));
        VamtdiElPair pair{};
        KURO_UINT32 pending = 99;
        const VamtdiStep step = vamtdii_relayStep(
            [&](KURO_VAM_HANDLE_t h) {
                return kuro_vam_recvPsdMsgBatched(h, static_cast<KURO_SINT32>(port), 32, &pending);
            },
            pair);
        expectPair(c, step, pair);
        EXPECT_EQ(pending, 0u);
    }
}

// Nothing received: the receive fails on a port the library cannot open, and the step still
// builds the empty form, without counting a datagram.
TEST(VamtdiStep, AFailedReceiveStillGivesTheEmptyForm) {
    VamtdiElPair pair{};
    const VamtdiStep step =
        vamtdii_relayStep([](KURO_VAM_HANDLE_t h) { return kuro_vam_recvPsdMsg(h, 0); }, pair);
    EXPECT_FALSE(step.received);
    ASSERT_TRUE(step.paired);
    EXPECT_FALSE(step.withTag);
    EXPECT_EQ(step.cause, VamtdiCause::Transport);
    EXPECT_EQ(hex(Bytes(pair.psd, pair.psd + pair.psdLen)), hex(kEmptyForm));

    const VamtdiSnapshot before = vamtdii_snapshot();
    vamtdii_countStep(step);
    const VamtdiSnapshot moved = since(before);
    EXPECT_EQ(moved.received, 0u);
    EXPECT_EQ(moved.emptyTransport, 1u);
}

}  // namespace
