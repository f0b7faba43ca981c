// Tests of the UDP transfer over real sockets on this host: endpoints, the size limit, the EL
// pair, the one-shot send, the texts left in the error buffer, and the frame/block comparison.
#include "vamcxfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "note_capture.h"

namespace {

using Bytes = std::vector<KURO_SINT8>;

const KURO_SINT8 *host(const char *name) {
    return reinterpret_cast<const KURO_SINT8 *>(name);
}

// A socket of the test's own, closed on scope exit.
class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket() { ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }
    // Binds to `addr`:`port` (0: the kernel chooses) and returns the bound port, 0 on failure.
    KURO_UINT32 bind(in_addr_t addr, KURO_UINT32 port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

  private:
    int fd_;
};

// A port the kernel just handed out and took back: receive endpoints refuse port 0.
KURO_UINT32 freePort() {
    Socket probe;
    return probe.bind(INADDR_ANY, 0);
}

// A receive endpoint on a kernel-chosen port; closed at the end of the test.
class VamcxferRx : public testing::Test {
  protected:
    void SetUp() override {
        port_ = freePort();
        ASSERT_NE(port_, 0u);
        ASSERT_EQ(vamcxfer_openRx(&rx_, port_), 1u) << vamcxfer_error();
    }
    void TearDown() override {
        if (rx_ != nullptr) vamcxfer_close(&rx_);
    }
    // Takes the next datagram; one must already be waiting in the socket.
    Bytes receive() {
        KURO_SINT8 *buf = nullptr;
        KURO_UINT32 len = 0;
        EXPECT_EQ(vamcxfer_recv(rx_, &buf, &len), 1u);
        Bytes got(buf, buf + len);
        std::free(buf);
        return got;
    }
    void *openTx(const char *name = "127.0.0.1") {
        void *tx = nullptr;
        EXPECT_EQ(vamcxfer_openTx(&tx, port_, host(name)), 1u) << vamcxfer_error();
        return tx;
    }

