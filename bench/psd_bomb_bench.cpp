// Hostile PSD input next to good input, in the same run: the cost of one decompression bomb (a
// 31 KB datagram whose compressed PRIV frame asks to inflate to 31 MB) beside one typical
// message on the receive path, the memory the codec takes for a bomb, and a load test through the
// UDP receive path: 1,000 good messages a second mixed with 10 bombs a second, counting what
// arrives. A burst test shows what the receive buffer holds while the receiver pauses.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "id3tag.h"
#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "vamcmsg.h"

namespace {

using Bytes = std::vector<KURO_UINT8>;
using Clock = std::chrono::steady_clock;

void syncsafe(Bytes &out, uint32_t n) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back((n >> shift) & 0x7F);
}

// The transport message around a PSD message around `tag`.
Bytes wrapTag(const Bytes &tag) {
    KURO_UINT8 *psd = nullptr;
    KURO_UINT32 size = static_cast<KURO_UINT32>(tag.size());
    if (vamcmsg_create(&psd, tag.data(), VAMCMSG_TYPE_PSD, VAMCMSG_FORMAT_PSD_ID3, 0, 1, 1,
                       &size) != 1) {
        return {};
    }
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 hdr = 0, seq = 0;
    const KURO_UINT32 rc = kuro_rtp_createMsg(&out, psd, 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID, &hdr,
                                              &size, &seq, nullptr);
    vamcmsg_free(psd);
    if (rc != 1) return {};
    Bytes message(out, out + size);
    kuro_rtp_freeMsg(out);
    return message;
}

// An ID3v2.4 tag titled "Song" whose PRIV frame inflates to `inflated` zero bytes, wrapped as a
// PSD datagram: 31 MB fit in about 31 KB.
Bytes bombDatagram(uint32_t inflated = 31u << 20) {
    Bytes plain(inflated, 0);
    plain[0] = 'o';
    Bytes packed(compressBound(plain.size()));
    uLongf packedSize = packed.size();
    if (compress2(packed.data(), &packedSize, plain.data(), plain.size(), 9) != Z_OK) return {};
    packed.resize(packedSize);
    Bytes area = {'T', 'I', 'T', '2', 0, 0, 0, 5, 0, 0, 0, 'S', 'o', 'n', 'g', 'P', 'R', 'I', 'V'};
    syncsafe(area, static_cast<uint32_t>(4 + packed.size()));
    area.insert(area.end(), {0x00, 0x09});  // compressed, with its data length
    syncsafe(area, inflated);
    area.insert(area.end(), packed.begin(), packed.end());
    Bytes tag = {'I', 'D', '3', 4, 0, 0};
    syncsafe(tag, static_cast<uint32_t>(area.size()));
    tag.insert(tag.end(), area.begin(), area.end());
    return wrapTag(tag);
}

// A typical PSD datagram of about 600 bytes with this title.
Bytes goodDatagram(const std::string &title) {
    KURO_VAM_HANDLE_t h = 0;
    kuro_vam_allocPsdMsg(&h);
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_setPsdTitle(h, title.c_str());
    kuro_vam_setPsdArtist(h, "Miles Davis, John Coltrane, Cannonball Adderley, Bill Evans");
    kuro_vam_setPsdAlbum(h, "Kind of Blue (50th Anniversary Collector's Edition, Disc One)");
    kuro_vam_setPsdGenre(h, "Jazz");
    kuro_vam_setPsdComment(h, "Now playing on the station",
                           "Recorded at Columbia 30th Street Studio, New York, in 1959. "
                           "Remastered from the original three-track session tapes, with the "
                           "studio sequence restored and the alternate takes that followed.");
    kuro_vam_setPsdCommercial(h, "USD11.99", "20301231", "http://shop.station.example/buy", "1",
                              "The Station Record Shop", "Kind of Blue, two discs, with booklet");
    Bytes datagram;
    KURO_VAM_ID3_MSG_t *tag = nullptr;
    if (kuro_vam_getId3PsdMsg(h, &tag) == 1) {
        datagram = wrapTag(Bytes(tag->tag, tag->tag + tag->len));
        kuro_vam_freeId3PsdMsg(tag);
    }
    kuro_vam_deletePsdMsg(h);
    return datagram;
}

// What the relay does with one stored message: parse it and take the canonical tag. The title
// goes to *title when asked for.
bool relayOne(KURO_VAM_HANDLE_t h, std::string *title = nullptr) {
    KURO_UINT16 contentId = 0;
    KURO_VAM_ID3_MSG_t *tag = nullptr;
    if (kuro_vam_parsePsdMsg(h, &contentId) != 1 || kuro_vam_getId3PsdMsg(h, &tag) != 1) {
        return false;
    }
    benchmark::DoNotOptimize(tag->tag);
    kuro_vam_freeId3PsdMsg(tag);
    if (title != nullptr) {
        KURO_CHAR *text = kuro_vam_getPsdTitle(h);
        *title = text != nullptr ? text : "";
        std::free(text);
    }
    return true;
}

void receiveFromBuffer(benchmark::State &state, Bytes datagram) {
    std::int64_t accepted = 0;
    for (auto _ : state) {
        KURO_VAM_HANDLE_t h = 0;
        kuro_vam_allocPsdMsg(&h);
        if (kuro_vam_recvPsdMsgFromBuffer(h, datagram.data(),
                                          static_cast<KURO_UINT32>(datagram.size())) == 1 &&
            relayOne(h)) {
            ++accepted;
        }
        kuro_vam_deletePsdMsg(h);
    }
    state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
    state.counters["accepted"] =
        benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kAvgIterations);
}

