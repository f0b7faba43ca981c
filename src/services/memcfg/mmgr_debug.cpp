// The pooled manager's debug stream: one per process, shared by every pool set, with a record line
// per buffer handed out or given back (the lines of the memory trace). mmgr_debug, the memory
// analyser's start-up, opens the file and hands it over here.
#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "mem.hpp"
#include "mmgr.hpp"
#include "mmgr_internal.h"

namespace {

// Guards MMGRi_debugFd: taken after a pool set's mutex by the record lines, alone by mmgr_debug
// and mmgriDebugClose.
pthread_mutex_t MMGRi_debugMutex = PTHREAD_MUTEX_INITIALIZER;
FILE *MMGRi_debugFd = nullptr;
// Whether MMGRi_debugFd is set, so that a set without debug mode takes no further lock.
std::atomic<bool> MMGRi_debugOn{false};

// Makes `stream` the debug file and closes the one before (nullptr: none).
void replaceDebugFile(FILE *stream) {
    pthread_mutex_lock(&MMGRi_debugMutex);
    FILE *previous = MMGRi_debugFd;
    MMGRi_debugFd = stream;
    MMGRi_debugOn.store(stream != nullptr, std::memory_order_release);
    pthread_mutex_unlock(&MMGRi_debugMutex);
    if (previous != nullptr) std::fclose(previous);
}

}  // namespace

void mmgriDebugAlloc(const void *buf, UINT32 size, const CHAR *file, UINT32 line) {
    if (!MMGRi_debugOn.load(std::memory_order_acquire)) return;
    pthread_mutex_lock(&MMGRi_debugMutex);
    if (MMGRi_debugFd != nullptr) memiWriteAlloc(MMGRi_debugFd, buf, size, file, line);
    pthread_mutex_unlock(&MMGRi_debugMutex);
}

void mmgriDebugFree(const void *buf, const CHAR *file, UINT32 line) {
    if (!MMGRi_debugOn.load(std::memory_order_acquire)) return;
    pthread_mutex_lock(&MMGRi_debugMutex);
    if (MMGRi_debugFd != nullptr) memiWriteFree(MMGRi_debugFd, buf, file, line);
    pthread_mutex_unlock(&MMGRi_debugMutex);
}

void mmgriDebugClose() {
    replaceDebugFile(nullptr);
}

void mmgri_setDebugStream(FILE *stream) {
    replaceDebugFile(stream);
}

