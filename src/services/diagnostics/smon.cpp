// The system monitor: the table of registered handles, their period timers, and the monitor
// thread that logs the state of each handle once per period (queues through itc_stat, pool sets
// through mmgr_stat, status functions by calling them).
#include "smon.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cboundary.hpp"
#include "itc.h"
#include "log.h"
#include "mmgr.h"
#include "smon_internal.h"
#include "sys.h"
#include "tmr.h"

#define SMON_LOG(levels, ...) log_print(__LINE__, "smon", (levels), __VA_ARGS__)

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);
constexpr UINT32 kLog2 = LOG_LEVELS(2, 2);
constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;
// The timers count time left in a signed 32-bit number of microseconds.
constexpr UINT32 kMaxPeriodMs = 2147483;
constexpr long kPassSleepNs = 10'000'000L;  // 10 ms

constinit ModuleError SMONi_error{"smon"};

// One registration. Written whole by smon_regHandle before the count includes it; afterwards
// only the monitor thread touches timeLeft and the timer.
struct SMONi_HANDLE_INFO_t {
    void *handle;            // the queue or pool set (null for FUNC)
    SMON_FUNC_t funcHandle;  // the status function (null for the other kinds)
    TMR_HANDLE_t *timerHandle;
    UINT32 type;     // an SMON_HANDLE_TYPE_t
    UINT32 timeout;  // period in microseconds
    SINT32 timeLeft;
    CHAR desc[SMON_DESC_LEN];
};

SMONi_HANDLE_INFO_t SMONi_sysInfo[SMON_MAX_HANDLES];
// Entries below the count are complete: registrations store it with release after filling the
// entry, the monitor thread loads it with acquire. Registrations hold SMONi_mutex.
std::atomic<UINT32> SMONi_handleCount{0};
pthread_mutex_t SMONi_mutex = PTHREAD_MUTEX_INITIALIZER;
// The status text being built; the monitor thread's own.
CHAR SMONi_msgBuff[SMON_MSG_LEN];

std::atomic<bool> SMONi_started{false};
std::atomic<UINT32> SMONi_records{0};

void *smoni_monThread(void *arg);

