// Tests of a handle's PSD messages: building and wrapping, receiving from a buffer and over
// UDP on 127.0.0.1, the PSD header checks, lengths checked against the bytes received, the
// receive endpoint kept open between receives, and PSD files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "note_capture.h"
#include "vamcmsg.h"
#include "vamcpsd_test_util.h"
#include "vamcxfer.h"

namespace {

using psdtest::Bytes;
using psdtest::CapturedLog;
using psdtest::errorText;
using psdtest::Handle;
using psdtest::sint8;
using psdtest::take;
using psdtest::waitUntilBound;

KURO_UINT32 le32(const Bytes &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<KURO_UINT32>(b[at + 3]) << 24;
}

// The transport message a handle with this title gives, as sent.
Bytes transportMessage(KURO_VAM_HANDLE_t h, KURO_UINT16 contentId) {
    if (kuro_vam_createPsdMsg(h, contentId) != 1) return {};
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 len = 0;
    if (kuro_vam_sendPsdMsgToBuffer(h, &out, &len) != 1) return {};
    Bytes bytes(out, out + len);
    kuro_rtp_freeMsg(out);
    return bytes;
}

Bytes messageWithTitle(const char *title, KURO_UINT16 contentId = 1) {
    Handle h;
    kuro_vam_setPsdTitle(h, title);
    return transportMessage(h, contentId);
}

// A transport message around any PSD message body (with a correct CRC).
Bytes wrap(const Bytes &body) {
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 hdr = 0, size = static_cast<KURO_UINT32>(body.size()), seq = 0;
    EXPECT_EQ(kuro_rtp_createMsg(&out, body.data(), 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr, &size,
                                 &seq, nullptr),
              1u);
    Bytes bytes(out, out + size);
    kuro_rtp_freeMsg(out);
    return bytes;
}

// The PSD message (header and payload) with the given header fields around `payload`.
Bytes psdMessage(const Bytes &payload, KURO_UINT8 type, KURO_UINT8 format, KURO_UINT16 id = 1) {
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 size = static_cast<KURO_UINT32>(payload.size());
    EXPECT_EQ(vamcmsg_create(&out, payload.data(), type, format, 0, 1, id, &size), 1u);
    Bytes bytes(out, out + size);
    vamcmsg_free(out);
    return bytes;
}

Bytes id3Of(KURO_VAM_HANDLE_t h) {
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    if (kuro_vam_getId3PsdMsg(h, &msg) != 1) return {};
    Bytes out(msg->tag, msg->tag + msg->len);
    kuro_vam_freeId3PsdMsg(msg);
    return out;
}

KURO_UINT32 receive(KURO_VAM_HANDLE_t h, Bytes message) {
    return kuro_vam_recvPsdMsgFromBuffer(h, message.data(),
                                         static_cast<KURO_UINT32>(message.size()));
}

// ---- building and wrapping ----

TEST(VamcpsdMsg, TransportAndPsdHeadersAroundTheTag) {
    Handle h;
    kuro_vam_setPsdTitle(h, "Song");
    const Bytes tag = id3Of(h);
    ASSERT_EQ(tag.size(), 25u);
    const Bytes first = transportMessage(h, 0x1234);
    ASSERT_EQ(first.size(), 16u + 12 + 25);
    EXPECT_EQ(le32(first, 0), 0x10000011u) << "version 1, no extension, message id 17";
    EXPECT_EQ(le32(first, 4), 12u + 25);
    EXPECT_EQ(le32(first, 8), 0u) << "the first sequence number";
    EXPECT_EQ(Bytes(first.begin() + 16, first.begin() + 28),
              (Bytes{0, 0, 1, 0, 1, 0, 0x34, 0x12, 25, 0, 0, 0}));
    EXPECT_EQ(Bytes(first.begin() + 28, first.end()), tag);

    const Bytes second = transportMessage(h, 0x1234);
    EXPECT_EQ(le32(second, 8), 1u) << "the handle numbers its transport messages";
}

TEST(VamcpsdMsg, CreateRefusesAnEmptyOrInvalidTag) {
    Handle h;
    EXPECT_EQ(kuro_vam_createPsdMsg(h, 1), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 7u);
    EXPECT_NE(errorText(h)->find("E_SEND cannot send zero length pad message "), std::string::npos);

    kuro_vam_setPsdTitle(h, "T");
    kuro_vam_setPsdComment(h, nullptr, "d");
    EXPECT_EQ(kuro_vam_createPsdMsg(h, 1), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u) << "validation's own report";
}

TEST(VamcpsdMsg, SendingConsumesTheOutgoingMessage) {
    Handle h;
    kuro_vam_setPsdTitle(h, "T");
    KURO_UINT8 *out = reinterpret_cast<KURO_UINT8 *>(&out);
    KURO_UINT32 len = 0;
    psdtest::CapturedNotes notes;
    EXPECT_EQ(kuro_vam_sendPsdMsgToBuffer(h, &out, &len), 2u) << "nothing created yet";
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 5u);
    EXPECT_NE(errorText(h)->find("RTP_FORMAT error in the kuro_rtp_createMsg "), std::string::npos);

