// PSD handle throughput in messages per second: the receive path of one datagram (transport
// header and CRC, PSD header, tag parse, validation, re-render of the canonical tag) and the
// send path (validate, render, PSD header, transport header). The baseline in the same run is the
// ID3 codec alone parsing and re-rendering the same tag, which shows what the PSD layers add.
// Every benchmark also reports the heap allocations one iteration makes ("allocs"): the program
// counts each call of malloc, calloc and realloc (operator new reaches malloc too).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "id3tag.h"
#include "kuro_rtp.h"
#include "kuro_vam.h"

// The C library's own entry points, which the counting ones below forward to.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
}

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

extern "C" {
void *malloc(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void *realloc(void *block, std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}

namespace {

// Reports the allocations per iteration of the benchmark loop that `state` runs.
class AllocationCounter {
  public:
    explicit AllocationCounter(benchmark::State &state)
        : state_(state), start_(gAllocations.load(std::memory_order_relaxed)) {}
    ~AllocationCounter() {
        const auto made = gAllocations.load(std::memory_order_relaxed) - start_;
        state_.counters["allocs"] =
            benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
    }
    AllocationCounter(const AllocationCounter &) = delete;
    AllocationCounter &operator=(const AllocationCounter &) = delete;

  private:
    benchmark::State &state_;
    std::uint64_t start_;
};

using Bytes = std::vector<KURO_UINT8>;

// A typical PSD message: every group filled, about 600 bytes on the wire.
void fillTypical(KURO_VAM_HANDLE_t h) {
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
    kuro_vam_setPsdTitle(h, "So What (Take 3, Alternate Studio Session, Remastered Edition 2009)");
    kuro_vam_setPsdArtist(h, "Miles Davis, John Coltrane, Cannonball Adderley, Bill Evans");
    kuro_vam_setPsdAlbum(h, "Kind of Blue (50th Anniversary Collector's Edition, Disc One)");
    kuro_vam_setPsdGenre(h, "Jazz");
    kuro_vam_setPsdComment(h, "Now playing on the station",
                           "Recorded at Columbia 30th Street Studio, New York, in 1959. "
                           "Remastered from the original three-track session tapes.");
    kuro_vam_setPsdCommercial(h, "USD11.99", "20301231", "http://shop.station.example/buy", "1",
                              "The Station Record Shop",
                              "Kind of Blue, two discs, with the studio sequence and booklet");
    static const KURO_UINT8 id[16] = {0x6f, 0x1b, 0x3c, 0x44, 0x81, 0x9a, 0x4e, 0x0d,
                                      0xb2, 0x6c, 0x10, 0x7e, 0x53, 0x29, 0xaa, 0x01};
    kuro_vam_setPsdUfid(h, "http://catalogue.station.example/recordings", id, sizeof id);
}

Bytes typicalDatagram() {
    KURO_VAM_HANDLE_t h = 0;
    kuro_vam_allocPsdMsg(&h);
    fillTypical(h);
    Bytes datagram;
    KURO_UINT8 *out = nullptr;
    KURO_UINT32 len = 0;
    if (kuro_vam_createPsdMsg(h, 1) == 1 && kuro_vam_sendPsdMsgToBuffer(h, &out, &len) == 1) {
        datagram.assign(out, out + len);
        kuro_rtp_freeMsg(out);
    }
    kuro_vam_deletePsdMsg(h);
    return datagram;
}

void enableAll(KURO_VAM_HANDLE_t h) {
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
}

// One received datagram on a handle: receive, parse, get the canonical tag.
bool receiveOne(KURO_VAM_HANDLE_t h, Bytes &datagram) {
    KURO_UINT16 contentId = 0;
    KURO_VAM_ID3_MSG_t *tag = nullptr;
    if (kuro_vam_recvPsdMsgFromBuffer(h, datagram.data(),
                                      static_cast<KURO_UINT32>(datagram.size())) != 1 ||
        kuro_vam_parsePsdMsg(h, &contentId) != 1 || kuro_vam_getId3PsdMsg(h, &tag) != 1) {
        return false;
    }
    benchmark::DoNotOptimize(tag->tag);
    kuro_vam_freeId3PsdMsg(tag);
    return true;
}

void BM_ReceivePath(benchmark::State &state) {
    Bytes datagram = typicalDatagram();
    KURO_VAM_HANDLE_t h = 0;
    kuro_vam_allocPsdMsg(&h);
    enableAll(h);
    {
        AllocationCounter count(state);
        for (auto _ : state) {
            if (!receiveOne(h, datagram)) state.SkipWithError("receive failed");
        }
    }
    kuro_vam_deletePsdMsg(h);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(datagram.size()));
    state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_ReceivePath);

// As the relay does it: a new handle for every message.
void BM_ReceivePathNewHandleEach(benchmark::State &state) {
    Bytes datagram = typicalDatagram();
    AllocationCounter count(state);
    for (auto _ : state) {
        KURO_VAM_HANDLE_t h = 0;
        kuro_vam_allocPsdMsg(&h);
        enableAll(h);
        if (!receiveOne(h, datagram)) state.SkipWithError("receive failed");
        kuro_vam_deletePsdMsg(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePathNewHandleEach);

void BM_SendPath(benchmark::State &state) {
    KURO_VAM_HANDLE_t h = 0;
    kuro_vam_allocPsdMsg(&h);
    fillTypical(h);
    {
        AllocationCounter count(state);
        for (auto _ : state) {
            KURO_UINT8 *out = nullptr;
            KURO_UINT32 len = 0;
            if (kuro_vam_createPsdMsg(h, 1) != 1 ||
                kuro_vam_sendPsdMsgToBuffer(h, &out, &len) != 1) {
                state.SkipWithError("send failed");
            }
            benchmark::DoNotOptimize(out);
            kuro_rtp_freeMsg(out);
        }
    }
    kuro_vam_deletePsdMsg(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPath);

// Baseline: the codec alone on the same tag, parse and re-render.
void BM_Id3ParseRenderBaseline(benchmark::State &state) {
    const Bytes datagram = typicalDatagram();
    const Bytes tag(datagram.begin() + 16 + 12, datagram.end());
    Bytes out(tag.size() + 64);
    AllocationCounter count(state);
    for (auto _ : state) {
        id3_tag *parsed = id3_tag_parse(tag.data(), static_cast<id3_length_t>(tag.size()));
        if (parsed == nullptr) state.SkipWithError("parse failed");
        const id3_length_t n = id3_tag_render(parsed, nullptr);
        if (n <= out.size()) id3_tag_render(parsed, out.data());
        benchmark::DoNotOptimize(out.data());
        id3_tag_delete(parsed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Id3ParseRenderBaseline);

}  // namespace
