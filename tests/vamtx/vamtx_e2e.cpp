// vamtx end to end: a real vamtx process with a test configuration, PSD messages sent with the
// PSD library to port 11000, EL messages received on 127.0.0.1:10000 and checked byte for byte,
// and control messages through the process's conduits. Holds the locks of both fixed ports.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "cfg.h"
#include "id3tag.h"
#include "ipc.h"
#include "mem.h"
#include "sysmsg.h"
#include "tmr.h"
#include "vamtx_test_util.h"

namespace {

using namespace vamtxtest;

constexpr unsigned kPsdPort = 11000;
constexpr unsigned kElPort = 10000;

struct Suite {
    TempDir dir;
    Ports ports;
    fs::path prom = dir.path() / "vamtx.prom";
    std::unique_ptr<UdpSocket> el;
    std::unique_ptr<Process> vamtx;
    IPC_CONDUIT_t ctrl = -1, cmdxRsp = -1, ping = -1, adm = -1, log = -1;
};
Suite *S = nullptr;

// Sends one control request on "vamtxCtrlIn" as admx.
void sendRequest(UINT32 id, BOOL rsp, const Bytes &body, const char *desc = "TEST_REQUEST") {
    IPC_MSG_t *msg = nullptr;
    ASSERT_EQ(ipc_allocMsg(&msg, static_cast<UINT32>(std::max<size_t>(body.size(), 1))), IPC_OK);
    std::memset(&msg->head, 0, sizeof msg->head);
    msg->head.id = id;
    std::strncpy(msg->head.desc, desc, sizeof msg->head.desc - 1);
    msg->head.rsp = rsp;
    msg->head.len = static_cast<UINT32>(body.size());
    if (!body.empty()) std::memcpy(msg->body, body.data(), body.size());
    EXPECT_EQ(ipc_send(&S->ctrl, msg, 1000), IPC_OK);
    mem_release(__LINE__, "test", msg);
}

struct Answer {
    IPC_HEAD_t head;
    Bytes body;
};

std::optional<Answer> receiveOn(IPC_CONDUIT_t &conduit, UINT32 timeoutMs) {
    IPC_MSG_t msg{};
    msg.body = nullptr;
    if (ipc_recv(&conduit, &msg, timeoutMs) != IPC_OK) return std::nullopt;
    Answer a{msg.head, {}};
    if (msg.body != nullptr) {
        const auto *b = static_cast<const uint8_t *>(msg.body);
        a.body.assign(b, b + msg.head.len);
        mem_release(__LINE__, "test", msg.body);
    }
    return a;
}

// The two EL datagrams of one message, or what arrived of them.
std::pair<std::optional<Bytes>, std::optional<Bytes>> receiveEl(int timeoutMs = 3000) {
    auto first = S->el->recv(timeoutMs);
    auto second = first ? S->el->recv(timeoutMs) : std::nullopt;
    return {first, second};
}

bool sendPsd(const Bytes &datagram) {
    UdpSocket src;
    return src.sendTo(kPsdPort, datagram);
}

// A PSD message from a handle, as a PSD source sends it.
Bytes psdFrom(KURO_VAM_HANDLE_t h) {
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 len = 0;
    if (kuro_vam_createPsdMsg(h, 1) != 1 || kuro_vam_sendPsdMsgToBuffer(h, &out, &len) != 1)
        return {};
    Bytes b(out, out + len);
    kuro_rtp_freeMsg(out);
    return b;
}

// The canonical tag vamtx renders for a handle holding these core texts.
Bytes canonical(const char *title, const char *artist = nullptr) {
    PsdHandle h;
    kuro_vam_enablePsdCore(h.h, 1);
    kuro_vam_enablePsdComment(h.h, 1);
    kuro_vam_enablePsdCommercial(h.h, 1);
    kuro_vam_enablePsdUfid(h.h, 1);
    kuro_vam_setPsdTitle(h.h, title);
    kuro_vam_setPsdArtist(h.h, artist);
    return renderTag(h.h);
}

class VamtxE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        S = new Suite;
        const fs::path cfg = S->dir.path() / "vamtx.cfg";
        std::ofstream(cfg) << testConfig(S->ports, S->prom);
        S->el = std::make_unique<UdpSocket>(kElPort);
        ASSERT_TRUE(S->el->bound()) << "127.0.0.1:10000 is taken";
        S->vamtx = std::make_unique<Process>(
            std::vector<std::string>{VAMTX_PATH, "-config", cfg.string(), "-verbose", "3"},
            S->dir.path(), S->dir.path() / "vamtx.out");
        ASSERT_TRUE(S->vamtx->waitForOutput("VAMTCM is up", 5000)) << S->vamtx->output();

