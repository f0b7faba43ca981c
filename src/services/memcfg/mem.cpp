// Tracked allocation: the system allocator behind one process-wide mutex, with a trace record per
// allocation and release while tracing is on and a record stream is open.
#include "mem.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "clock.hpp"
#include "mem.hpp"
#include "threadname.hpp"

namespace {

constexpr UINT32 kMemOk = 1;
constexpr UINT32 kMemFail = 2;

// Serialises every allocation and release with its trace record; also held between
// MEM_CONTROL_LOCK and MEM_CONTROL_UNLOCK. The innermost lock of the system: nothing else is
// locked while it is held.
pthread_mutex_t MEMi_mutex = PTHREAD_MUTEX_INITIALIZER;

// Set in the one thread that holds MEMi_mutex through MEM_CONTROL_LOCK. That thread can neither
// allocate nor lock again, and no other thread can unlock: those calls fail without touching the
// mutex.
thread_local bool t_holdsControlLock = false;

// Tracing on. Read under MEMi_mutex, written without it; a change counts from the next call.
constinit std::atomic<bool> MEMi_trace{false};

// The open record stream, or none. Swapped and used under MEMi_mutex.
FILE *MEMi_dumpFd = nullptr;

bool lockForCall() {
    return !t_holdsControlLock && pthread_mutex_lock(&MEMi_mutex) == 0;
}

// Caller holds MEMi_mutex.
bool tracing() {
    return MEMi_trace.load(std::memory_order_relaxed) && MEMi_dumpFd != nullptr;
}

}  // namespace

void memi_writeAlloc(FILE *out, const void *block, UINT32 nbytes, const CHAR *file, UINT32 line) {
    struct timeval tv {};
    wallClockRead(&tv);
    std::fprintf(out, "alloc:%lld:%u:%s:%d:%ld:%ld:%s\n",
                 static_cast<long long>(reinterpret_cast<intptr_t>(block)), nbytes,
                 file != nullptr ? file : "", static_cast<int>(line), static_cast<long>(tv.tv_sec),
                 static_cast<long>(tv.tv_usec), threadName());
}

void memi_writeFree(FILE *out, const void *block, const CHAR *file, UINT32 line) {
    struct timeval tv {};
    wallClockRead(&tv);
    std::fprintf(out, "free:%llu:%s:%d:%ld:%ld:%s\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block)),
                 file != nullptr ? file : "", static_cast<int>(line), static_cast<long>(tv.tv_sec),
                 static_cast<long>(tv.tv_usec), threadName());
}

bool memi_tracing() {
    return MEMi_trace.load(std::memory_order_relaxed);
}

void *mem_get(UINT32 line, const CHAR *file, UINT32 nbytes) SYS_NOEXCEPT {
    if (!lockForCall()) return nullptr;
    void *block = std::malloc(nbytes);
    if (tracing()) memi_writeAlloc(MEMi_dumpFd, block, nbytes, file, line);
    // The block is the caller's even if the unlock were to fail; this thread holds the mutex,
    // so it cannot.
    pthread_mutex_unlock(&MEMi_mutex);
    return block;
}

void *mem_release(UINT32 line, const CHAR *file, void *ap) SYS_NOEXCEPT {
    if (ap == nullptr) return nullptr;
    if (!lockForCall()) return nullptr;
    if (tracing()) memi_writeFree(MEMi_dumpFd, ap, file, line);
    // Only the pointer's value goes back, as the caller's sign of success; it is taken before the
    // free so that nothing reads the freed pointer itself.
    const auto handedBack = reinterpret_cast<uintptr_t>(ap);
    std::free(ap);
    pthread_mutex_unlock(&MEMi_mutex);
    return reinterpret_cast<void *>(handedBack);
}

UINT32 mem_ctrl(MEM_CONTROL_t ctrl) SYS_NOEXCEPT {
    switch (ctrl) {
        case MEM_CONTROL_LOCK:
            if (!lockForCall()) return kMemFail;
            t_holdsControlLock = true;
            return kMemOk;
        case MEM_CONTROL_UNLOCK:
            if (!t_holdsControlLock) return kMemFail;
            t_holdsControlLock = false;
            return pthread_mutex_unlock(&MEMi_mutex) == 0 ? kMemOk : kMemFail;
        case MEM_CONTROL_DEBUG_ENABLE:
            MEMi_trace.store(true, std::memory_order_relaxed);
            return kMemOk;
        case MEM_CONTROL_DEBUG_DISABLE:
            MEMi_trace.store(false, std::memory_order_relaxed);
            return kMemOk;
    }
    return kMemFail;
}

FILE *memi_setRecordStream(FILE *stream) {
    pthread_mutex_lock(&MEMi_mutex);
    FILE *previous = MEMi_dumpFd;
    MEMi_dumpFd = stream;
    pthread_mutex_unlock(&MEMi_mutex);
    return previous;
}
