// Runs the example PSD source against a receiver on 127.0.0.1 and checks what arrives.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "kuro_vam.h"
#include "vamcpsd_test_util.h"

namespace {

TEST(PsdsourceExample, SendsTheSongNowPlaying) {
    psdtest::UdpSocket sink;
    const KURO_SINT32 port = sink.bindLoopback();
    ASSERT_NE(port, 0);
    const std::string command =
        std::string(PSDSOURCE_PATH) + " 127.0.0.1 " + std::to_string(port) + " >/dev/null";
    // std::system returns only after the source has exited, so its datagram is already queued on
    // the sink when recv runs.
    ASSERT_EQ(std::system(command.c_str()), 0);

    KURO_UINT8 datagram[4096];
    const ssize_t n = ::recv(sink.fd(), datagram, sizeof datagram, 0);
    ASSERT_GT(n, 0);
    psdtest::Handle h;
    // Comment and UFID handling are switched on before the message is taken in, since the last
    // checks read both.
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
    ASSERT_EQ(kuro_vam_recvPsdMsgFromBuffer(h, datagram, static_cast<KURO_UINT32>(n)), 1u);
    KURO_UINT16 contentId = 0;
    // On failure the handle's error text is shown, or nothing when it has none.
    ASSERT_EQ(kuro_vam_parsePsdMsg(h, &contentId), 1u) << psdtest::errorText(h).value_or("");
    EXPECT_EQ(contentId, 1);
    EXPECT_EQ(psdtest::take(kuro_vam_getPsdTitle(h)), "Blue in Green");
    EXPECT_EQ(psdtest::take(kuro_vam_getPsdArtist(h)), "Miles Davis");
    EXPECT_EQ(psdtest::take(kuro_vam_getPsdCommentDesc(h)), "Recorded in New York, 1959");
    EXPECT_EQ(kuro_vam_getPsdUfidIdentifierSize(h), 4u);
}

}  // namespace