    void *rx_ = nullptr;
    KURO_UINT32 port_ = 0;
};

TEST_F(VamcxferRx, EndpointRoundTrip) {
    EXPECT_STREQ(vamcxfer_error(), "success to create recv vamcxfer link");
    for (const char *name : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(name);
        void *tx = openTx(name);
        ASSERT_NE(tx, nullptr);
        EXPECT_STREQ(vamcxfer_error(), "success to create recv vamcxfer link");
        const Bytes sent = {'P', 'S', 'D', 0, -1};
        EXPECT_EQ(vamcxfer_sendToVam(tx, sent.data(), static_cast<KURO_UINT32>(sent.size())), 1u);
        EXPECT_EQ(receive(), sent);
        EXPECT_EQ(vamcxfer_sendToVam(tx, sent.data(), 0), 1u);  // an empty datagram
        EXPECT_EQ(receive(), Bytes{});
        EXPECT_EQ(vamcxfer_close(&tx), 1u);
        EXPECT_EQ(tx, nullptr);
    }
}

TEST_F(VamcxferRx, SizeLimitOfTheEndpointSend) {
    void *tx = openTx();
    const Bytes largest(VAMCXFER_MAX_DATAGRAM, 'x');
    EXPECT_EQ(vamcxfer_sendToVam(tx, largest.data(), VAMCXFER_MAX_DATAGRAM), 1u);
    EXPECT_EQ(receive(), largest);

    const Bytes tooLong(VAMCXFER_MAX_DATAGRAM + 1, 'y');
    EXPECT_EQ(vamcxfer_sendToVam(tx, tooLong.data(), VAMCXFER_MAX_DATAGRAM + 1), 1u);
    EXPECT_STREQ(vamcxfer_error(), "send buffer is exceeding udp limit");
    const Bytes marker = {'m'};
    vamcxfer_sendToVam(tx, marker.data(), 1);
    EXPECT_EQ(receive(), marker);  // nothing went out before it
    vamcxfer_close(&tx);
}

// A datagram longer than the limit is refused whole instead of being handed over cut short.
TEST_F(VamcxferRx, ReceiveRefusesADatagramPastTheLimit) {
    Socket peer;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    const Bytes tooLong(VAMCXFER_MAX_DATAGRAM + 1, 'y');
    ASSERT_EQ(::sendto(peer.fd(), tooLong.data(), tooLong.size(), 0,
                       reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(tooLong.size()));
    KURO_SINT8 *buf = nullptr;
    KURO_UINT32 len = 0;
    EXPECT_EQ(vamcxfer_recv(rx_, &buf, &len), 2u);
    EXPECT_STREQ(vamcxfer_error(), "received datagram longer than 32768 bytes");
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(vamcxfer_connectAndSendToVam(port_, host("127.0.0.1"), host("x"), 1), 1u);
    EXPECT_EQ(receive(), Bytes{'x'}) << "the endpoint still serves";
}

TEST_F(VamcxferRx, ElPair) {
    void *tx = openTx();
    vamcxfer_sendToEl(tx, 2, 0x21, VAMCXFER_ANC, 0x40, nullptr, 0);
    EXPECT_EQ(receive(), (Bytes{2, 0x21, 10, 1}));
    EXPECT_EQ(receive(), (Bytes{2, 0x21, 10, 0x40}));

    const Bytes tag = {'I', 'D', '3'};
    EXPECT_EQ(vamcxfer_sendToEl(tx, 1, 2, VAMCXFER_ALL, 7, tag.data(), 3), 1u);
    EXPECT_EQ(receive(), (Bytes{1, 2, 100, 1}));
    EXPECT_EQ(receive(), (Bytes{1, 2, 100, 7, 'I', 'D', '3'}));

    // Too long for the second datagram: only the first goes out.
    const Bytes big(VAMCXFER_MAX_DATAGRAM - 3, 'z');
    EXPECT_EQ(vamcxfer_sendToEl(tx, 1, 2, VAMCXFER_VAM, 0, big.data(),
                                static_cast<KURO_UINT32>(big.size())),
              1u);
    EXPECT_STREQ(vamcxfer_error(), "send buffer is exceeding udp limit");
    EXPECT_EQ(receive(), (Bytes{1, 2, 12, 1}));
    const Bytes marker = {'m'};
    vamcxfer_sendToVam(tx, marker.data(), 1);
    EXPECT_EQ(receive(), marker);
    vamcxfer_close(&tx);
}

TEST_F(VamcxferRx, OneShotSend) {
    const Bytes sent = {'o', 'n', 'e'};
    EXPECT_EQ(vamcxfer_connectAndSendToVam(port_, host("127.0.0.1"), sent.data(), 3), 1u);
    EXPECT_EQ(receive(), sent);
    // Only the low 16 bits of the port count.
    EXPECT_EQ(vamcxfer_connectAndSendToVam(port_ | 0x10000u, host("localhost"), sent.data(), 2),
              1u);
    EXPECT_EQ(receive(), Bytes(sent.begin(), sent.begin() + 2));
}

TEST_F(VamcxferRx, ReopenOnTheSamePortAtOnce) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vamcxfer_close(&rx_), 1u);
        ASSERT_EQ(vamcxfer_openRx(&rx_, port_), 1u) << "round " << round;
    }
    ASSERT_EQ(vamcxfer_connectAndSendToVam(port_, host("127.0.0.1"), host("x"), 1), 1u);
    EXPECT_EQ(receive(), Bytes{'x'});
}