    psdtest::UdpSocket sink;
    const KURO_SINT32 port = sink.bindLoopback();
    ASSERT_EQ(kuro_vam_createPsdMsg(h, 1), 1u);
    EXPECT_EQ(kuro_vam_sendPsdMsg(h, sint8("127.0.0.1"), port), 1u);
    EXPECT_EQ(kuro_vam_sendPsdMsg(h, sint8("127.0.0.1"), port), 2u)
        << "a second send needs a create";
    EXPECT_EQ(kuro_vam_getErrorNum(h), 5u);
    EXPECT_NE(notes.take().find("kuro_rtp_create output or payload NULL"), std::string::npos);
}

// ---- receiving from a buffer and parsing ----

TEST(VamcpsdMsg, BufferRoundTrip) {
    Handle source;
    kuro_vam_setPsdTitle(source, "Song");
    kuro_vam_setPsdArtist(source, "Band");
    const Bytes message = transportMessage(source, 4242);

    Handle sink;
    kuro_vam_setPsdTitle(sink, "previous");
    ASSERT_EQ(receive(sink, message), 1u);
    KURO_UINT16 id = 0;
    ASSERT_EQ(kuro_vam_parsePsdMsg(sink, &id), 1u) << errorText(sink).value_or("");
    EXPECT_EQ(id, 4242);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(sink)), "Song");
    EXPECT_EQ(take(kuro_vam_getPsdArtist(sink)), "Band");
    EXPECT_EQ(id3Of(sink), id3Of(source)) << "the canonical tag is rebuilt byte for byte";
}

TEST(VamcpsdMsg, BadCrcIsATransportParseError) {
    Bytes message = messageWithTitle("Song");
    message.back() ^= 0x01;
    Handle h;
    psdtest::CapturedNotes notes;
    EXPECT_EQ(receive(h, message), 2u);
    EXPECT_NE(notes.take().find("kuro_rtp_parse CRC failed payload CRC --> "), std::string::npos);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 6u);
    EXPECT_NE(errorText(h)->find("RTP PARSE error in the kuro_rtp_parseMsg "), std::string::npos);
}

// A message that claims more bytes than it carries is refused before anything is copied.
TEST(VamcpsdMsg, TransportBodyBeyondTheDatagram) {
    const Bytes message = messageWithTitle("Song");
    for (size_t cut : {size_t{1}, size_t{12}, message.size() - 15, message.size()}) {
        SCOPED_TRACE(cut);
        Handle h;
        Bytes shorter(message.begin(), message.end() - static_cast<long>(cut));
        psdtest::CapturedNotes notes;
        EXPECT_EQ(receive(h, shorter), 2u);
        notes.take();
        EXPECT_EQ(kuro_vam_getErrorNum(h), 6u);
    }
    Handle h;
    Bytes huge = message;
    huge[4] = 0xFF;
    huge[7] = 0x7F;  // body size near 2 GiB
    psdtest::CapturedNotes notes;
    EXPECT_EQ(receive(h, huge), 2u);
    notes.take();
    EXPECT_EQ(kuro_vam_getErrorNum(h), 6u);
    EXPECT_EQ(kuro_vam_recvPsdMsgFromBuffer(h, nullptr, 0), 2u);
}

