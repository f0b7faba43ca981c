// Data records: binary buffers for a tag over the shared-memory log conduit, copied through a
// conduit message (any number of senders) or written in place into the conduit's ring (one
// sending thread, LOG_SET_SINGLE_SENDER_ON).
#include <cstring>

#include "lock.hpp"
#include "log_internal.h"
#include "mem.h"

namespace {

constexpr UINT32 kIpcAlreadyOpen = 0xbad00003;
constexpr UINT32 kSendTimeoutMs = 1000;
// Largest data buffer a record carries; larger ones are refused before anything is allocated.
constexpr UINT32 kMaxDataLen = 1u << 24;

// The shared-memory conduit, opened by the first data record. Guarded by LOGi_smMutex.
pthread_mutex_t LOGi_smMutex = PTHREAD_MUTEX_INITIALIZER;
IPC_CONDUIT_t LOGi_smConduit = -1;
bool LOGi_smOpen = false;

// The single-sender path's next free slot in the ring (the start of the reserved buffer), null
// until the first record. The path is for one sending thread; LOGi_slotMutex only keeps a
// second one from corrupting the ring.
pthread_mutex_t LOGi_slotMutex = PTHREAD_MUTEX_INITIALIZER;
UINT8 *LOGi_nextSlot = nullptr;

UINT32 openConduit() {
    MutexLock lock(LOGi_smMutex);
    if (LOGi_smOpen) return LOG_OK;
    IPC_CONDUIT_t handle = -1;
    const UINT32 rc = ipc_open(const_cast<CHAR *>(LOGi_stat.smName), &handle);
    if (rc != 0 && rc != kIpcAlreadyOpen)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_open failed: [%s]",
                               errorTextOf(ipc_error));
    LOGi_smConduit = handle;
    LOGi_smOpen = true;
    return LOG_OK;
}

// The record's body: user-file switch, tag name padded with NUL, the bytes and one NUL.
void fillBody(UINT8 *body, const CHAR *tagName, const void *buff, UINT32 buffLen) {
    body[LOGX_DATA_USER_FILE_OFFSET] = LOGi_stat.userFileOnOff.load() ? 1 : 0;
    std::memset(body + LOGX_DATA_TAG_OFFSET, 0, LOGX_TAG_NAME_LEN);
    std::memcpy(body + LOGX_DATA_TAG_OFFSET, tagName, strnlen(tagName, LOGX_TAG_NAME_LEN - 1));
    if (buffLen != 0) std::memcpy(body + LOGX_DATA_DATA_OFFSET, buff, buffLen);
    body[LOGX_DATA_DATA_OFFSET + buffLen] = 0;
}

UINT32 sendCopy(const CHAR *tagName, const void *buff, UINT32 buffLen) {
    IPC_MSG_t *msg = nullptr;
    if (ipc_allocMsg(&msg, LOGX_DATA_BODY_LEN(buffLen)) != 0)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_allocMsg failed: [%s]",
                               errorTextOf(ipc_error));
    fillBody(static_cast<UINT8 *>(static_cast<void *>(msg->body)), tagName, buff, buffLen);
    logi_fillHeader(msg, LOGX_DATA_ID, LOGX_DATA_BODY_LEN(buffLen));
    IPC_CONDUIT_t conduit = LOGi_smConduit;
    UINT32 result = LOG_OK;
    if (ipc_send(&conduit, msg, kSendTimeoutMs) != 0)
        result = LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_send function failed: [%s]",
                                 errorTextOf(ipc_error));
    mem_release(__LINE__, "log", msg);
    return result;
}

// Zero-copy set-up: an empty send in the set-up phase reserves the first buffer and hands back
// its start.
UINT32 reserveFirstSlot(IPC_CONDUIT_t &conduit) {
    if (ipc_ctrl(&conduit, IPC_CONTROL_SM_ZERO_COPY_INIT) != 0)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_ctrl function failed: [%s]",
                               errorTextOf(ipc_error));
    IPC_MSG_t msg;
    std::memset(&msg, 0, sizeof msg);
    logi_fillHeader(&msg, LOGX_DATA_ID, 0);
    msg.body = nullptr;
    if (ipc_send(&conduit, &msg, kSendTimeoutMs) != 0 || msg.body == nullptr)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_send failed: [%s]",
                               errorTextOf(ipc_error));
    if (ipc_ctrl(&conduit, IPC_CONTROL_SM_ZERO_COPY_SEND) != 0)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_ctrl function failed: [%s]",
                               errorTextOf(ipc_error));
    LOGi_nextSlot = static_cast<UINT8 *>(static_cast<void *>(msg.body));
    return LOG_OK;
}

