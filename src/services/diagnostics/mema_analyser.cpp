// The memory analyser ("-mema timeout"): mem_init opens the process's record file and starts the
// thread "memi_monThread", which waits for the time-out and then turns on the tracing of mem_get
// and mem_release, whose record lines go to that file.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "cfg.h"
#include "err.hpp"
#include "log.h"
#include "mem.h"
#include "mem.hpp"
#include "memrec.hpp"
#include "sys.h"

#define MEM_LOG(levels, ...) log_print(__LINE__, "mem", (levels), __VA_ARGS__)

namespace {

constexpr UINT32 kMemOk = 1;
constexpr UINT32 kMemFail = 2;
constexpr UINT32 kLevel1 = LOG_LEVELS(1, 1);
// The analyser thread's sleeps once tracing is on: 50 years each.
constexpr time_t kForever = 1576800000;
// Longest wait before tracing starts (a larger time-out waits this long): about 68 years.
constexpr double kMaxTimeoutUsec = 2.0e15;

// Seconds to wait before tracing starts. Written by mem_init before the thread starts.
FLOAT32 MEMi_timeout = 0;
// mem_init runs once: its thread list and record stream live for the rest of the process.
std::atomic<bool> MEMi_started{false};

// Sleeps `usec` microseconds, on across interruptions.
void sleepUsec(uint64_t usec) {
    timespec left{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The time-out in whole microseconds (truncated); 0 for a time-out that is not above 0.
uint64_t timeoutUsec(FLOAT32 timeout) {
    const double usec = static_cast<double>(timeout) * 1000000.0;
    if (!(usec > 0)) return 0;  // also NaN
    return static_cast<uint64_t>(std::trunc(usec < kMaxTimeoutUsec ? usec : kMaxTimeoutUsec));
}

void *memi_monThread(void *) {
    MEM_LOG(kLevel1, "memi_activateThread is up and sleeping for %f secs",
            static_cast<double>(MEMi_timeout));
    sleepUsec(timeoutUsec(MEMi_timeout));
    mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
    MEM_LOG(kLevel1, "memory debug is enabled");
    for (;;) sleepUsec(static_cast<uint64_t>(kForever) * 1000000);
    return nullptr;
}

SYS_THREAD_t MEMi_threads[] = {
    {const_cast<CHAR *>("memi_monThread"), memi_monThread, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

}  // namespace

UINT32 mem_init(const CHAR *pname, FLOAT32 timeout) SYS_NOEXCEPT {
    if (pname == nullptr) pname = "";
    CHAR path[kMemrecPathLen];
    switch (memreci_recordFileName(pname, ".mem", path)) {
        case MemrecName::kInFolder:
            break;
        case MemrecName::kNoFolder:
            MEM_LOG(kLevel1, "cfg_getValF failed [ %s ]", errorTextOf(cfg_error));
            break;
        case MemrecName::kFolderTooLong:
            MEM_LOG(kLevel1, "record file folder too long (a name has at most %zu characters)",
                    kMemrecPathLen - 1);
            return kMemFail;
    }
    if (MEMi_started.exchange(true)) {
        MEM_LOG(kLevel1, "memory analyser already started");
        return kMemFail;
    }
    MEMi_timeout = timeout;
    FILE *records = memreci_openRecordFile(path);
    if (records == nullptr) {
        MEM_LOG(kLevel1, "fopen failed for \"%s\"", path);
        MEMi_started = false;
        return kMemFail;
    }
    memi_setRecordStream(records);
    if (sys_setupThreads(MEMi_threads) != SYS_OK) {
        MEM_LOG(kLevel1, "sys_setupThreads failed");
        return kMemFail;
    }
    return kMemOk;
}