TEST(VamcpsdMsg, PsdHeaderBeyondTheStoredMessage) {
    Handle source;
    kuro_vam_setPsdTitle(source, "Song");
    const Bytes tag = id3Of(source);

    Bytes payloadTooLong = psdMessage(tag, 0, 1);
    payloadTooLong[8] += 1;  // one payload byte more than there is
    Bytes extensionTooLong = psdMessage(tag, 0, 1);
    extensionTooLong[3] = 1;      // options: an extension follows
    extensionTooLong[12] = 0xF0;  // whose length runs past the end
    Bytes headerOnly = psdMessage(tag, 0, 1);
    headerOnly.resize(11);  // not even the whole header

    for (const Bytes *body : {&payloadTooLong, &extensionTooLong, &headerOnly}) {
        Handle h;
        kuro_vam_setPsdTitle(h, "kept");
        ASSERT_EQ(receive(h, wrap(*body)), 1u);
        KURO_UINT16 id = 0;
        psdtest::CapturedNotes notes;
        EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 2u);
        notes.take();
        EXPECT_EQ(kuro_vam_getErrorNum(h), 4u);
        EXPECT_NE(errorText(h)->find("HTP_PARSE vamcmsg_parse error  "), std::string::npos)
            << *errorText(h);
        EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), "kept");
    }
}

TEST(VamcpsdMsg, OnlyPsdTypeWithId3FormatIsAccepted) {
    Handle source;
    kuro_vam_setPsdTitle(source, "Song");
    const Bytes tag = id3Of(source);
    struct Case {
        KURO_UINT8 type, format;
        KURO_UINT32 code;
        const char *report;
    };
    const Case cases[] = {
        {1, 1, 2, "VAM_TYPE vam Type field not PSD !! error  "},
        {2, 1, 2, "VAM_TYPE vam Type field not PSD !! error  "},
        {0, 0, 3, "VAM_FORMAT vam Format field not ID3 !! error  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.format));
        Handle h;
        ASSERT_EQ(receive(h, wrap(psdMessage(tag, c.type, c.format))), 1u);
        KURO_UINT16 id = 0;
        EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 2u);
        EXPECT_EQ(kuro_vam_getErrorNum(h), c.code);
        EXPECT_NE(errorText(h)->find(c.report), std::string::npos) << *errorText(h);
        psdtest::CapturedNotes notes;
        EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 2u) << "the refused message is gone";
        EXPECT_NE(notes.take().find("vamcmsg_parse input NULL"), std::string::npos);
    }
}

TEST(VamcpsdMsg, SecondParseFindsNoMessage) {
    Handle h;
    ASSERT_EQ(receive(h, messageWithTitle("Song")), 1u);
    KURO_UINT16 id = 0;
    ASSERT_EQ(kuro_vam_parsePsdMsg(h, &id), 1u);
    psdtest::CapturedNotes notes;
    EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 2u);
    EXPECT_NE(notes.take().find("   vamcmsg_parse input NULL "), std::string::npos);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 4u);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), "Song") << "a failed parse keeps the content";
}

TEST(VamcpsdMsg, RejectedTagBecomesSetId3Error) {
    Handle source;
    kuro_vam_setPsdTitle(source, "Song");
    Bytes tag = id3Of(source);
    tag[0] = 'X';  // no longer an ID3 tag
    Handle h;
    kuro_vam_setPsdTitle(h, "kept");
    ASSERT_EQ(receive(h, wrap(psdMessage(tag, 0, 1))), 1u);
    CapturedLog log;
    KURO_UINT16 id = 0;
    EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 11u);
    EXPECT_NE(errorText(h)->find("SET_ID3 cannot set the id3Msg "), std::string::npos);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), "kept");
    const std::string logged = log.text();
    EXPECT_NE(logged.find("id3 parse failed, len=25\n"), std::string::npos)
        << "the precise report went to the log: " << logged;
    EXPECT_NE(logged.find("cannot set the id3Msg \n"), std::string::npos) << logged;
}

