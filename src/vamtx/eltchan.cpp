// EL channel queue: a pointer-mode inter-thread queue with a flush gate and two user flags. The
// queue carries buffer addresses at the host's pointer width, so a 64-bit address travels whole.
#include "eltchan.h"

#include <unistd.h>

#include <atomic>
#include <new>

#include "itc.h"
#include "mem.h"

namespace {

constexpr const CHAR *kSource = "eltchan";
constexpr UINT32 kOk = 1;
constexpr UINT32 kFail = 2;
constexpr useconds_t kGateStepUs = 100000;
constexpr UINT32 kAddressWidth = sizeof(CHAR *);

}  // namespace

// The channel record. The queue comes first so that the handle can be handed to the queue
// operations as it is. `access` is the flush gate: written by eltchan_flush, read by senders and
// receivers without a lock, hence atomic. repeat and sync are plain flags of the users.
struct ELTCHANi_t {
    ITC_QUE_HANDLE_t itc;
    std::atomic<UINT32> repeat{0};
    std::atomic<UINT32> sync{0};
    std::atomic<UINT32> access{1};
};

UINT32 eltchan_init(ELTCHAN_t *eltchan) {
    if (eltchan == nullptr) return kFail;
    void *block = mem_get(__LINE__, kSource, sizeof(ELTCHANi_t));
    if (block == nullptr) {
        *eltchan = nullptr;
        return kFail;
    }
    auto *ch = new (block) ELTCHANi_t{};
    if (itc_init(&ch->itc) != ITC_OK) {
        ch->~ELTCHANi_t();
        mem_release(__LINE__, kSource, block);
        *eltchan = nullptr;
        return kFail;
    }
    *eltchan = ch;
    return kOk;
}

UINT32 eltchan_open(ELTCHAN_t eltchan, UINT32 depth) {
    if (eltchan == nullptr || depth == 0) return kFail;
    return itc_open(&eltchan->itc, depth, kAddressWidth, ITC_QUE_MODE_PTR_COPY) == ITC_OK ? kOk
                                                                                          : kFail;
}

UINT32 eltchan_close(ELTCHAN_t *eltchan) {
    if (eltchan == nullptr || *eltchan == nullptr) return kFail;
    ELTCHANi_t *ch = *eltchan;
    const UINT32 rc = itc_close(&ch->itc) == ITC_OK ? kOk : kFail;
    pthread_mutex_destroy(&ch->itc.mutex);
    pthread_cond_destroy(&ch->itc.cond);
    ch->~ELTCHANi_t();
    mem_release(__LINE__, kSource, ch);
    *eltchan = nullptr;
    return rc;
}

UINT32 eltchan_send(ELTCHAN_t eltchan, CHAR *buffer) {
    if (eltchan == nullptr || buffer == nullptr) return kFail;
    while (eltchan->access.load(std::memory_order_acquire) == 0) ::usleep(kGateStepUs);
    return itc_send(&eltchan->itc, buffer, kAddressWidth) == ITC_OK ? kOk : kFail;
}

UINT32 eltchan_recv(ELTCHAN_t eltchan, CHAR **buffer, UINT32 to_msec) {
    if (eltchan == nullptr || buffer == nullptr) return kFail;
    if (eltchan->access.load(std::memory_order_acquire) == 0) return kFail;
    void *got = nullptr;
    UINT32 size = 0;
    if (itc_recv(&eltchan->itc, &got, &size, to_msec) != ITC_OK) {
        *buffer = nullptr;
        return kFail;
    }
    *buffer = static_cast<CHAR *>(got);
    return kOk;
}

UINT32 eltchan_flush(ELTCHAN_t eltchan) {
    if (eltchan == nullptr) return kFail;
    eltchan->access.store(0, std::memory_order_release);
    void *got = nullptr;
    UINT32 size = 0;
    while (itc_recv(&eltchan->itc, &got, &size, 0) == ITC_OK) mem_release(__LINE__, kSource, got);
    eltchan->access.store(1, std::memory_order_release);
    return kOk;
}

namespace {

UINT32 setFlag(ELTCHAN_t eltchan, std::atomic<UINT32> ELTCHANi_t::*flag, UINT32 value) {
    if (eltchan == nullptr || value > 1) return kFail;
    (eltchan->*flag).store(value);
    return kOk;
}

UINT32 getFlag(ELTCHAN_t eltchan, std::atomic<UINT32> ELTCHANi_t::*flag, UINT32 *value) {
    if (eltchan == nullptr || value == nullptr) return kFail;
    *value = (eltchan->*flag).load();
    return kOk;
}

}  // namespace

UINT32 eltchan_setRepeat(ELTCHAN_t eltchan, UINT32 repeat) {
    return setFlag(eltchan, &ELTCHANi_t::repeat, repeat);
}
UINT32 eltchan_getRepeat(ELTCHAN_t eltchan, UINT32 *repeat) {
    return getFlag(eltchan, &ELTCHANi_t::repeat, repeat);
}
UINT32 eltchan_setSync(ELTCHAN_t eltchan, UINT32 sync) {
    return setFlag(eltchan, &ELTCHANi_t::sync, sync);
}
UINT32 eltchan_getSync(ELTCHAN_t eltchan, UINT32 *sync) {
    return getFlag(eltchan, &ELTCHANi_t::sync, sync);
}

UINT32 eltchan_getQueCnt(ELTCHAN_t eltchan, UINT32 *queCnt) {
    if (eltchan == nullptr || queCnt == nullptr) return kFail;
    ITC_QUE_STAT_t stat{};
    if (itc_stat(&eltchan->itc, &stat) != ITC_OK) return kFail;
    *queCnt = stat.numBuffUsed;
    return kOk;
}