UINT32 sendInPlace(const CHAR *tagName, const void *buff, UINT32 buffLen) {
    MutexLock lock(LOGi_slotMutex);
    IPC_CONDUIT_t conduit = LOGi_smConduit;
    if (LOGi_nextSlot == nullptr && reserveFirstSlot(conduit) != LOG_OK) return LOG_ERROR;
    // The record is written into the reserved buffer before the conduit sees it: it must fit.
    IPC_CONDUIT_STAT_t stat;
    if (ipc_condStat(&conduit, &stat) != 0)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_condStat failed: [%s]",
                               errorTextOf(ipc_error));
    const UINT64 need = kLogImageLen + static_cast<UINT64>(LOGX_DATA_BODY_LEN(buffLen));
    if (need > stat.smBuffSize)
        return LOGi_error.fail(__LINE__, LOG_ERROR,
                               "data record of %u bytes does not fit a buffer of %u bytes",
                               static_cast<unsigned>(need), static_cast<unsigned>(stat.smBuffSize));
    UINT8 *body = LOGi_nextSlot + kLogImageLen;
    fillBody(body, tagName, buff, buffLen);
    IPC_MSG_t msg;
    std::memset(&msg, 0, sizeof msg);
    logi_fillHeader(&msg, LOGX_DATA_ID, LOGX_DATA_BODY_LEN(buffLen));
    msg.body = static_cast<decltype(msg.body)>(static_cast<void *>(body));
    if (ipc_send(&conduit, &msg, kSendTimeoutMs) != 0)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_send function failed: [%s]",
                               errorTextOf(ipc_error));
    LOGi_nextSlot = static_cast<UINT8 *>(static_cast<void *>(msg.body));
    return LOG_OK;
}

}  // namespace

void logi_resetData() {
    {
        MutexLock lock(LOGi_smMutex);
        LOGi_smOpen = false;
        LOGi_smConduit = -1;
    }
    MutexLock lock(LOGi_slotMutex);
    LOGi_nextSlot = nullptr;
}

namespace {

UINT32 sendData(const CHAR *tagName, const void *buff, UINT32 buffLen) {
    if (LOGi_stat.doNothing.load(std::memory_order_relaxed)) return LOG_OK;
    if (LOGi_stat.smSwitch != 1) return LOG_ERROR;  // no error line
    if (buffLen > kMaxDataLen || (buff == nullptr && buffLen != 0)) {
        LOGi_stat.dataFailCount.fetch_add(1);
        return LOGi_error.fail(__LINE__, LOG_ERROR, "bad data buffer (%u bytes) passed to log_data",
                               buffLen);
    }
    if (openConduit() != LOG_OK) {
        LOGi_stat.dataFailCount.fetch_add(1);
        return LOG_ERROR;
    }
    const int tag = logi_findTag(tagName);
    if (tag < 0) return LOG_OK;
    const UINT32 result = LOGi_stat.singleSender.load() ? sendInPlace(tagName, buff, buffLen)
                                                        : sendCopy(tagName, buff, buffLen);
    logi_releaseTag(tag);
    if (result != LOG_OK) LOGi_stat.dataFailCount.fetch_add(1);
    return result;
}

}  // namespace

UINT32 log_data(const CHAR *tagName, const void *buff, UINT32 buffLen) SYS_NOEXCEPT {
    return logi_done(sendData(tagName, buff, buffLen));
}

UINT32 log_dataL(const CHAR *const *tagNames, const void *buff, UINT32 buffLen) SYS_NOEXCEPT {
    if (tagNames == nullptr) return LOG_OK;
    for (UINT32 i = 0; i < LOG_MAX_TAG_LIST && tagNames[i] != nullptr; ++i) {
        if (log_data(tagNames[i], buff, buffLen) != LOG_OK) {
            CHAR inner[ERR_STR_LEN];
            logi_copyError(inner);
            return logi_done(LOGi_error.fail(__LINE__, LOG_ERROR,
                                             "log_data function failed for %s tag: [%s]",
                                             tagNames[i], inner));
        }
    }
    return LOG_OK;
}