// An ID3v2.4 tag titled "Song" with a PRIV frame whose compressed body inflates to `inflated`
// bytes (zeros behind the owner).
Bytes tagWithCompressedPriv(uint32_t inflated) {
    auto be32 = [](Bytes &out, uint32_t n, int bits) {
        for (int shift = 3 * bits; shift >= 0; shift -= bits)
            out.push_back(static_cast<KURO_UINT8>((n >> shift) & ((1u << bits) - 1)));
    };
    Bytes plain = {'o', 0};
    plain.resize(inflated, 0);
    Bytes packed(compressBound(plain.size()));
    uLongf packedSize = packed.size();
    EXPECT_EQ(compress2(packed.data(), &packedSize, plain.data(), plain.size(), 9), Z_OK);
    packed.resize(packedSize);

    Bytes area = {'T', 'I', 'T', '2', 0, 0, 0, 5, 0, 0, 0, 'S', 'o', 'n', 'g'};
    Bytes priv = {'P', 'R', 'I', 'V'};
    be32(priv, static_cast<uint32_t>(4 + packed.size()), 7);
    priv.insert(priv.end(), {0x00, 0x09});  // compressed, with its data length
    be32(priv, inflated, 7);
    priv.insert(priv.end(), packed.begin(), packed.end());
    area.insert(area.end(), priv.begin(), priv.end());
    Bytes tag = {'I', 'D', '3', 4, 0, 0};
    be32(tag, static_cast<uint32_t>(area.size()), 7);
    tag.insert(tag.end(), area.begin(), area.end());
    return tag;
}

// A tag whose frames would inflate to megabytes is refused as unparsable before it is inflated;
// a compressed frame of a size that fits a PSD message is read as usual.
TEST(VamcpsdMsg, CompressedFramesAreBoundedToWhatAPsdMessageHolds) {
    struct Case {
        uint32_t inflated;
        KURO_UINT32 parse, code;
    };
    for (const Case c : {Case{1024, 1, 0}, Case{31u << 20, 2, 11}}) {
        SCOPED_TRACE(c.inflated);
        const Bytes tag = tagWithCompressedPriv(c.inflated);
        ASSERT_LT(tag.size(), VAMCXFER_MAX_DATAGRAM - 64u) << "fits one datagram";
        Handle h;
        ASSERT_EQ(receive(h, wrap(psdMessage(tag, VAMCMSG_TYPE_PSD, VAMCMSG_FORMAT_PSD_ID3))), 1u);
        KURO_UINT16 id = 0;
        EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), c.parse);
        EXPECT_EQ(kuro_vam_getErrorNum(h), c.code);
        EXPECT_EQ(take(kuro_vam_getPsdTitle(h)).value_or(""), c.parse == 1 ? "Song" : "");
    }
}

// ---- UDP ----

// Sends a message with this title and content id to 127.0.0.1:port through a handle of its own.
void sendTitle(KURO_SINT32 port, const std::string &title, KURO_UINT16 contentId) {
    Handle h;
    kuro_vam_setPsdTitle(h, title.c_str());
    ASSERT_EQ(kuro_vam_createPsdMsg(h, contentId), 1u);
    ASSERT_EQ(kuro_vam_sendPsdMsg(h, sint8("127.0.0.1"), port), 1u);
}

// Receives and parses one message on a fresh handle, as the relay does.
struct Received {
    KURO_UINT32 recv = 0, parse = 0;
    KURO_UINT16 contentId = 0;
    std::string title;
};
Received receiveOne(KURO_SINT32 port) {
    Received r;
    Handle h;
    r.recv = kuro_vam_recvPsdMsg(h, port);
    if (r.recv == 1) r.parse = kuro_vam_parsePsdMsg(h, &r.contentId);
    r.title = take(kuro_vam_getPsdTitle(h)).value_or("");
    return r;
}

