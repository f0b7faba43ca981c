// memdemo: a station process that leaks on purpose, for trying the memory analyser and memreport.
// Run it with "-mema SECONDS": it waits until the analyser has begun its records, then its thread
// takes five blocks with mem_get and gives back only two, and takes three buffers from a pool set
// and gives back two; memreport on "<folder>/memdemo.mem" and "<folder>/memdemo.mmgr" then
// names the lines that kept them.
#include <time.h>

#include <cmath>
#include <cstdio>

#include "mem.h"
#include "mmgr.h"
#include "sys.h"

namespace {

MMGR_HANDLE_t pools = MMGR_HANDLE_INITIALIZER;

void *worker(void *) {
    void *blocks[5];
    for (void *&b : blocks) b = mem_get(__LINE__, "memdemo", 64);
    mem_release(__LINE__, "memdemo", blocks[1]);
    mem_release(__LINE__, "memdemo", blocks[3]);  // blocks 0, 2 and 4 are dropped on purpose

    void *buffers[3];
    for (void *&b : buffers) b = mmgr_getMem("memdemo", __LINE__, &pools, 100);
    mmgr_freeMem("memdemo", __LINE__, &pools, buffers[0]);
    mmgr_freeMem("memdemo", __LINE__, &pools, buffers[1]);  // buffer 2 is kept on purpose
    std::printf("memdemo: kept 3 blocks and 1 pool buffer\n");
    return nullptr;
}

SYS_THREAD_t threads[] = {
    {const_cast<CHAR *>("memdemo_worker"), worker, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

}  // namespace

int main(int argc, char **argv) {
    CLP_INFO_t clp;
    if (sys_init("memdemo", __LINE__, argc, argv, &clp, nullptr, 1, nullptr) != SYS_OK) {
        std::fprintf(stderr, "memdemo: start-up failed\n");
        return 1;
    }
    if (mmgr_open(&pools, 128, 8, 1024, 4, 8192, 2) != MMGR_OK) {
        std::fprintf(stderr, "memdemo: mmgr_open failed\n");
        return 1;
    }
    // The analyser begins its records once the time-out has passed.
    if (clp.memaTimeout > 0) {
        const double wait = static_cast<double>(clp.memaTimeout) + 0.1;
        const timespec ts{static_cast<time_t>(wait),
                          static_cast<long>((wait - std::floor(wait)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
    sys_setupThreads(threads);
    sys_joinThreads(threads);
    return 0;  // the record files are written out at exit
}