        ASSERT_EQ(cfg_init(cfg.c_str()), 1u);
        tmr_init();
        CHAR name[] = "admx";
        ASSERT_EQ(ipc_init(name), IPC_OK);
        for (auto [n, c] : {std::pair{"vamtxCtrlIn", &S->ctrl},
                            {"cmdxRspIn", &S->cmdxRsp},
                            {"admxPingRspIn", &S->ping},
                            {"admxRspIn", &S->adm},
                            {"admxLogRspIn", &S->log}})
            ASSERT_EQ(ipc_open(const_cast<CHAR *>(n), c), IPC_OK) << n;
    }
    static void TearDownTestSuite() {
        delete S;
        S = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(S->vamtx, nullptr);
        ASSERT_FALSE(S->vamtx->wait(0)) << S->vamtx->output();
        S->el->drain();
    }
};

TEST_F(VamtxE2E, TitleAndArtistArriveAsTwoDatagramsByteForByte) {
    PsdHandle src;
    kuro_vam_setPsdTitle(src.h, "Song");
    kuro_vam_setPsdArtist(src.h, "Band");
    ASSERT_TRUE(sendPsd(psdFrom(src.h)));
    auto [d1, d2] = receiveEl();
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(hex(*d1), "00000a01");
    const Bytes tag = canonical("Song", "Band");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(hex(*d2), hex(elPsd(tag)));

    // An independent look at the tag: ID3v2.3, TIT2 and TPE1, each with encoding byte 0.
    const Bytes t(d2->begin() + 15, d2->end());
    std::unique_ptr<id3_tag, void (*)(id3_tag *)> parsed(id3_tag_parse(t.data(), t.size()),
                                                         id3_tag_delete);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(t[3], 3);
    ASSERT_EQ(parsed->nframes, 2u);
    EXPECT_EQ(std::string(parsed->frames[0]->id), "TIT2");
    EXPECT_EQ(std::string(parsed->frames[1]->id), "TPE1");
}