// A port whose receive endpoint is open: the first message has been received through it.
class VamcpsdUdp : public testing::Test {
  protected:
    void SetUp() override {
        port_ = psdtest::freePort();
        ASSERT_NE(port_, 0);
        auto first = std::async(std::launch::async, [this] { return receiveOne(port_); });
        ASSERT_TRUE(waitUntilBound(port_)) << "the receive endpoint never appeared";
        sendTitle(port_, "first", 1);
        const Received r = first.get();
        ASSERT_EQ(r.recv, 1u);
        ASSERT_EQ(r.title, "first");
    }
    KURO_SINT32 port_ = 0;
};

TEST_F(VamcpsdUdp, SendThenReceiveOverLoopback) {
    sendTitle(port_, "Song", 77);
    const Received r = receiveOne(port_);
    EXPECT_EQ(r.recv, 1u);
    EXPECT_EQ(r.parse, 1u);
    EXPECT_EQ(r.contentId, 77);
    EXPECT_EQ(r.title, "Song");
}

TEST_F(VamcpsdUdp, BadDatagramsAreTransportParseErrors) {
    psdtest::UdpSocket peer;
    Bytes badCrc = messageWithTitle("Song");
    badCrc[20] ^= 0xFF;
    Bytes cut = messageWithTitle("Song");
    cut.resize(cut.size() - 3);
    for (const Bytes *datagram : {&badCrc, &cut}) {
        ASSERT_TRUE(peer.sendTo(port_, datagram->data(), datagram->size()));
        Handle h;
        psdtest::CapturedNotes notes;
        EXPECT_EQ(kuro_vam_recvPsdMsg(h, port_), 2u);
        notes.take();
        EXPECT_EQ(kuro_vam_getErrorNum(h), 6u);
        EXPECT_NE(errorText(h)->find("RTP PARSE error in the kuro_rtp_parseMsg "),
                  std::string::npos);
    }
    sendTitle(port_, "after", 2);
    EXPECT_EQ(receiveOne(port_).title, "after") << "the endpoint still serves";
}

// Messages sent back to back while the receiver is busy wait in the endpoint's socket: the
// endpoint stays open between receives (and across handles), with a large receive buffer. Each
// message leaves through a fresh socket whose source port the kernel picks; neither that socket
// nor the endpoint has address reuse, so the kernel never gives the sender the endpoint's port
// (with reuse on both it could, about once in 30,000 sends, and the message went to the
// sender's own socket and was lost).
TEST_F(VamcpsdUdp, BurstWhileTheReceiverIsBusyArrivesWhole) {
    constexpr int kBurst = 100;
    const std::string padding(500, 'p');  // about 600-byte datagrams
    std::promise<void> burstSent;
    std::atomic<int> got{0};
    auto receiver = std::async(std::launch::async, [&] {
        std::vector<Received> all;
        all.push_back(receiveOne(port_));  // message 0, then busy until the burst is out
        got = 1;
        burstSent.get_future().wait();
        while (static_cast<int>(all.size()) < kBurst) {
            all.push_back(receiveOne(port_));
            ++got;
        }
        return all;
    });
    sendTitle(port_, "0 " + padding, 0);
    while (got.load() == 0) std::this_thread::yield();
    for (int i = 1; i < kBurst; ++i) sendTitle(port_, std::to_string(i) + " " + padding, i);
    burstSent.set_value();

    if (receiver.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "only " << got.load() << " of " << kBurst << " messages arrived";
        psdtest::UdpSocket unblock;  // let the receiver run out
        const char junk = 0;
        for (int i = got.load(); i <= kBurst; ++i) unblock.sendTo(port_, &junk, 1);
    }
    const std::vector<Received> all = receiver.get();
    ASSERT_EQ(all.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].parse, 1u);
        EXPECT_EQ(all[i].contentId, i) << "in order, none lost";
        EXPECT_EQ(all[i].title, std::to_string(i) + " " + padding);
    }
}