void BM_GoodMessage(benchmark::State &state) {
    receiveFromBuffer(state, goodDatagram("So What (Take 3)"));
}
BENCHMARK(BM_GoodMessage)->Unit(benchmark::kMicrosecond);

void BM_Bomb(benchmark::State &state) {
    receiveFromBuffer(state, bombDatagram());
}
BENCHMARK(BM_Bomb)->Unit(benchmark::kMicrosecond);

// Counts what the ID3 codec asks of its allocator: bytes in all and the largest block.
struct AllocationCount {
    static inline std::size_t total = 0, largest = 0;
    static void *allocate(std::size_t size) {
        total += size;
        largest = std::max(largest, size);
        return std::malloc(size);
    }
    static void *resize(void *block, std::size_t size) {
        total += size;
        largest = std::max(largest, size);
        return std::realloc(block, size);
    }
};

// The memory one bomb makes the receiver take: what the codec allocates while one bomb goes
// through the receive path, in MB (the process's resident size is not a reliable measure in
// every sandbox).
void BM_BombMemory(benchmark::State &state) {
    Bytes datagram = bombDatagram();
    const id3_allocator saved =
        id3_set_allocator({AllocationCount::allocate, AllocationCount::resize});
    AllocationCount::total = AllocationCount::largest = 0;
    for (auto _ : state) {
        KURO_VAM_HANDLE_t h = 0;
        kuro_vam_allocPsdMsg(&h);
        kuro_vam_recvPsdMsgFromBuffer(h, datagram.data(),
                                      static_cast<KURO_UINT32>(datagram.size()));
        relayOne(h);
        kuro_vam_deletePsdMsg(h);
    }
    id3_set_allocator(saved);
    const double mb = 1024.0 * 1024.0;
    state.counters["codec_alloc_MB"] =
        static_cast<double>(AllocationCount::total) / mb / static_cast<double>(state.iterations());
    state.counters["largest_block_MB"] = static_cast<double>(AllocationCount::largest) / mb;
}
BENCHMARK(BM_BombMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

KURO_SINT32 freePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    explicit Sender(KURO_SINT32 port) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
    }
    ~Sender() { ::close(fd); }
    void send(const Bytes &datagram) const {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
    }
};

// Receives and relays on `port` until the message titled "end" arrives or `deadline` passes;
// counts good messages (titled "good ...") in *good.
void relayUntilEnd(KURO_SINT32 port, std::atomic<int> *good, Clock::time_point deadline,
                   std::atomic<bool> *done) {
    while (!done->load() && Clock::now() < deadline) {
        KURO_VAM_HANDLE_t h = 0;
        kuro_vam_allocPsdMsg(&h);
        std::string title;
        if (kuro_vam_recvPsdMsg(h, port) == 1 && relayOne(h, &title)) {
            if (title == "end") done->store(true);
            if (title.rfind("good ", 0) == 0) ++*good;
        }
        kuro_vam_deletePsdMsg(h);
    }
}

// 1,000 good messages a second and 10 bombs a second for `seconds` seconds through the UDP
// receive path; counts the good messages that came through.
void BM_BombLoad(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    const KURO_SINT32 port = freePort();
    KURO_UINT32 granted = 0;
    if (kuro_vam_openPsdRecv(port, &granted) != 1) state.SkipWithError("endpoint");
    const Bytes bomb = bombDatagram();
    std::vector<Bytes> goods;
    for (int i = 0; i < 100; ++i) goods.push_back(goodDatagram("good " + std::to_string(i)));
    const Bytes end = goodDatagram("end");
    int sentGood = 0, sentBombs = 0;
    std::atomic<int> received{0};
    for (auto _ : state) {
        received = 0;
        sentGood = sentBombs = 0;
        std::atomic<bool> done{false};
        const Clock::time_point start = Clock::now();
        std::thread relay(relayUntilEnd, port, &received,
                          start + std::chrono::seconds(seconds + 30), &done);
        Sender sender(port);
        for (int ms = 0; ms < seconds * 1000; ++ms) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
            sender.send(goods[ms % goods.size()]);
            ++sentGood;
            if (ms % 100 == 50) {
                sender.send(bomb);
                ++sentBombs;
            }
        }
        while (!done.load()) {  // "end" may itself be lost behind a backlog: repeat it
            sender.send(end);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        relay.join();
    }
    state.counters["good_sent"] = sentGood;
    state.counters["bombs_sent"] = sentBombs;
    state.counters["good_received"] = received.load();
    state.counters["good_lost"] = sentGood - received.load();
    state.counters["rcvbuf_granted"] = granted;
}
BENCHMARK(BM_BombLoad)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of 1,000 good messages sent while the receiver pauses for 50 ms: how many the receive
// buffer holds.
void BM_BurstDuringPause(benchmark::State &state) {
    const KURO_SINT32 port = freePort();
    KURO_UINT32 granted = 0;
    if (kuro_vam_openPsdRecv(port, &granted) != 1) state.SkipWithError("endpoint");
    std::vector<Bytes> goods;
    for (int i = 0; i < 100; ++i) goods.push_back(goodDatagram("good " + std::to_string(i)));
    const Bytes end = goodDatagram("end");
    std::atomic<int> received{0};
    for (auto _ : state) {
        received = 0;
        std::atomic<bool> done{false};
        Sender sender(port);
        for (int i = 0; i < 1000; ++i) sender.send(goods[i % goods.size()]);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::thread relay(relayUntilEnd, port, &received, Clock::now() + std::chrono::seconds(30),
                          &done);
        while (!done.load()) {
            sender.send(end);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        relay.join();
    }
    state.counters["burst"] = 1000;
    state.counters["survived"] = received.load();
    state.counters["rcvbuf_granted"] = granted;
}
BENCHMARK(BM_BurstDuringPause)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