// Texts of any source encoding reach the EL as ISO-8859-1 with encoding byte 0; what
// ISO-8859-1 cannot hold becomes the codec's replacement character (U+00B7).
TEST_F(VamtxE2E, Utf8AndUtf16SourcesArriveAsIso88591) {
    struct Case {
        KURO_VAM_ID3_TEXTENCODING_t enc;
        const char *name;
    } cases[] = {{KURO_VAM_ID3_TEXTENCODING_UTF_8, "UTF-8"},
                 {KURO_VAM_ID3_TEXTENCODING_UTF16, "UTF-16"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PsdHandle src;
        ASSERT_EQ(kuro_vam_setId3TextEncoding(src.h, c.enc), 1u);
        kuro_vam_setPsdTitle(src.h, "Caf\xc3\xa9 \xe2\x98\x83");  // "Café ☃" in UTF-8
        kuro_vam_setPsdArtist(src.h, "Bj\xc3\xb6rk");
        ASSERT_TRUE(sendPsd(psdFrom(src.h)));
        auto [d1, d2] = receiveEl();
        ASSERT_TRUE(d1 && d2);
        std::cout << "EL datagram 2 for a " << c.name << " source: " << hex(*d2) << "\n";
        PsdHandle back;
        KURO_VAM_ID3_MSG_t msg{static_cast<KURO_UINT32>(d2->size() - 15), d2->data() + 15};
        ASSERT_EQ(kuro_vam_setId3PsdMsg(back.h, &msg), 1u);
        KURO_CHAR *title = kuro_vam_getPsdTitle(back.h);
        KURO_CHAR *artist = kuro_vam_getPsdArtist(back.h);
        ASSERT_TRUE(title && artist);
        EXPECT_EQ(std::string(artist), "Bj\xf6rk");
        EXPECT_EQ(std::string(title).substr(0, 5), "Caf\xe9 ");
        EXPECT_EQ(std::string(title).size(), 6u);
        std::free(title);
        std::free(artist);
        EXPECT_EQ(hex(*d2), hex(elPsd(canonical("Caf\xe9 \xb7", "Bj\xf6rk"))));
    }
}

TEST_F(VamtxE2E, FramesOutsideThePsdSetAreDropped) {
    const Bytes tag = handTag({{"TIT2", "First"}, {"TRCK", "7"}, {"TIT2", "Second"}});
    ASSERT_TRUE(sendPsd(wrap(tag)));
    auto [d1, d2] = receiveEl();
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(hex(*d1), "00000a01");
    EXPECT_EQ(hex(*d2), hex(elPsd(canonical("First"))));
    const std::string text(d2->begin(), d2->end());
    EXPECT_EQ(text.find("TRCK"), std::string::npos);
    EXPECT_EQ(text.find("Second"), std::string::npos);
}

TEST_F(VamtxE2E, RefusedMessagesGiveTheEmptyForm) {
    PsdHandle src;
    kuro_vam_setPsdTitle(src.h, "Song");
    kuro_vam_setPsdCommercial(src.h, "USD9.99", "20071231", "http://shop", "1", "Shop", "CD");
    kuro_vam_enablePsdCommercial(src.h, 1);
    const Bytes good = psdFrom(src.h);
    ASSERT_FALSE(good.empty());
    Bytes badCrc = good;
    badCrc.back() ^= 0x01;
    Bytes tag = renderTag(src.h);
    const std::string date = "20071231";
    auto at = std::search(tag.begin(), tag.end(), date.begin(), date.end());
    ASSERT_NE(at, tag.end());
    at[5] = '3';  // month 13
    struct Case {
        const char *name;
        Bytes datagram;
    } cases[] = {
        {"bad CRC", badCrc},
        {"PSD type audio", wrap(renderTag(src.h), VAMCMSG_TYPE_AUDIO)},
        {"PSD format XML", wrap(renderTag(src.h), VAMCMSG_TYPE_PSD, VAMCMSG_FORMAT_PSD_XML)},
        {"commercial date month 13", wrap(tag)},
        {"not a transport message", Bytes{1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.datagram.empty());
        ASSERT_TRUE(sendPsd(c.datagram));
        auto [d1, d2] = receiveEl();
        ASSERT_TRUE(d1 && d2);
        EXPECT_EQ(hex(*d1), "00000a01");
        EXPECT_EQ(hex(*d2),
                  "00000a0200000000000000000000"
                  "51");
    }
    // The good message still goes through after all of them.
    ASSERT_TRUE(sendPsd(good));
    auto [d1, d2] = receiveEl();
    ASSERT_TRUE(d2);
    EXPECT_GT(d2->size(), 15u);
    EXPECT_TRUE(S->vamtx->waitForOutput("kuro_vam_recvPsdMsg Error", 1000));
    EXPECT_TRUE(S->vamtx->waitForOutput("kuro_vam_parsePsdMsg Error", 1000));
}

TEST_F(VamtxE2E, NoListenerOnTheElPortChangesNothing) {
    S->el.reset();
    const uint64_t dropped = udpNoPorts();
    PsdHandle src;
    kuro_vam_setPsdTitle(src.h, "Nobody listens");
    ASSERT_TRUE(sendPsd(psdFrom(src.h)));
    // Both EL datagrams reach a port without a socket, and the kernel counts them as it drops
    // them (other traffic may count too: the wait is only for the relay to have had its turn).
    const auto end = deadline(3000);
    while (udpNoPorts() < dropped + 2 && msLeft(end) > 0) std::this_thread::yield();
    S->el = std::make_unique<UdpSocket>(kElPort);
    ASSERT_TRUE(S->el->bound());
    kuro_vam_setPsdTitle(src.h, "Back again");
    ASSERT_TRUE(sendPsd(psdFrom(src.h)));
    auto [d1, d2] = receiveEl();
    // A relay that had not sent the first message yet sends it now; it goes on either way.
    if (d2 && hex(*d2) == hex(elPsd(canonical("Nobody listens")))) std::tie(d1, d2) = receiveEl();
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(hex(*d2), hex(elPsd(canonical("Back again"))));
    EXPECT_FALSE(S->vamtx->wait(0));
}

// A burst of PSD messages that arrive together waits in the socket: none is lost.
TEST_F(VamtxE2E, ABurstWaitsInTheSocket) {
    constexpr int kBurst = 200;
    UdpSocket src;
    PsdHandle h;
    for (int i = 0; i < kBurst; ++i) {
        kuro_vam_setPsdTitle(h.h, ("Burst " + std::to_string(i)).c_str());
        ASSERT_TRUE(src.sendTo(kPsdPort, psdFrom(h.h)));
    }
    int pairs = 0;
    while (auto d = S->el->recv(2000))
        if (d->size() > 4 && ++pairs == kBurst) break;
    EXPECT_EQ(pairs, kBurst);
}

TEST_F(VamtxE2E, PingIsAnsweredOnceByTheFramework) {
    sendRequest(SYSMSG_CTRL_PING_ID, 1, {}, "PING");
    auto a = receiveOn(S->ping, 3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->head.id, SYSMSG_CTRL_PING_ID);
    EXPECT_EQ(a->head.len, 0u);
    EXPECT_EQ(std::string(a->head.desc), "PING:RSP");
    EXPECT_FALSE(receiveOn(S->cmdxRsp, 300));
}

TEST_F(VamtxE2E, LogStatusAndLevels) {
    sendRequest(SYSMSG_CTRL_GET_LOG_STATUS_ID, 1, {});
    auto a = receiveOn(S->log, 3000);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->body.size(), 16u);
    EXPECT_EQ(a->body[0], 1);   // retCode
    EXPECT_EQ(a->body[4], 3);   // display level from -verbose 3
    EXPECT_EQ(a->body[8], 0);   // file level
    EXPECT_EQ(a->body[12], 0);  // exclusive

    sendRequest(SYSMSG_CTRL_SET_LOG_LEVELS_ID, 1, {6, 0, 0, 0, 2, 0, 0, 0, 0});
    a = receiveOn(S->log, 3000);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->body.size(), 4u);
    EXPECT_EQ(a->body[0], 1);
    // Display level 6 shows the command manager's per-request records from now on.
    sendRequest(SYSMSG_CTRL_GET_LOG_STATUS_ID, 1, {});
    a = receiveOn(S->log, 3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body[4], 6);
    EXPECT_EQ(a->body[8], 2);
    EXPECT_TRUE(S->vamtx->waitForOutput("Recv CMD: 80000003", 2000));
    EXPECT_FALSE(receiveOn(S->cmdxRsp, 200));
}

