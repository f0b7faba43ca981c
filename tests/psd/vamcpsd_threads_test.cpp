// Two threads, each with its own handles, building, sending, receiving and parsing PSD messages
// at the same time: they share no state (the transport CRC included), which the ThreadSanitizer
// tree checks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "kuro_vam.h"
#include "vamcpsd_test_util.h"

namespace {

using psdtest::Handle;
using psdtest::sint8;
using psdtest::take;

constexpr int kMessages = 200;

struct Outcome {
    int sent = 0, received = 0, matched = 0;
};

// Sends kMessages messages over UDP to a socket of its own and takes each one back into a new
// handle, through the buffer receive and the parse.
void sendAndReceive(int thread, Outcome *out) {
    psdtest::UdpSocket sink;
    const KURO_SINT32 port = sink.bindLoopback();
    if (port == 0) return;
    Handle sender;
    for (int i = 0; i < kMessages; ++i) {
        const std::string title = "thread " + std::to_string(thread) + " song " + std::to_string(i);
        kuro_vam_setPsdTitle(sender, title.c_str());
        kuro_vam_setPsdArtist(sender, "band");
        if (kuro_vam_createPsdMsg(sender, static_cast<KURO_UINT16>(i)) != 1 ||
            kuro_vam_sendPsdMsg(sender, sint8("127.0.0.1"), port) != 1) {
            continue;
        }
        ++out->sent;
        KURO_UINT8 datagram[2048];
        const ssize_t n = ::recv(sink.fd(), datagram, sizeof datagram, 0);
        if (n <= 0) continue;
        Handle receiver;
        KURO_UINT16 contentId = 0;
        if (kuro_vam_recvPsdMsgFromBuffer(receiver, datagram, static_cast<KURO_UINT32>(n)) != 1 ||
            kuro_vam_parsePsdMsg(receiver, &contentId) != 1) {
            continue;
        }
        ++out->received;
        KURO_VAM_ID3_MSG_t *tag = nullptr;
        if (kuro_vam_getId3PsdMsg(receiver, &tag) == 1) kuro_vam_freeId3PsdMsg(tag);
        if (contentId == i && take(kuro_vam_getPsdTitle(receiver)) == title) ++out->matched;
    }
}

TEST(VamcpsdThreads, TwoThreadsSendAndReceiveOnTheirOwnHandles) {
    Outcome outcomes[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) threads.emplace_back(sendAndReceive, t, &outcomes[t]);
    for (std::thread &t : threads) t.join();
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.sent, kMessages);
        EXPECT_EQ(o.received, kMessages);
        EXPECT_EQ(o.matched, kMessages);
    }
}

}  // namespace