// Datagrams already waiting come in with one batched receive; each is taken into its handle only
// when a call takes it, in the order they arrived, with the result a single receive would give
// it, and a single receive after them takes what the batch still holds first.
TEST_F(VamcpsdUdp, BatchedReceiveTakesWaitingDatagramsInOrder) {
    psdtest::UdpSocket peer;
    Bytes badCrc = messageWithTitle("bad");
    badCrc[20] ^= 0xFF;
    const Bytes tooLong(VAMCXFER_MAX_DATAGRAM + 1, 0x80);
    sendTitle(port_, "one", 1);
    ASSERT_TRUE(peer.sendTo(port_, badCrc.data(), badCrc.size()));
    ASSERT_TRUE(peer.sendTo(port_, tooLong.data(), tooLong.size()));
    sendTitle(port_, "four", 4);
    sendTitle(port_, "five", 5);

    struct Step {
        KURO_UINT32 recv, pending, code;
        const char *title, *report;
    };
    const Step steps[] = {
        {1, 4, 0, "one", nullptr},
        {2, 3, 6, "", "RTP PARSE error in the kuro_rtp_parseMsg "},
        {2, 2, 6, "", "(datagram longer than 32768 bytes)"},
        {1, 1, 0, "four", nullptr},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.title);
        Handle h;
        KURO_UINT32 pending = 99;
        psdtest::CapturedNotes notes;
        EXPECT_EQ(kuro_vam_recvPsdMsgBatched(h, port_, 8, &pending), step.recv);
        notes.take();
        EXPECT_EQ(pending, step.pending);
        EXPECT_EQ(kuro_vam_getErrorNum(h), step.code);
        if (step.report != nullptr) {
            EXPECT_NE(errorText(h)->find(step.report), std::string::npos);
        }
        KURO_UINT16 id = 0;
        if (step.recv == 1) {
            EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 1u);
        }
        EXPECT_EQ(take(kuro_vam_getPsdTitle(h)).value_or(""), step.title);
    }
    EXPECT_EQ(receiveOne(port_).title, "five") << "held by the batch, taken by a single receive";
    sendTitle(port_, "six", 6);
    Handle h;
    KURO_UINT32 pending = 99;
    EXPECT_EQ(kuro_vam_recvPsdMsgBatched(h, port_, 0, &pending), 1u) << "a batch of 0 is 1";
    EXPECT_EQ(pending, 0u);
    KURO_UINT16 id = 0;
    EXPECT_EQ(kuro_vam_parsePsdMsg(h, &id), 1u);
    EXPECT_EQ(id, 6);
}

// A wait for a message ends when one is in the socket or held by this thread's batch, and after
// the time given when there is none; it takes nothing.
TEST_F(VamcpsdUdp, WaitTellsWhetherAMessageIsThereWithoutTakingIt) {
    EXPECT_EQ(kuro_vam_waitPsdMsg(port_, 0), 0u);
    EXPECT_EQ(kuro_vam_waitPsdMsg(port_, 20), 0u);
    sendTitle(port_, "one", 1);
    sendTitle(port_, "two", 2);
    EXPECT_EQ(kuro_vam_waitPsdMsg(port_, -1), 1u);
    EXPECT_EQ(kuro_vam_waitPsdMsg(port_, 0), 1u) << "the wait took nothing";
    Handle h;
    KURO_UINT32 pending = 99;
    ASSERT_EQ(kuro_vam_recvPsdMsgBatched(h, port_, 8, &pending), 1u);
    ASSERT_EQ(pending, 1u);
    // "two" is no longer in the socket but held for this thread: it counts as there.
    EXPECT_EQ(kuro_vam_waitPsdMsg(port_, 0), 1u);
    EXPECT_EQ(receiveOne(port_).title, "two");
    EXPECT_EQ(kuro_vam_waitPsdMsg(port_, 0), 0u);
    EXPECT_EQ(kuro_vam_waitPsdMsg(0, 0), 2u) << "port 0 is refused";
}

