// Throughput of the PSD transport CRC (the path the processor allows, the sliced table path and
// the one-lookup-per-byte form) next to zlib's crc32 on the same buffers, with the ratios of the
// medians at the end. zlib is only the speed reference: its polynomial differs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kuro_crc.h"
#include "kuro_crc_internal.h"
#include "median_ratios.h"

namespace {

// Seeded with the fixed value 1, so every benchmark and every run hashes the same bytes; each byte
// keeps the low eight bits of one generator output.
std::vector<KURO_UINT8> randomBytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<KURO_UINT8> v(n);
    for (auto &b : v) b = static_cast<KURO_UINT8>(rng());
    return v;
}

void BM_KuroCrc32(benchmark::State &state) {
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    // Called once outside the timed loop, so only kuro_crc_calc is measured.
    kuro_crc_init(32);
    for (auto _ : state) {
        // Reset on every pass so each iteration starts from the same value over the same buffer.
        KURO_UINT32 crc = 0;
        // The size is cast to a signed 32-bit count; the largest argument, 1048576, fits easily.
        kuro_crc_calc(data.data(), static_cast<KURO_SINT32>(data.size()), &crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KuroCrc32Table(benchmark::State &state) {
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(kuro_crci_crc32Table(data.data(), data.size()));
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
        // zlib's starting value is 0; each pass computes the whole buffer afresh.
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int kRepetitions = 5;
// 1 << 10 and 1 << 20 give the names BM_KuroCrc32/1024 and BM_KuroCrc32/1048576, which main's
// ratio list must match exactly.
BENCHMARK(BM_KuroCrc32)->Arg(1 << 10)->Arg(1 << 20)->Repetitions(kRepetitions);
BENCHMARK(BM_KuroCrc32Table)->Arg(1 << 10)->Arg(1 << 20)->Repetitions(kRepetitions);
// Registered without repetitions and kept out of the ratios.
BENCHMARK(BM_KuroCrc32Bytewise)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(1 << 10)->Arg(1 << 20)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char **argv) {
    // Each entry gives a label, our benchmark's name, the reference benchmark's name and the name
    // printed for the reference.
    return bench::runWithRatios(
        argc, argv,
        {{"CRC-32, 1 KiB", "BM_KuroCrc32/1024", "BM_ZlibCrc32/1024", "zlib crc32"},
         {"CRC-32, 1 MiB", "BM_KuroCrc32/1048576", "BM_ZlibCrc32/1048576", "zlib crc32"},
         {"CRC-32 table path, 1 KiB", "BM_KuroCrc32Table/1024", "BM_ZlibCrc32/1024", "zlib crc32"},
         {"CRC-32 table path, 1 MiB", "BM_KuroCrc32Table/1048576", "BM_ZlibCrc32/1048576",
          "zlib crc32"}});
}
