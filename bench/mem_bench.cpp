// Taking and giving back one buffer: the pooled manager (mmgr_getMem + mmgr_freeMem on one pool
// set) next to malloc/free and the tracked allocator (mem_get/mem_release, tracing off), for a
// small, a mid and a large buffer, from one thread and from four threads sharing the set.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "mem.h"
#include "mmgr.h"

namespace {

// Pool widths; the benchmark's argument is one of them.
constexpr UINT32 kSmall = 64, kMid = 512, kLarge = 4096;
constexpr UINT32 kElements = 64;

MMGR_HANDLE_t &pools() {
    static MMGR_HANDLE_t set = MMGR_HANDLE_INITIALIZER;
    static std::once_flag opened;
    std::call_once(opened, [] {
        if (mmgr_open(&set, kSmall, kElements, kMid, kElements, kLarge, kElements) != MMGR_OK)
            std::abort();
    });
    return set;
}

void touch(void *p) {
    *static_cast<volatile char *>(p) = 1;
    benchmark::DoNotOptimize(p);
}

void BM_Malloc(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        touch(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MemGet(benchmark::State &state) {
    const auto size = static_cast<UINT32>(state.range(0));
    for (auto _ : state) {
        void *p = mem_get(__LINE__, "bench", size);
        touch(p);
        mem_release(__LINE__, "bench", p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MmgrGetMem(benchmark::State &state) {
    const auto size = static_cast<UINT32>(state.range(0));
    MMGR_HANDLE_t &set = pools();
    for (auto _ : state) {
        void *p = mmgr_getMem("bench", __LINE__, &set, size);
        touch(p);
        mmgr_freeMem("bench", __LINE__, &set, p);
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(kSmall)->Arg(kMid)->Arg(kLarge)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_Malloc)->Apply(sizes);
BENCHMARK(BM_MemGet)->Apply(sizes);
BENCHMARK(BM_MmgrGetMem)->Apply(sizes);

}  // namespace