TEST_F(VamcpsdUdp, AnotherPortClosesTheEndpoint) {
    const KURO_SINT32 other = psdtest::freePort();
    auto onOther = std::async(std::launch::async, [other] { return receiveOne(other); });
    ASSERT_TRUE(waitUntilBound(other));
    // The first port is free again: a socket without address reuse can bind it.
    psdtest::UdpSocket probe;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::bind(probe.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    sendTitle(other, "other", 3);
    EXPECT_EQ(onOther.get().title, "other");
}

TEST(VamcpsdUdpErrors, EndpointThatCannotOpen) {
    Handle h;
    EXPECT_EQ(kuro_vam_recvPsdMsg(h, 0), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 10u);
    EXPECT_NE(errorText(h)->find("XFER_RX error in the vamcxfer_openRx "), std::string::npos);
    EXPECT_EQ(kuro_vam_recvPsdMsg(h, 70000), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 10u);

    psdtest::UdpSocket holder;  // bound without address reuse: the port is taken
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder.fd(), reinterpret_cast<sockaddr *>(&a), &len);
    Handle g;
    EXPECT_EQ(kuro_vam_recvPsdMsg(g, ntohs(a.sin_port)), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(g), 10u);
}

// The endpoint binds without address reuse: a second receiver on the port, even one that asks
// for reuse, cannot bind it, and the messages keep arriving at the first.
TEST_F(VamcpsdUdp, ASecondReceiverCannotTakeThePort) {
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "with address reuse" : "without address reuse");
        psdtest::UdpSocket second;
        const int on = 1;
        if (reuse) ::setsockopt(second.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        EXPECT_NE(::bind(second.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(errno, EADDRINUSE);
    }
    sendTitle(port_, "still mine", 5);
    EXPECT_EQ(receiveOne(port_).title, "still mine");
}

// A receiver that holds the port with address reuse keeps it: the library's open fails loudly.
TEST(VamcpsdUdpErrors, APortHeldWithAddressReuseIsNotShared) {
    psdtest::UdpSocket holder;
    const KURO_SINT32 port = holder.bindLoopback(true);
    ASSERT_NE(port, 0);
    KURO_UINT32 size = 77;
    EXPECT_EQ(kuro_vam_openPsdRecv(port, &size), 2u);
    EXPECT_EQ(size, 77u) << "left alone on failure";
    Handle h;
    EXPECT_EQ(kuro_vam_recvPsdMsg(h, port), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 10u);
    EXPECT_NE(errorText(h)->find("XFER_RX error in the vamcxfer_openRx "), std::string::npos);
}

// The endpoint can be opened ahead of the first receive; it reports the buffer it was granted:
// 8 MiB of data (16 MiB as the kernel counts) where the process may force it.
TEST_F(VamcpsdUdp, OpenedAheadWithItsGrantedBuffer) {
    KURO_UINT32 size = 0;
    EXPECT_EQ(kuro_vam_openPsdRecv(port_, &size), 1u) << "the open endpoint is reused";
    if (::geteuid() == 0) {
        EXPECT_GE(size, 16u << 20);
    } else {
        EXPECT_GT(size, 0u);
    }
    EXPECT_EQ(kuro_vam_openPsdRecv(port_, nullptr), 1u);
    sendTitle(port_, "after open", 6);
    EXPECT_EQ(receiveOne(port_).title, "after open");
}

// A datagram longer than the receive takes is refused as too long, not parsed as a short one.
TEST_F(VamcpsdUdp, ADatagramPastTheLimitIsTooLong) {
    psdtest::UdpSocket peer;
    for (const size_t size : {size_t{VAMCXFER_MAX_DATAGRAM} + 1, size_t{40000}}) {
        SCOPED_TRACE(size);
        Bytes big = messageWithTitle("Song");
        big.resize(size, 'x');
        ASSERT_TRUE(peer.sendTo(port_, big.data(), big.size()));
        Handle h;
        EXPECT_EQ(kuro_vam_recvPsdMsg(h, port_), 2u);
        EXPECT_EQ(kuro_vam_getErrorNum(h), 6u);
        EXPECT_EQ(*errorText(h),
                  "vamcpsd[39]: RTP PARSE error in the kuro_rtp_parseMsg (datagram longer than "
                  "32768 bytes)");
    }
    sendTitle(port_, "after", 2);
    EXPECT_EQ(receiveOne(port_).title, "after") << "the endpoint still serves";
}

TEST(VamcpsdUdpRaw, SendsTheBareTag) {
    psdtest::UdpSocket sink;
    const KURO_SINT32 port = sink.bindLoopback();
    Handle h;
    kuro_vam_setPsdTitle(h, "Song");
    EXPECT_EQ(kuro_vam_sendRawPsdMsg(h, sint8("127.0.0.1"), port), 1u);
    KURO_UINT8 buf[2048];
    const ssize_t n = ::recv(sink.fd(), buf, sizeof buf, 0);
    EXPECT_EQ(Bytes(buf, buf + std::max<ssize_t>(n, 0)), id3Of(h));

    kuro_vam_setPsdComment(h, nullptr, "invalid");
    EXPECT_EQ(kuro_vam_sendRawPsdMsg(h, sint8("127.0.0.1"), port), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(h), 9u);
}

// ---- PSD files ----

TEST(VamcpsdFile, SaveThenLoadReproducesTheTexts) {
    psdtest::TempDir dir;
    const std::string path = dir.file("song.psd");
    Handle source;
    kuro_vam_enablePsdComment(source, 1);
    kuro_vam_enablePsdUfid(source, 1);
    kuro_vam_setPsdTitle(source, "Song");
    kuro_vam_setPsdComment(source, "note", "a comment");
    const KURO_UINT8 id[2] = {0xCA, 0xFE};
    kuro_vam_setPsdUfid(source, "owner", id, 2);
    ASSERT_EQ(kuro_vam_saveId3PsdFile(source, sint8(path.c_str())), 1u);

    std::ifstream file(path, std::ios::binary);
    const Bytes saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, id3Of(source)) << "the file is the bare tag";

    Handle sink;
    kuro_vam_enablePsdComment(sink, 1);
    kuro_vam_enablePsdUfid(sink, 1);
    ASSERT_EQ(kuro_vam_loadId3PsdFile(sink, sint8(path.c_str())), 1u);
    EXPECT_EQ(take(kuro_vam_getPsdTitle(sink)), "Song");
    EXPECT_EQ(take(kuro_vam_getPsdCommentDesc(sink)), "a comment");
    EXPECT_EQ(take(kuro_vam_getPsdUfidOwnerId(sink)), "owner");
    EXPECT_EQ(id3Of(sink), id3Of(source));
}

