// Tcp conduits over real loopback connections: accept and connect, conduit messages framed on
// the byte stream (split at every byte boundary, large bodies), peers that close, stall or send
// garbage, reconnection; raw transfer on udp and tcp; ipc_sendCommand, ipc_regRspConduit and
// ipc_setUdp.
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "ipc_internal.h"
#include "ipc_tcp_internal.h"

namespace {

using namespace ipctest;

// Builds a unidirectional tcp record to 127.0.0.1. With port 0 the kernel picks the port.
// prepare() gives tcpOut port 1, then overwrites it through ipc_updateCond before opening it.
std::string tcpRecord(unsigned n, const std::string &name, const std::string &input,
                      const std::string &output, unsigned port) {
    return record(n, {{"name", name},
                      {"input", input},
                      {"type", "tcp"},
                      {"direction", "uni"},
                      {"ipAddr", "127.0.0.1"},
                      {"port", std::to_string(port)},
                      {"options", "NONE"},
                      {"output", outputList(output)}});
}

// Reads back the port the socket is bound to, in host order, which is how a record opened with
// port 0 learns the kernel's choice. The getsockname result is not checked, so on failure the
// zeroed address yields 0.
unsigned boundPort(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A bare client connection to 127.0.0.1:port, blocking.
struct RawClient {
    // Connect returns once the kernel completes the handshake into the listen backlog, so it does
    // not wait for ipc_accept. TCP_NODELAY makes each small write leave at once, which the
    // split-write tests rely on. The 5 s receive limit keeps closedByPeer from blocking forever. A
    // failed connect is only reported through EXPECT_EQ; the object is still built.
    explicit RawClient(unsigned port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Closes through closeNow, so a client closed earlier by a test is not closed twice.
    ~RawClient() { closeNow(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    // Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return rather than a SIGPIPE. ASSERT_GT here ends only this write,
    // not the calling test.
    void write(const UINT8 *p, size_t n) const {
        while (n > 0) {
            ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
            ASSERT_GT(r, 0);
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    void write(const std::vector<UINT8> &v) const { write(v.data(), v.size()); }
    // True when the other side closed the connection (a read of 0 bytes or a reset).
    bool closedByPeer() const {
        UINT8 b;
        // A byte of data or the 5 s receive timeout (EAGAIN) both make this false. Only an orderly
        // close or a reset counts.
        ssize_t r = recv(fd, &b, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
    // Sets fd to -1 so a second call, including the one from the destructor, does nothing.
    void closeNow() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fd = -1;
};

// The wire form of a message: its 176-byte image and its body.
std::vector<UINT8> wire(UINT32 id, const std::vector<UINT8> &body, const char *from = "raw") {
    IPC_HEAD_t h{};
    h.id = id;
    std::snprintf(h.desc, sizeof h.desc, "msg%u", id);
    std::snprintf(h.from, sizeof h.from, "%s", from);
    std::snprintf(h.to, sizeof h.to, "tester");
    h.len = static_cast<UINT32>(body.size());
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    ipci_encodeHead(h, image);
    std::vector<UINT8> w(sizeof image + body.size());
    std::memcpy(w.data(), image, sizeof image);
    if (!body.empty()) std::memcpy(w.data() + sizeof image, body.data(), body.size());
    return w;
}

// Deterministic, so expected bodies can be rebuilt from the same n and seed. The i >> 8 term keeps
// the bytes from repeating every 256. With seed 7, v[0] is 7, v[1] is 20, and v[256] is (7 + 3328
// + 1) mod 256 = 8.
std::vector<UINT8> pattern(size_t n, UINT8 seed) {
    std::vector<UINT8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<UINT8>(seed + i * 13 + (i >> 8));
    return v;
}

class TcpTest : public cfgtest::TempDir {
  protected:
    // Saves the global stall limit so a test that lowers it does not leak the change into later
    // tests.
    void SetUp() override {
        cfgtest::TempDir::SetUp();
        saveStall_ = IPCi_tcpStallMs;
    }
    void TearDown() override {
        IPCi_tcpStallMs = saveStall_;
        // Calls ipc_init again under a process name that none of these records uses, before the
        // temporary directory is removed.
        std::string name = "nobody-at-all";
        ipc_init(name.data());
        cfgtest::TempDir::TearDown();
    }

    // tcpIn (read here, port picked by the kernel) and tcpOut towards it, both prepared.
    void prepare(const std::string &extra = "") {
        // The order matters. tcpIn must be opened first so its kernel-chosen port can be read from
        // its socket and written into tcpOut before tcpOut is opened.
        open(tcpRecord(0, "tcpIn", "tester", "other", 0) +
             tcpRecord(1, "tcpOut", "other", "tester", 1) + extra);
        CHAR me[] = "tester";
        ASSERT_EQ(ipc_init(me), IPC_OK) << ipcError();
        CHAR inName[] = "tcpIn", outName[] = "tcpOut";
        ASSERT_EQ(ipc_open(inName, &in_), IPC_OK) << ipcError();
        port_ = boundPort(stat(in_).sd);
        UINT32 port = port_;
        ASSERT_EQ(ipc_updateCond(outName, nullptr, &port), IPC_OK);
        ASSERT_EQ(ipc_open(outName, &out_), IPC_OK) << ipcError();
    }

    // Connects tcpOut and accepts it on tcpIn.
    void connectBoth() {
        // A first connect may report IPC_TIMEOUT while the connection is still completing. The
        // accept on tcpIn (up to 2 s) lets it finish, then connect is retried up to 1000 times
        // until it reports IPC_OK.
        UINT32 rc = ipc_connect(&out_);
        ASSERT_TRUE(rc == IPC_OK || rc == IPC_TIMEOUT) << ipcError();
        ASSERT_EQ(ipc_accept(&in_, 2000), IPC_OK) << ipcError();
        for (int i = 0; i < 1000 && rc != IPC_OK; ++i) rc = ipc_connect(&out_);
        ASSERT_EQ(rc, IPC_OK) << ipcError();
    }

    // Accepts a bare client's connection.
    std::unique_ptr<RawClient> rawPeer() {
        // The client is built before ipc_accept so there is a pending connection to take. The
        // returned pointer owns the socket, and dropping it closes the connection.
        auto c = std::make_unique<RawClient>(port_);
        EXPECT_EQ(ipc_accept(&in_, 2000), IPC_OK) << ipcError();
        return c;
    }

    // Calls drop on m first so one RecvMsg can be reused across receives in a loop.
    UINT32 recv(RecvMsg &m, UINT32 timeout = 5000) {
        m.drop();
        return ipc_recv(&in_, &m.m, timeout);
    }

    static void expectBody(const IPC_MSG_t &m, const std::vector<UINT8> &body) {
        ASSERT_EQ(m.head.len, body.size());
        // The comparison is skipped for an empty body, where there may be no body pointer to read.
        if (!body.empty()) {
            ASSERT_EQ(std::memcmp(m.body, body.data(), body.size()), 0);
        }
    }

    // -1 is not a usable handle; ipc_accept and ipc_setUdp reject it with the "invlaid conduit
    // index -1" message.
    IPC_CONDUIT_t in_ = -1;
    IPC_CONDUIT_t out_ = -1;
    unsigned port_ = 0;
    UINT32 saveStall_ = 0;
};

// Before accept and connect, neither conduit is open, so sends fail. Accept with a zero wait times
// out, handle -1 is rejected and connect on the input conduit is refused. Only connectBoth moves
// both conduits to the open state.
TEST_F(TcpTest, OpensThroughAcceptAndConnectOnly) {
    prepare();
    EXPECT_NE(stat(in_).state, IPC_CONDUIT_OPEN);
    EXPECT_NE(stat(out_).state, IPC_CONDUIT_OPEN);
    Msg m(10);
    EXPECT_EQ(ipc_send(&out_, m.get(), 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because \"tcpOut\" is not in open state");
    EXPECT_EQ(ipc_accept(&in_, 0), IPC_TIMEOUT);
    EXPECT_EQ(ipcMessage(), "timed out");
    IPC_CONDUIT_t none = -1;
    EXPECT_EQ(ipc_accept(&none, 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because invlaid conduit index -1 received");
    EXPECT_EQ(ipc_connect(&in_), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_connect(tcpIn) failed, not a prepared tcp output conduit");
    connectBoth();
    EXPECT_EQ(stat(in_).state, IPC_CONDUIT_OPEN);
    EXPECT_EQ(stat(out_).state, IPC_CONDUIT_OPEN);
    EXPECT_EQ(ntohl(stat(in_).cli_addr.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_STREQ(stat(in_).sockAdrStr, "127.0.0.1");
    EXPECT_EQ(ipc_connect(&out_), IPC_OK);  // already connected
}

TEST_F(TcpTest, ConnectToNobodyIsRefused) {
    // A port that nobody listens on: take one and let it go.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 and closing again yields a port that, for the moment, nobody listens on.
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const unsigned port = boundPort(probe);
    close(probe);
    open(tcpRecord(0, "tcpOut", "other", "tester", port));
    CHAR me[] = "tester", outName[] = "tcpOut";
    ASSERT_EQ(ipc_init(me), IPC_OK);
    ASSERT_EQ(ipc_open(outName, &out_), IPC_OK) << ipcError();
    UINT32 rc = IPC_TIMEOUT;
    // Connect is retried while it reports IPC_TIMEOUT, so the refusal is seen whether it comes on
    // the first call or a later one.
    for (int i = 0; i < 1000 && rc == IPC_TIMEOUT; ++i) rc = ipc_connect(&out_);
    EXPECT_EQ(rc, IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_connect(cond1=tcpOut) failed, connect: Connection refused");
    EXPECT_GT(stat(out_).sd, 0);  // a fresh socket for the next attempt
    EXPECT_NE(stat(out_).state, IPC_CONDUIT_OPEN);
}

TEST_F(TcpTest, MessagesOfEverySizeTravelWhole) {
    prepare();
    connectBoth();
    // The sizes straddle the 176-byte image (175, 176, 177) and go up to 3 MiB. The largest bodies
    // cannot sit in the socket buffers while nobody reads, so sending runs on its own thread while
    // this thread receives.
    const std::vector<size_t> sizes = {0, 1, 175, 176, 177, 32592, 70000, 1u << 20, 3u << 20};
    std::thread sender([&] {
        UINT8 seed = 1;
        for (size_t n : sizes) {
            Msg m(static_cast<UINT32>(n), seed++);
            // The header is cleared and only id, len and desc are set. The from and to names
            // checked below therefore come from ipc_send and tcpOut's record.
            std::memset(static_cast<void *>(&m->head), 0, sizeof m->head);
            m->head.id = static_cast<UINT32>(n);
            m->head.len = static_cast<UINT32>(n);
            std::snprintf(m->head.desc, sizeof m->head.desc, "size %zu", n);
            EXPECT_EQ(ipc_send(&out_, m.get(), 5000), IPC_OK) << ipcError();
        }
    });
    UINT8 seed = 1;
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        RecvMsg r;
        ASSERT_EQ(recv(r), IPC_OK) << ipcError();
        EXPECT_EQ(r.m.head.id, n);
        EXPECT_STREQ(r.m.head.from, "tester");
        EXPECT_STREQ(r.m.head.to, "other");  // tcpOut's record names its reader so
        EXPECT_EQ(std::string(r.m.head.desc), "size " + std::to_string(n));
        // Uses the same seed sequence as the sender, starting at 1 and rising by one per size, so
        // this body is the one that was sent for size n.
        Msg expect(static_cast<UINT32>(n), seed++);
        std::vector<UINT8> body(static_cast<UINT8 *>(expect->body),
                                static_cast<UINT8 *>(expect->body) + n);
        expectBody(r.m, body);
    }
    sender.join();
    // Each message is counted once as a pass on each side.
    EXPECT_EQ(stat(in_).recvPassCnt, sizes.size());
    EXPECT_EQ(stat(out_).sendPassCnt, sizes.size());
}

// The receiver is inside ipc_recv when the second part arrives: the test waits until the
// connection's queue is empty (the first part was read) before writing the rest.
TEST_F(TcpTest, AMessageSplitAtEveryByteBoundaryArrivesWhole) {
    prepare();
    auto peer = rawPeer();
    const std::vector<UINT8> body = pattern(300, 7);
    // 300 bytes of body plus the 176-byte image give 476 bytes, so k runs over all 475 cut points,
    // from 1 to 475.
    const std::vector<UINT8> w = wire(42, body);
    const int conn = stat(in_).tcpSd;
    for (size_t k = 1; k < w.size(); ++k) {
        SCOPED_TRACE(k);
        RecvMsg r;
        UINT32 rc = 0;
        // The reader is started before any byte is written, so the first part arrives while it is
        // already inside ipc_recv.
        std::thread reader([&] { rc = recv(r); });
        peer->write(w.data(), k);
        int queued = 1;
        while (queued > 0 && ioctl(conn, FIONREAD, &queued) == 0) std::this_thread::yield();
        // The rest is written only after FIONREAD shows zero bytes queued on ipc's accepted
        // socket, that is, after the reader has consumed the first k bytes. A failing ioctl also
        // ends the wait.
        peer->write(w.data() + k, w.size() - k);
        reader.join();
        ASSERT_EQ(rc, IPC_OK) << ipcError();
        ASSERT_EQ(r.m.head.id, 42u);
        expectBody(r.m, body);
    }
}

TEST_F(TcpTest, ALargeMessageWrittenByteByByteArrivesWhole) {
    prepare();
    auto peer = rawPeer();
    // With TCP_NODELAY, each of the 100176 single-byte writes can arrive as its own segment. The
    // 10 s receive limit leaves room for that.
    const std::vector<UINT8> body = pattern(100000, 3);
    const std::vector<UINT8> w = wire(7, body);
    RecvMsg r;
    UINT32 rc = 0;
    std::thread reader([&] { rc = recv(r, 10000); });
    for (size_t i = 0; i < w.size(); ++i) peer->write(&w[i], 1);
    reader.join();
    ASSERT_EQ(rc, IPC_OK) << ipcError();
    expectBody(r.m, body);
}

TEST_F(TcpTest, APeerThatClosesMidMessageLosesItsConnection) {
    struct Case {
        size_t cut;  // bytes of the message written before the close
        UINT32 expectedCode;
        std::string message;
    };
    const std::vector<UINT8> w = wire(1, pattern(1000, 1));
    // A close before any byte reports a broken connection. A close after 100 bytes is inside the
    // 176-byte image. A cut of 576 is 176 bytes of image plus 400 of the 1000-byte body.
    const std::vector<Case> cases = {
        {0, IPC_CONNECTION_LOST, "ipc_recv failed, tcp connection is broken: Broken pipe"},
        {100, IPC_CONNECTION_LOST,
         "ipc_recv failed, tcpIn: tcp connection closed in mid-message (100 of 176 bytes)"},
        {176 + 400, IPC_CONNECTION_LOST,
         "ipc_recv failed, tcpIn: tcp connection closed in mid-message (400 of 1000 bytes)"},
    };
    prepare();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut);
        // Each case takes a fresh accepted peer; the previous one was closed and ipc had dropped
        // its connection.
        auto peer = rawPeer();
        peer->write(w.data(), c.cut);
        peer->closeNow();
        RecvMsg r;
        EXPECT_EQ(recv(r), c.expectedCode);
        EXPECT_EQ(ipcMessage(), c.message);
        // After the loss no body is handed out and the accepted socket is cleared to 0.
        EXPECT_EQ(r.m.body, nullptr);
        EXPECT_EQ(stat(in_).tcpSd, 0);
        // Without a connection every receive says so, until the next accept.
        EXPECT_EQ(recv(r, 0), IPC_CONNECTION_LOST);
        EXPECT_EQ(ipcMessage(), "ipc_recv failed, tcp connection is broken: Broken pipe");
    }
    // The conduit is still open and serves the next peer.
    auto peer = rawPeer();
    peer->write(wire(9, pattern(5, 5)));
    RecvMsg r;
    ASSERT_EQ(recv(r), IPC_OK) << ipcError();
    EXPECT_EQ(r.m.head.id, 9u);
    EXPECT_EQ(ipc_close(&in_), IPC_OK);
}

TEST_F(TcpTest, APeerThatStallsMidMessageTimesOut) {
    // Lowers the mid-message stall limit to 100 ms; TearDown restores the saved value.
    IPCi_tcpStallMs = 100;
    prepare();
    const std::vector<UINT8> w = wire(1, pattern(1000, 1));
    // A cut of 50 stops inside the image. A cut of 186 is 176 bytes of image plus 10 of the body.
    for (size_t cut : {size_t{50}, size_t{176 + 10}}) {
        SCOPED_TRACE(cut);
        auto peer = rawPeer();
        peer->write(w.data(), cut);
        RecvMsg r;
        // Even with IPC_WAIT_FOREVER the call returns, because the stall limit applies once part
        // of a message has arrived.
        EXPECT_EQ(recv(r, IPC_WAIT_FOREVER), IPC_CONNECTION_LOST);
        const std::string expected =
            cut < 176 ? "ipc_recv failed, tcpIn: tcp peer stalled in mid-message (50 of 176 "
                        "bytes), connection closed"
                      : "ipc_recv failed, tcpIn: tcp peer stalled in mid-message (10 of 1000 "
                        "bytes), connection closed";
        EXPECT_EQ(ipcMessage(), expected);
        // Confirms that ipc itself closed the stalled connection.
        EXPECT_TRUE(peer->closedByPeer());
    }
    // A peer that is quiet between messages is not stalling: the caller's time-out applies.
    auto peer = rawPeer();
    RecvMsg r;
    // Nothing of a message has arrived, so the 300 ms caller limit ends the wait and the
    // connection is kept (tcpSd stays above 0).
    EXPECT_EQ(recv(r, 300), IPC_TIMEOUT);
    EXPECT_EQ(ipcMessage(), "tcpIn: timed out");
    EXPECT_GT(stat(in_).tcpSd, 0);
}

TEST_F(TcpTest, GarbageClosesOnlyThatConnection) {
    // udpOut is pointed at udpIn's kernel-chosen port, the same way prepare() does for tcp.
    prepare(udpRecord(2, "udpIn", "tester", "other", 0) +
            udpRecord(3, "udpOut", "other", "tester", 1));
    CHAR udpInName[] = "udpIn", udpOutName[] = "udpOut";
    IPC_CONDUIT_t udpIn = -1, udpOut = -1;
    ASSERT_EQ(ipc_open(udpInName, &udpIn), IPC_OK);
    UINT32 udpPort = ntohs(stat(udpIn).sockAdr.sin_port);
    ASSERT_EQ(ipc_updateCond(udpOutName, nullptr, &udpPort), IPC_OK);
    ASSERT_EQ(ipc_open(udpOutName, &udpOut), IPC_OK);

    // A body length beyond any message: nothing is allocated, the connection goes.
    auto peer = rawPeer();
    std::vector<UINT8> bad = wire(1, {});
    // Four 0xFF bytes at offset 72 of the image make the decoded body length 4294967295, as the
    // expected message shows.
    for (int i = 0; i < 4; ++i) bad[72 + i] = 0xFF;
    peer->write(bad);
    RecvMsg r;
    EXPECT_EQ(recv(r), IPC_CONNECTION_LOST);
    EXPECT_EQ(ipcMessage(),
              "ipc_recv failed, tcpIn: tcp stream out of frame (176 bytes after a body length of "
              "4294967295), connection closed");
    EXPECT_EQ(r.m.body, nullptr);
    // The bad header costs only this connection: ipc closed it, and the udp pair below still
    // works.
    EXPECT_TRUE(peer->closedByPeer());

    // The udp conduit beside it is untouched.
    Msg m(20);
    ASSERT_EQ(ipc_send(&udpOut, m.get(), 1000), IPC_OK) << ipcError();
    RecvMsg u;
    ASSERT_EQ(ipc_recv(&udpIn, &u.m, 2000), IPC_OK) << ipcError();
    EXPECT_EQ(u.m.head.len, 20u);

    // A body larger than the caller takes is refused and read past: the stream stays in frame.
    peer = rawPeer();
    peer->write(wire(2, pattern(5000, 2)));
    peer->write(wire(3, pattern(50, 3)));
    r.drop();
    // head.len is the caller's body capacity. 100 is less than the 5000-byte body, so the first
    // receive is refused with IPC_ERROR.
    r.m.head.len = 100;
    EXPECT_EQ(ipc_recv(&in_, &r.m, 2000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, body too big: exp:100 act:5000");
    // Set again so the second receive has the same 100-byte limit. The refused body was read past,
    // so this receive finds message 3 at a frame boundary.
    r.m.head.len = 100;
    ASSERT_EQ(ipc_recv(&in_, &r.m, 2000), IPC_OK) << ipcError();
    EXPECT_EQ(r.m.head.id, 3u);
    expectBody(r.m, pattern(50, 3));
}

TEST_F(TcpTest, ASenderWhosePeerLeftReconnects) {
    prepare();
    connectBoth();
    Msg m(64);
    m->head.id = 1;
    ASSERT_EQ(ipc_send(&out_, m.get(), 1000), IPC_OK);
    RecvMsg r;
    ASSERT_EQ(recv(r), IPC_OK);
    // The receiving side drops the connection; the sender learns it on a later send.
    ::shutdown(stat(in_).tcpSd, SHUT_RDWR);
    UINT32 rc = IPC_OK;
    // Early sends can still succeed into the socket buffer before the loss shows, so sends repeat
    // (up to 1000) until one fails.
    for (int i = 0; i < 1000 && rc == IPC_OK; ++i) rc = ipc_send(&out_, m.get(), 1000);
    EXPECT_EQ(rc, IPC_CONNECTION_LOST);
    EXPECT_EQ(ipcMessage(), "send failed the tcp connection lost");
    EXPECT_EQ(ipcCode(), IPC_CONNECTION_LOST);
    EXPECT_EQ(stat(out_).state, IPC_CONDUIT_OPEN);  // still closable; connects anew
    // The receiver finds its connection broken, then accepts the new one.
    for (rc = recv(r, 1000); rc == IPC_OK; rc = recv(r, 1000)) {
    }
    EXPECT_EQ(rc, IPC_CONNECTION_LOST);
    connectBoth();
    m->head.id = 2;
    ASSERT_EQ(ipc_send(&out_, m.get(), 1000), IPC_OK) << ipcError();
    ASSERT_EQ(recv(r), IPC_OK) << ipcError();
    EXPECT_EQ(r.m.head.id, 2u);
    EXPECT_EQ(ipc_close(&out_), IPC_OK);
    EXPECT_EQ(ipc_close(&in_), IPC_OK);
}

TEST_F(TcpTest, RawTransferOverTcp) {
    prepare();
    connectBoth();
    UINT8 data[1000];
    for (int i = 0; i < 1000; ++i) data[i] = static_cast<UINT8>(i);
    // A raw send is refused until the conduit is switched to contiguous. Both ends are switched
    // before raw bytes are sent.
    EXPECT_EQ(ipc_rawSend(&out_, data, sizeof data, 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed, tcpOut is not contiguous conduit");
    ASSERT_EQ(ipc_ctrl(&out_, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    ASSERT_EQ(ipc_ctrl(&in_, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    ASSERT_EQ(ipc_rawSend(&out_, data, sizeof data, 1000), IPC_OK) << ipcError();
    std::vector<UINT8> got;
    // The 1000 bytes may arrive in several pieces, so receives repeat until all are collected.
    // Each buffer ipc hands out is returned with mem_release.
    while (got.size() < sizeof data) {
        void *buf = nullptr;
        UINT32 len = 0;
        ASSERT_EQ(ipc_rawRecv(&in_, &buf, &len, 2000), IPC_OK) << ipcError();
        got.insert(got.end(), static_cast<UINT8 *>(buf), static_cast<UINT8 *>(buf) + len);
        mem_release(__LINE__, "test", buf);
    }
    EXPECT_EQ(std::memcmp(got.data(), data, sizeof data), 0);
    EXPECT_EQ(ipc_close(&out_), IPC_OK);
    UINT8 buf[64];
    void *p = buf;
    UINT32 len = sizeof buf;
    // Once tcpOut is closed, a raw receive into the caller's 64-byte buffer reports the lost
    // connection, with len set to 0 and one failed receive counted.
    EXPECT_EQ(ipc_rawRecv(&in_, &p, &len, 2000), IPC_CONNECTION_LOST);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, tcp connection is broken: Broken pipe");
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(stat(in_).recvFailCnt, 1u);
}

// Reuses TcpTest's SetUp and TearDown: the stall limit is saved and restored, and ipc_init is
// called again at the end.
class RawUdpTest : public TcpTest {};

TEST_F(RawUdpTest, RawDatagrams) {
    open(udpRecord(0, "udpIn", "tester", "other", 0) +
         udpRecord(1, "udpOut", "other", "tester", 1));
    CHAR me[] = "tester", inName[] = "udpIn", outName[] = "udpOut";
    ASSERT_EQ(ipc_init(me), IPC_OK);
    IPC_CONDUIT_t udpIn = -1, udpOut = -1;
    ASSERT_EQ(ipc_open(inName, &udpIn), IPC_OK);
    UdpSocket peer;
    UINT32 port = peer.port;
    ASSERT_EQ(ipc_updateCond(outName, nullptr, &port), IPC_OK);
    ASSERT_EQ(ipc_open(outName, &udpOut), IPC_OK);
    // The 128K socket buffer is set before the 32768-byte datagram is sent.
    ASSERT_EQ(ipc_ctrl(&udpOut, IPC_CONTROL_SET_UDP_SOCKBUF_128K), IPC_OK);
    // 32769 bytes, one more than the 32768 a raw datagram may carry here, so the oversize send can
    // also be tried.
    std::vector<UINT8> data = pattern(32769, 9);
    EXPECT_EQ(ipc_rawSend(&udpOut, data.data(), 32768, 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed, udpOut is not contiguous conduit");
    ASSERT_EQ(ipc_ctrl(&udpOut, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    ASSERT_EQ(ipc_rawSend(&udpOut, data.data(), 32768, 1000), IPC_OK) << ipcError();
    std::vector<UINT8> got;
    EXPECT_EQ(peer.recvSize(&got), 32768);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(ipc_rawSend(&udpOut, data.data(), 32769, 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed buffer size(32769) grater than actual(32768)");
    EXPECT_EQ(ipc_rawSend(&udpIn, data.data(), 10, 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed, udpIn is not an output conduit");

    // Receive: a null buffer of capacity 0 is 32768 bytes from mem_get.
    ASSERT_EQ(ipc_ctrl(&udpIn, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    // Sends from the peer's own socket, whose port then appears in udpIn's sockAdr as the sender's
    // address.
    peer.sendTo(ntohs(stat(udpIn).sockAdr.sin_port), data.data(), 1234);
    void *buf = nullptr;
    UINT32 len = 0;
    ASSERT_EQ(ipc_rawRecv(&udpIn, &buf, &len, 2000), IPC_OK) << ipcError();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 1234u);
    EXPECT_EQ(std::memcmp(buf, data.data(), 1234), 0);
    EXPECT_EQ(ntohs(stat(udpIn).sockAdr.sin_port), peer.port);  // the sender
    EXPECT_STREQ(stat(udpIn).sockAdrStr, "127.0.0.1");
    mem_release(__LINE__, "test", buf);
    len = 0;
    buf = nullptr;
    // With a zero wait and nothing queued, the raw receive times out.
    EXPECT_EQ(ipc_rawRecv(&udpIn, &buf, &len, 0), IPC_TIMEOUT);
    EXPECT_EQ(ipcMessage(), "timed out");
    mem_release(__LINE__, "test", buf);
    EXPECT_EQ(ipc_rawRecv(&udpOut, &buf, &len, 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed, udpOut is not an input conduit");
}

TEST_F(RawUdpTest, SendCommandWaitsForTheResponse) {
    UdpSocket responder;
    // cmdIn is aimed at the responder's port, and rspIn binds to a port the kernel picks.
    open(udpRecord(0, "cmdIn", "peer", "tester", responder.port) +
         udpRecord(1, "rspIn", "tester", "peer", 0));
    CHAR me[] = "tester", cmdName[] = "cmdIn", rspName[] = "rspIn";
    ASSERT_EQ(ipc_init(me), IPC_OK);
    struct Case {
        UINT32 rspLen;
        UINT32 expected;
        std::string message;
    };
    for (const Case &c : std::vector<Case>{
             {16, IPC_OK, ""},
             {40, IPC_ERROR, "ipc_recv failed, body too big: exp:16 act:40"},
         }) {
        SCOPED_TRACE(c.rspLen);
        IPC_CONDUIT_t rsp = -1;
        UINT32 rc = ipc_open(rspName, &rsp);
        // A response conduit that is still open is accepted as IPC_ALREADY_OPEN.
        ASSERT_TRUE(rc == IPC_OK || rc == IPC_ALREADY_OPEN);
        const unsigned rspPort = ntohs(stat(rsp).sockAdr.sin_port);
        // The responder expects the command as two datagrams, image then body. It checks the
        // header, including rsp set to 1, then answers the same way with a body of rspLen bytes.
        std::thread peer([&] {
            std::vector<UINT8> image, body;
            ASSERT_EQ(responder.recvSize(&image), IPC_MSG_IMAGE_SIZE);
            ASSERT_EQ(responder.recvSize(&body), 16);
            IPC_HEAD_t h;
            ipci_decodeHead(*reinterpret_cast<const UINT8(*)[IPC_MSG_IMAGE_SIZE]>(image.data()), h);
            EXPECT_EQ(h.id, 0x1234u);
            EXPECT_STREQ(h.desc, "id");
            EXPECT_EQ(h.rsp, 1);
            EXPECT_STREQ(h.to, "peer");
            EXPECT_STREQ(h.from, "tester");
            std::vector<UINT8> w = wire(0x1234, pattern(c.rspLen, 4), "peer");
            responder.sendTo(rspPort, w.data(), IPC_MSG_IMAGE_SIZE);
            responder.sendTo(rspPort, w.data() + IPC_MSG_IMAGE_SIZE, c.rspLen);
        });
        UINT8 cmd[16] = {1, 2, 3};
        UINT8 out[64] = {};
        // Sends a 16-byte command with id 0x1234 and waits up to 2000 ms for the response. A
        // 40-byte response exceeds the 16 that the expected error cites.
        rc = ipc_sendCommand(cmdName, rspName, 0x1234, cmd, sizeof cmd, out, 2000);
        peer.join();
        EXPECT_EQ(rc, c.expected);
        if (c.expected == IPC_OK) {
            EXPECT_EQ(std::memcmp(out, pattern(16, 4).data(), 16), 0);
            // On success the response conduit is not left open. On a failed receive it stays open.
            EXPECT_NE(stat(rsp).state, IPC_CONDUIT_OPEN);
        } else {
            EXPECT_EQ(ipcMessage(), c.message);
            EXPECT_EQ(stat(rsp).state, IPC_CONDUIT_OPEN);  // left open on a failed receive
        }
        // The command conduit, handle 1, is not left open after ipc_sendCommand returns.
        IPC_CONDUIT_t cmdC = 1;
        EXPECT_NE(stat(cmdC).state, IPC_CONDUIT_OPEN);
    }
    CHAR unknown[] = "noSuchConduit";
    EXPECT_EQ(ipc_sendCommand(unknown, rspName, 1, nullptr, 0, nullptr, 0), IPC_ERROR);
}

TEST_F(RawUdpTest, ResponseConduitsAndAddressTexts) {
    open(udpRecord(0, "udpIn", "tester", "other", 0));
    CHAR me[] = "tester";
    ASSERT_EQ(ipc_init(me), IPC_OK);
    CHAR pname[] = "admx.local", addr[] = "10.0.0.5";
    // Cuts the name in place at its first dot. It then registers "<name>RspIn" as a udp
    // unidirectional output whose parameter text is "address:port".
    ASSERT_EQ(ipc_regRspConduit(pname, addr, 7000), IPC_OK) << ipcError();
    EXPECT_STREQ(pname, "admx");  // cut at its first dot
    IPC_CONDUIT_STAT_t s = stat(2);
    EXPECT_STREQ(s.name, "admxRspIn");
    EXPECT_STREQ(s.param, "10.0.0.5:7000");
    EXPECT_STREQ(s.options, "NONE");
    EXPECT_STREQ(s.toName, "*");
    EXPECT_EQ(s.type, IPC_TYPE_UDP);
    EXPECT_EQ(s.io, IPC_IO_OUTPUT);
    EXPECT_EQ(s.dir, IPC_DIR_UNI);
    EXPECT_NE(s.state, IPC_CONDUIT_OPEN);
    // Registering the same name again replaces the parameter text rather than adding a conduit, so
    // the count stays 2.
    ASSERT_EQ(ipc_regRspConduit(pname, addr, 7001), IPC_OK);
    EXPECT_STREQ(stat(2).param, "10.0.0.5:7001");
    EXPECT_EQ(IPCi_stat.conduitCount, 2u);
    CHAR rspName[] = "admxRspIn";
    IPC_CONDUIT_t h = -1;
    ASSERT_EQ(ipc_open(rspName, &h), IPC_OK) << ipcError();
    EXPECT_EQ(h, 2);
    // A 27-character name is refused, and nothing is added.
    CHAR longName[] = "abcdefghijklmnopqrstuvwxyz0";  // 27 characters
    EXPECT_EQ(ipc_regRspConduit(longName, addr, 1), IPC_ERROR);
    EXPECT_EQ(IPCi_stat.conduitCount, 2u);

    // ipc_setUdp replaces the parameter text; handles outside the table are refused.
    IPC_CONDUIT_t one = 1, none = -1, far = 513;
    CHAR value[] = "127.0.0.1:4242";
    // Replaces conduit 1's parameter text. Handle -1 and handle 513 are refused with different
    // messages.
    ASSERT_EQ(ipc_setUdp(&one, value), IPC_OK);
    EXPECT_STREQ(stat(1).param, "127.0.0.1:4242");
    EXPECT_EQ(ipc_setUdp(&none, value), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because invlaid conduit index -1 received");
    EXPECT_EQ(ipc_setUdp(&far, value), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "conduit out of range 513");
}

}  // namespace