TEST_F(VamtxE2E, OtherRequestsGetTheGenericResponse) {
    struct Case {
        UINT32 id;
        BOOL rsp;
        size_t len;
        bool answered;
    } cases[] = {
        {0, 1, 100, true},   // VAMTX_CTRL_START_MON_ID
        {1, 1, 0, true},     // VAMTX_CTRL_STOP_MON_ID
        {0, 0, 100, false},  // no response asked for
        {SYSMSG_CTRL_TBD_ID, 1, 8, true},
        {0, 1, 40000, true},  // longer than the response buffer: answered with its 32592 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        sendRequest(c.id, c.rsp, Bytes(c.len, 0xAB), "GENERIC");
        auto a = receiveOn(S->cmdxRsp, c.answered ? 3000 : 300);
        ASSERT_EQ(a.has_value(), c.answered);
        if (!a) continue;
        EXPECT_EQ(a->head.id, c.id);
        const size_t len = std::min<size_t>(c.len, 32592);
        EXPECT_EQ(a->head.len, len);
        EXPECT_EQ(std::string(a->head.desc), "GENERIC");
        EXPECT_EQ(a->body, Bytes(len, 0));  // zero-filled, never the request's bytes
    }
    EXPECT_TRUE(S->vamtx->waitForOutput("bad system message", 1000));
}

// After a shutdown request the command manager answers no more; the relay runs on.
TEST_F(VamtxE2E, ZYShutdownStopsTheCommandManagerOnly) {
    sendRequest(SYSMSG_CTRL_SHUTDOWN_ID, 1, {0, 0, 1, 0}, "SHUTDOWN");
    auto a = receiveOn(S->adm, 3000);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->body.size(), 4u);
    EXPECT_EQ(a->body[0], 1);
    sendRequest(SYSMSG_CTRL_PING_ID, 1, {});
    EXPECT_FALSE(receiveOn(S->ping, 500));
    PsdHandle src;
    kuro_vam_setPsdTitle(src.h, "Still relaying");
    ASSERT_TRUE(sendPsd(psdFrom(src.h)));
    auto [d1, d2] = receiveEl();
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ(hex(*d2), hex(elPsd(canonical("Still relaying"))));
}

// Runs last: the counters, then Ctrl-C.
TEST_F(VamtxE2E, ZZCountersAndACleanExitOnSigint) {
    // The file is replaced by a rename into its folder at every period.
    EXPECT_TRUE(waitForText(S->prom.parent_path(), S->prom,
                            "vamtx_el_empty_forms_total{cause=\"psd_header\"} 2", 4000));
    const std::string prom = readFile(S->prom);
    EXPECT_NE(prom.find("vamtx_el_empty_forms_total{cause=\"transport\"} 2"), std::string::npos)
        << prom;
    EXPECT_NE(prom.find("vamtx_el_empty_forms_total{cause=\"psd_header\"} 2"), std::string::npos);
    EXPECT_NE(prom.find("vamtx_el_empty_forms_total{cause=\"id3\"} 1"), std::string::npos);
    EXPECT_NE(prom.find("# TYPE vamtx_el_relayed_total counter"), std::string::npos);

    S->vamtx->signal(SIGINT);
    EXPECT_EQ(S->vamtx->wait(5000), std::optional<int>(0));
    const std::string out = S->vamtx->output();
    EXPECT_NE(out.find("signal - 02 - SIGINT"), std::string::npos) << out;
    EXPECT_NE(out.find("(at exit)"), std::string::npos);
}

}  // namespace