// The one-entry thread list; it stays valid while the thread lives.
SYS_THREAD_t SMONi_threadList[2] = {
    {const_cast<CHAR *>(SMON_THREAD_NAME), smoni_monThread, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

const CHAR *openedText(BOOL opened) {
    return opened == 1 ? "stat:OPENED" : "stat:NOT_OPENED";
}

const CHAR *modeText(UINT32 mode) {
    switch (mode) {
        case ITC_QUE_MODE_COPY:
            return "NORMAL_COPY";
        case ITC_QUE_MODE_ZERO_COPY:
            return "ZERO_COPY";
        case ITC_QUE_MODE_PTR_COPY:
            return "PTR_COPY";
        default:
            return "UNKNOWN";
    }
}

void itcText(void *handle) {
    if (handle == nullptr) {
        std::snprintf(SMONi_msgBuff, sizeof SMONi_msgBuff, "handle is NULL");
        return;
    }
    ITC_QUE_STAT_t st{};
    if (itc_stat(static_cast<ITC_QUE_HANDLE_t *>(handle), &st) != ITC_OK) {
        std::snprintf(SMONi_msgBuff, sizeof SMONi_msgBuff, "itc_stat failed");
        return;
    }
    std::snprintf(SMONi_msgBuff, sizeof SMONi_msgBuff,
                  "%s, mode = %s, %s = %d, %s = %d, %s = %d, %s = %d", openedText(st.opened),
                  modeText(st.mode), "length", static_cast<int>(st.length), "width",
                  static_cast<int>(st.width), "highMark", static_cast<int>(st.highMark),
                  "numBuffUsed", static_cast<int>(st.numBuffUsed));
}

void mmgrText(void *handle) {
    MMGR_STAT_t st;
    std::memset(&st, 0, sizeof st);
    mmgr_stat(static_cast<MMGR_HANDLE_t *>(handle), &st);
    const auto n = [](UINT32 v) { return static_cast<int>(v); };
    std::snprintf(SMONi_msgBuff, sizeof SMONi_msgBuff,
                  "%s, %s = {%d, %d, %d}, %s = {%d, %d, %d},            %s = {%d, %d, %d}",
                  openedText(st.opened), "length", n(st.length[0]), n(st.length[1]),
                  n(st.length[2]), "width", n(st.width[0]), n(st.width[1]), n(st.width[2]),
                  "highMark", n(st.highMark[0]), n(st.highMark[1]), n(st.highMark[2]));
}

void funcText(SMON_FUNC_t func) {
    const CHAR *text = func != nullptr ? func() : nullptr;
    std::snprintf(SMONi_msgBuff, sizeof SMONi_msgBuff, "%s", text != nullptr ? text : "");
}

// Logs the entry's record when its period has run out, and starts its next period.
void visit(SMONi_HANDLE_INFO_t &e) {
    if (tmr_check(e.timerHandle, &e.timeLeft) != 1) return;
    e.timeLeft = static_cast<SINT32>(e.timeout);
    switch (e.type) {
        case SMON_HANDLE_TYPE_ITC:
            itcText(e.handle);
            break;
        case SMON_HANDLE_TYPE_MMGR:
            mmgrText(e.handle);
            break;
        case SMON_HANDLE_TYPE_FUNC:
            funcText(e.funcHandle);
            break;
        default:
            SMON_LOG(kAlways, "invalid handle type(%d) received", static_cast<int>(e.type));
            return;
    }
    if (tmr_setup(e.timerHandle, static_cast<UINT32>(e.timeLeft)) == 1) {
        SMON_LOG(kLog2, "\"%s\"[ %s ]", e.desc, SMONi_msgBuff);
        SMONi_records.fetch_add(1, std::memory_order_relaxed);
        SMONi_msgBuff[0] = '\0';
    } else {
        SMON_LOG(kAlways, "tmr_setup failed");
    }
}

void *smoni_monThread(void *) {
    const timespec pause{0, kPassSleepNs};
    for (;;) {
        smoni_pass();
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

bool validType(UINT32 type) {
    return type == SMON_HANDLE_TYPE_ITC || type == SMON_HANDLE_TYPE_MMGR ||
           type == SMON_HANDLE_TYPE_FUNC;
}

UINT32 refuseFull(UINT32 n) {
    SMON_LOG(kLog1, "unable to register reg count(%d) exceeded %d)", static_cast<int>(n),
             SMON_MAX_HANDLES);
    return SMONi_error.fail(__LINE__, SMON_ERROR, "unable to register reg count(%d) exceeded %d)",
                            static_cast<int>(n), SMON_MAX_HANDLES);
}

// Fills and arms the next entry; called with SMONi_mutex held.
UINT32 addEntry(UINT32 type, void *handle, const CHAR *desc, UINT32 timeoutMs) {
    const UINT32 n = SMONi_handleCount.load(std::memory_order_relaxed);
    if (n >= SMON_MAX_HANDLES) return refuseFull(n);  // filled while this caller waited
    SMONi_HANDLE_INFO_t &e = SMONi_sysInfo[n];
    e = SMONi_HANDLE_INFO_t{};
    std::snprintf(e.desc, sizeof e.desc, "%s", desc != nullptr ? desc : "");
    e.type = type;
    if (type == SMON_HANDLE_TYPE_FUNC)
        e.funcHandle = reinterpret_cast<SMON_FUNC_t>(handle);
    else
        e.handle = handle;
    e.timeout = timeoutMs * 1000u;
    e.timeLeft = static_cast<SINT32>(e.timeout);
    if (tmr_create(&e.timerHandle) != 1) {
        SMON_LOG(kLog1, "tmr_create failed");
        return SMONi_error.fail(__LINE__, SMON_ERROR, "tmr_create failed");
    }
    if (tmr_setup(e.timerHandle, static_cast<UINT32>(e.timeLeft)) != 1) {
        SMON_LOG(kAlways, "tmr_setup failed");
        tmr_destroy(e.timerHandle);
        e.timerHandle = nullptr;
        return SMONi_error.fail(__LINE__, SMON_ERROR, "tmr_setup failed");
    }
    SMONi_handleCount.store(n + 1, std::memory_order_release);
    return SMON_OK;
}

UINT32 regHandle(UINT32 type, void *handle, const CHAR *desc, UINT32 timeoutMs) {
    // A type the monitor cannot show would be logged at every pass once its period ran out.
    if (!validType(type)) {
        SMON_LOG(kAlways, "invalid handle type(%d) received", static_cast<int>(type));
        return SMONi_error.fail(__LINE__, SMON_ERROR, "invalid handle type(%d) received",
                                static_cast<int>(type));
    }
    if (timeoutMs > kMaxPeriodMs) {
        SMON_LOG(kLog1, "period %u ms is longer than %u ms", timeoutMs, kMaxPeriodMs);
        return SMONi_error.fail(__LINE__, SMON_ERROR, "period %u ms is longer than %u ms",
                                timeoutMs, kMaxPeriodMs);
    }
    const UINT32 count = SMONi_handleCount.load(std::memory_order_acquire);
    if (count >= SMON_MAX_HANDLES) return refuseFull(count);
    if (pthread_mutex_lock(&SMONi_mutex) != 0) {
        SMON_LOG(kLog1, "pthread_mutex_lock failed");
        return SMONi_error.fail(__LINE__, SMON_ERROR, "pthread_mutex_lock failed");
    }
    const UINT32 rc = addEntry(type, handle, desc, timeoutMs);
    if (pthread_mutex_unlock(&SMONi_mutex) != 0) {
        SMON_LOG(kLog1, "pthread_mutex_unlock failed");
        return SMONi_error.fail(__LINE__, SMON_ERROR, "pthread_mutex_unlock failed");
    }
    return rc;
}

UINT32 init() {
    if (SMONi_started.load()) return SMON_OK;
    SMONi_threadList[0].tid = pthread_t{};
    if (sys_setupThreads(SMONi_threadList) != SYS_OK || SMONi_threadList[0].tid == pthread_t{}) {
        SMON_LOG(kLog1, "sys_setupThreads failed");
        return SMONi_error.fail(__LINE__, SMON_ERROR, "sys_setupThreads failed");
    }
    SMONi_started = true;
    return SMON_OK;
}

}  // namespace

void smoni_pass() {
    const UINT32 n = SMONi_handleCount.load(std::memory_order_acquire);
    for (UINT32 i = 0; i < n; ++i) visit(SMONi_sysInfo[i]);
}

void smoni_reset() {
    const UINT32 n = SMONi_handleCount.exchange(0);
    for (UINT32 i = 0; i < n; ++i) {
        tmr_destroy(SMONi_sysInfo[i].timerHandle);
        SMONi_sysInfo[i] = SMONi_HANDLE_INFO_t{};
    }
    SMONi_records = 0;
}

UINT32 smon_init(void) SYS_NOEXCEPT {
    return cBoundary(SMONi_error, SMON_ERROR, [] { return init(); });
}

UINT32 smon_regHandle(UINT32 type, void *handle, const CHAR *desc, UINT32 timeout) SYS_NOEXCEPT {
    return cBoundary(SMONi_error, SMON_ERROR,
                     [&] { return regHandle(type, handle, desc, timeout); });
}

UINT32 smon_regFunc(SMON_FUNC_t func, const CHAR *desc, UINT32 timeout) SYS_NOEXCEPT {
    return smon_regHandle(SMON_HANDLE_TYPE_FUNC, reinterpret_cast<void *>(func), desc, timeout);
}

UINT32 smon_stat(SMON_STAT_t *stat) SYS_NOEXCEPT {
    if (stat == nullptr)
        return SMONi_error.fail(__LINE__, SMON_ERROR, "smon_stat called with NULL");
    stat->init = SMONi_started.load() ? 1 : 0;
    stat->handleCount = SMONi_handleCount.load(std::memory_order_acquire);
    stat->records = SMONi_records.load(std::memory_order_relaxed);
    return SMON_OK;
}

UINT32 smon_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    SMONi_error.handOut(lastRetCode, lastErrorStr);
    return SMON_OK;
}