TEST_F(VamcxferRx, CloseTwice) {
    void *tx = openTx();
    EXPECT_EQ(vamcxfer_close(&tx), 1u);
    EXPECT_EQ(vamcxfer_close(&tx), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid arg");
    EXPECT_EQ(vamcxfer_close(nullptr), 2u);
}

TEST(Vamcxfer, OpenRxRefusals) {
    void *rx = reinterpret_cast<void *>(1);
    EXPECT_EQ(vamcxfer_openRx(&rx, 0), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid args");
    EXPECT_EQ(rx, nullptr);
    EXPECT_EQ(vamcxfer_openRx(nullptr, 11000), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid args");

    // A port held by a socket without address reuse cannot be bound again.
    Socket holder;
    const KURO_UINT32 port = holder.bind(INADDR_ANY, 0);
    ASSERT_NE(port, 0u);
    EXPECT_EQ(vamcxfer_openRx(&rx, port), 2u);
    EXPECT_STREQ(vamcxfer_error(), "bind() fail");
    EXPECT_EQ(rx, nullptr);
}

TEST(Vamcxfer, OpenTxHostNames) {
    void *tx = reinterpret_cast<void *>(1);
    EXPECT_EQ(vamcxfer_openTx(&tx, 1, nullptr), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid arg");
    EXPECT_EQ(tx, nullptr);

    const std::string tooLong(200, 'h');
    EXPECT_EQ(vamcxfer_openTx(&tx, 1, host(tooLong.c_str())), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid arg");
    EXPECT_EQ(tx, nullptr);

    // The longest name fits the record whole: a send names all of it.
    const std::string longest(199, 'h');
    ASSERT_EQ(vamcxfer_openTx(&tx, 1, host(longest.c_str())), 1u);
    vamcxfer_sendToVam(tx, host("x"), 1);
    EXPECT_EQ(std::string(vamcxfer_error()), "unresolved hostname " + longest);
    vamcxfer_close(&tx);
}

TEST(Vamcxfer, SendAndReceiveRefusals) {
    EXPECT_EQ(vamcxfer_sendToVam(nullptr, nullptr, 3), 1u);
    EXPECT_STREQ(vamcxfer_error(), "invalid args, 0, 0, 3");
    EXPECT_EQ(vamcxfer_sendToEl(nullptr, 1, 2, VAMCXFER_VAM, 3, nullptr, 0), 1u);
    const std::string second = vamcxfer_error();  // the second datagram: 4 header bytes
    EXPECT_EQ(second.rfind("invalid args, 0, ", 0), 0u) << second;
    EXPECT_EQ(second.substr(second.size() - 3), ", 4") << second;

    KURO_SINT8 *buf = nullptr;
    KURO_UINT32 len = 0;
    EXPECT_EQ(vamcxfer_recv(nullptr, &buf, &len), 2u);
    EXPECT_EQ(std::string(vamcxfer_error()).rfind("invalid args, 0, ", 0), 0u);
    EXPECT_EQ(buf, nullptr);
}

TEST(Vamcxfer, OneShotSendFailures) {
    const KURO_SINT8 *data = host("data");
    EXPECT_EQ(vamcxfer_connectAndSendToVam(11000, nullptr, data, 4), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid arg");
    EXPECT_EQ(vamcxfer_connectAndSendToVam(11000, host("no-such-host.invalid"), data, 4), 2u);
    EXPECT_STREQ(vamcxfer_error(), "Invalid arg");

    // Larger than any UDP datagram: every attempt fails at once.
    const Bytes huge(70000, 'h');
    psdtest::CapturedNotes notes;
    EXPECT_EQ(vamcxfer_connectAndSendToVam(freePort(), host("127.0.0.1"), huge.data(), 70000), 2u);
    EXPECT_EQ(notes.take(), "upd send failed -1");
    EXPECT_STREQ(vamcxfer_error(), "upd send failed -1");
}

TEST(Vamcxfer, FrameBlockComparison) {
    struct Case {
        VAMCXFER_ALFNBC_t a, b;
        KURO_SINT32 expected;
    };
    const Case cases[] = {
        {{10, 3}, {10, 2}, 1},  {{9, 15}, {10, 0}, -1},
        {{10, 16}, {11, 0}, 0},  // the same position written two ways
        {{7, 7}, {7, 7}, 0},    {{0x10000000u, 0}, {0, 0}, 0},  // positions wrap at 2^32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.alfn << "/" << int{c.a.blkCnt} << " vs " << c.b.alfn
                                        << "/" << int{c.b.blkCnt});
        EXPECT_EQ(vamcxfer_alfnbcComp(&c.a, &c.b), c.expected);
    }
    const VAMCXFER_ALFNBC_t pos = {1, 1};
    EXPECT_EQ(vamcxfer_alfnbcComp(nullptr, &pos), 0);
    EXPECT_EQ(vamcxfer_alfnbcComp(&pos, nullptr), 0);
}

}  // namespace