TEST(VamcpsdFile, FileErrorsNameTheFile) {
    psdtest::TempDir dir;
    struct Case {
        const char *what;
        std::string path;
        bool save;
        KURO_UINT32 code;
        std::string report;
    };
    const std::string missing = dir.file("missing.psd");
    const std::string empty = dir.file("empty.psd");
    std::ofstream(empty).close();
    const std::string folder = dir.file("");
    const Case cases[] = {
        {"load missing", missing, false, 8, "E_FILE file open failed for '" + missing + "'"},
        {"load folder", folder, false, 8, "E_FILE file read failed for '" + folder + "'"},
        {"load empty", empty, false, 9, "E_FORMAT could not find id3 tag "},
        {"save into folder", folder, true, 8, "E_FILE file open failed for '" + folder + "'"},
        {"save to full disk", "/dev/full", true, 8, "E_FILE file write failed for '/dev/full'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handle h;
        kuro_vam_setPsdTitle(h, "Song");
        const KURO_UINT32 result = c.save ? kuro_vam_saveId3PsdFile(h, sint8(c.path.c_str()))
                                          : kuro_vam_loadId3PsdFile(h, sint8(c.path.c_str()));
        EXPECT_EQ(result, 2u);
        EXPECT_EQ(kuro_vam_getErrorNum(h), c.code);
        EXPECT_NE(errorText(h).value_or("").find(c.report), std::string::npos)
            << errorText(h).value_or("(none)");
        EXPECT_EQ(take(kuro_vam_getPsdTitle(h)), "Song");
    }
}

}  // namespace
