// Sending a PSD message with port 0 or below goes to the PSD port 11000. A program of its own,
// registered with a resource lock on that port, since it must bind the fixed port.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kuro_vam.h"
#include "vamcpsd_test_util.h"

namespace {

TEST(VamcpsdDefaultPort, PortZeroOrBelowSendsTo11000) {
    psdtest::UdpSocket sink;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(11000);
    if (::bind(sink.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        GTEST_SKIP() << "port 11000 is in use on this host";
    }
    for (KURO_SINT32 port : {0, -1}) {
        SCOPED_TRACE(port);
        psdtest::Handle h;
        kuro_vam_setPsdTitle(h, "Song");
        ASSERT_EQ(kuro_vam_createPsdMsg(h, 5), 1u);
        ASSERT_EQ(kuro_vam_sendPsdMsg(h, psdtest::sint8("127.0.0.1"), port), 1u);
        KURO_UINT8 buf[2048];
        const ssize_t n = ::recv(sink.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        psdtest::Handle r;
        ASSERT_EQ(kuro_vam_recvPsdMsgFromBuffer(r, buf, static_cast<KURO_UINT32>(n)), 1u);
        KURO_UINT16 id = 0;
        ASSERT_EQ(kuro_vam_parsePsdMsg(r, &id), 1u);
        EXPECT_EQ(id, 5);
        EXPECT_EQ(psdtest::take(kuro_vam_getPsdTitle(r)), "Song");
    }
}

}  // namespace
