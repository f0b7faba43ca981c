// The pooled manager's debug file: one per process, shared by every pool set, with a record line
// per buffer handed out or given back (the lines of the memory trace).
#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "cfg.h"
#include "mem.hpp"
#include "memrec.hpp"
#include "mmgr_internal.h"

namespace {

// Guards MMGRi_debugFd: taken after a pool set's mutex by the record lines, alone by mmgr_debug
// and mmgri_debugClose.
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

void mmgri_debugAlloc(const void *buf, UINT32 size, const CHAR *file, UINT32 line) {
    if (!MMGRi_debugOn.load(std::memory_order_acquire)) return;
    pthread_mutex_lock(&MMGRi_debugMutex);
    if (MMGRi_debugFd != nullptr) memi_writeAlloc(MMGRi_debugFd, buf, size, file, line);
    pthread_mutex_unlock(&MMGRi_debugMutex);
}

void mmgri_debugFree(const void *buf, const CHAR *file, UINT32 line) {
    if (!MMGRi_debugOn.load(std::memory_order_acquire)) return;
    pthread_mutex_lock(&MMGRi_debugMutex);
    if (MMGRi_debugFd != nullptr) memi_writeFree(MMGRi_debugFd, buf, file, line);
    pthread_mutex_unlock(&MMGRi_debugMutex);
}

void mmgri_debugClose() {
    replaceDebugFile(nullptr);
}


UINT32 mmgr_debug(const CHAR *pName) SYS_NOEXCEPT {
    CHAR path[kMemrecPathLen];
    switch (memreci_recordFileName(pName != nullptr ? pName : "", ".mmgr", path)) {
        case MemrecName::kInFolder:
            break;
        case MemrecName::kNoFolder:
            MMGRi_error.note(__LINE__, "cfg_getValF failed [ %s ]", errorTextOf(cfg_error));
            break;
        case MemrecName::kFolderTooLong:
            return MMGRi_error.fail(
                __LINE__, MMGR_ERROR,
                "record file folder too long (a name has at most %zu characters)",
                kMemrecPathLen - 1);
    }
    FILE *stream = memreci_openRecordFile(path);
    if (stream == nullptr)
        return MMGRi_error.fail(__LINE__, MMGR_ERROR, "fopen failed for \"%s\"", path);
    replaceDebugFile(stream);
    return MMGR_OK;
}
