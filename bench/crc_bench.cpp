// Throughput of the PSD transport CRC (sliced fast path and the one-lookup-per-byte form) next
// to zlib's crc32 on the same buffers. zlib is only the speed reference: its polynomial differs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kuro_crc.h"
#include "kuro_crc_internal.h"

namespace {

std::vector<KURO_UINT8> randomBytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<KURO_UINT8> v(n);
    for (auto &b : v) b = static_cast<KURO_UINT8>(rng());
    return v;
}

void BM_KuroCrc32(benchmark::State &state) {
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    kuro_crc_init(32);
    for (auto _ : state) {
        KURO_UINT32 crc = 0;
        kuro_crc_calc(data.data(), static_cast<KURO_SINT32>(data.size()), &crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KuroCrc32Bytewise(benchmark::State &state) {
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    kuro_crc_init(32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kuro_crci_calcBytewise(data.data(), data.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ZlibCrc32(benchmark::State &state) {
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_KuroCrc32)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_KuroCrc32Bytewise)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
