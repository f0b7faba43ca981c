// The console key dispatcher: the thread that reads single keys from the terminal on standard
// input and calls the function registered for each, the 128 key slots, and the terminal's
// settings put back at cons_close, at exit, on a signal that ends the process and when the
// thread ends.
#include "cons.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cboundary.hpp"
#include "log.h"
#include "sys.h"
#include "sys.hpp"

#define CONS_LOG(levels, ...) log_print(__LINE__, "cons", (levels), __VA_ARGS__)

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);
constexpr UINT32 kLog2 = LOG_LEVELS(2, 2);
constexpr UINT32 kLog3 = LOG_LEVELS(3, 3);

constinit ModuleError CONSi_error{"cons"};

// One key slot. A registration stores func, then sets init (release); the console thread reads
// init (acquire), then func: it sees no function or a complete one, without a lock.
struct CONSi_REG_FUNC_t {
    std::atomic<BOOL> init{0};
    std::atomic<CONS_FUNC_t> func{nullptr};
};
CONSi_REG_FUNC_t CONSi_funcReg[CONS_KEY_SLOTS];

// The settings standard input had before the thread changed them. Written by the console thread
// before it sets CONSi_ttySaved (release); read after CONSi_ttySaved (acquire) by the restorers,
// one of which may be the signal handler: so only tcsetattr and atomics there.
struct termios CONSi_ttySetting;
std::atomic<bool> CONSi_ttySaved{false};
std::atomic<bool> CONSi_ttyChanged{false};

std::atomic<bool> CONSi_initFlag{false};
std::atomic<bool> CONSi_running{false};
std::atomic<UINT32> CONSi_keys{0};
std::atomic<UINT32> CONSi_dispatched{0};

void *consi_consoleThread(void *arg);

// The one-entry thread list; it stays valid while the thread lives.
SYS_THREAD_t CONSi_threadList[2] = {
    {const_cast<CHAR *>(CONS_THREAD_NAME), consi_consoleThread, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

// Puts the saved settings back; safe in a signal handler.
void restoreTty() {
    if (!CONSi_ttySaved.load(std::memory_order_acquire)) return;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &CONSi_ttySetting) == 0)
        CONSi_ttyChanged.store(false, std::memory_order_relaxed);
}

void restoreAtExit() {
    restoreTty();
}

// Single-key mode: no line editing, no echo, one byte at a time. False when standard input is no
// terminal.
bool enterSingleKeyMode() {
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    CONSi_ttySetting = saved;
    CONSi_ttySaved.store(true, std::memory_order_release);
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    CONSi_ttyChanged.store(true, std::memory_order_relaxed);
    tcflush(STDIN_FILENO, TCIFLUSH);
    return true;
}

void dispatch(unsigned char key) {
    CONSi_keys.fetch_add(1, std::memory_order_relaxed);
    if (key >= CONS_KEY_SLOTS) return;
    CONSi_REG_FUNC_t &slot = CONSi_funcReg[key];
    if (slot.init.load(std::memory_order_acquire) != 1) return;
    const CONS_FUNC_t f = slot.func.load(std::memory_order_acquire);
    if (f == nullptr) return;
    CONSi_dispatched.fetch_add(1, std::memory_order_relaxed);
    f();
}

// Reads keys until standard input ends or fails.
void readKeys() {
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            dispatch(c);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EIO) {
            CONS_LOG(kLog2, "standard input ended: the console reads no more keys");
        } else {
            CHAR buf[kErrnoTextLen];
            CONS_LOG(kLog1, "read of standard input failed: %s", errnoText(errno, buf));
        }
        return;
    }
}

// The thread ends before the process does, and no one joins it: it lets its resources go.
void *ended() {
    pthread_detach(pthread_self());
    CONSi_running = false;
    return nullptr;
}

void *consi_consoleThread(void *) {
    if (!enterSingleKeyMode()) {
        CONS_LOG(kLog2, "standard input is not a terminal: the console reads no keys");
        return ended();
    }
    readKeys();
    restoreTty();
    return ended();
}

UINT32 notInitialised(UINT32 levels) {
    CONS_LOG(levels, "console module is not initialized");
    return CONSi_error.fail(__LINE__, CONS_ERROR, "console module is not initialized");
}

UINT32 init() {
    if (CONSi_initFlag.load()) return CONS_OK;
    CONSi_running = true;
    CONSi_threadList[0].tid = pthread_t{};
    if (sys_setupThreads(CONSi_threadList) != SYS_OK || CONSi_threadList[0].tid == pthread_t{}) {
        CONSi_running = false;
        return CONSi_error.fail(__LINE__, CONS_ERROR, "the thread %s did not start",
                                CONS_THREAD_NAME);
    }
    std::atexit(restoreAtExit);
    sysi_setFatalSignalHook(restoreTty);
    CONSi_initFlag = true;
    return CONS_OK;
}

}  // namespace

UINT32 cons_init(void) SYS_NOEXCEPT {
    return cBoundary(CONSi_error, CONS_ERROR, [] { return init(); });
}

UINT32 cons_regFunc(UINT32 key, CONS_FUNC_t func) SYS_NOEXCEPT {
    if (!CONSi_initFlag.load()) return notInitialised(kLog1);
    if (func == nullptr) {
        CONS_LOG(kLog1, "function pointer is null and unable to register");
        return CONSi_error.fail(__LINE__, CONS_ERROR, "function pointer is null");
    }
    if (key >= CONS_KEY_SLOTS)
        return CONSi_error.fail(__LINE__, CONS_ERROR, "key %u is outside 0..127", key);
    CONSi_REG_FUNC_t &slot = CONSi_funcReg[key];
    slot.func.store(func, std::memory_order_release);
    slot.init.store(1, std::memory_order_release);
    return CONS_OK;
}

UINT32 cons_unregFunc(UINT32 key) SYS_NOEXCEPT {
    if (!CONSi_initFlag.load()) return notInitialised(kLog1);
    if (key >= CONS_KEY_SLOTS || CONSi_funcReg[key].init.load() != 1) {
        CONS_LOG(kLog3, "no function is registered for %c key",
                 key >= 0x20 && key < 0x7f ? static_cast<int>(key) : '?');
        return CONSi_error.fail(__LINE__, CONS_ERROR, "no function is registered for key %u", key);
    }
    CONSi_funcReg[key].init.store(0, std::memory_order_release);
    return CONS_OK;
}

UINT32 cons_close(void) SYS_NOEXCEPT {
    if (!CONSi_initFlag.load()) return notInitialised(kLog3);
    restoreTty();
    return CONS_OK;
}

UINT32 cons_stat(CONS_STAT_t *stat) SYS_NOEXCEPT {
    if (stat == nullptr)
        return CONSi_error.fail(__LINE__, CONS_ERROR, "cons_stat called with NULL");
    stat->init = CONSi_initFlag.load() ? 1 : 0;
    stat->running = CONSi_running.load() ? 1 : 0;
    stat->ttyChanged = CONSi_ttyChanged.load() ? 1 : 0;
    stat->keys = CONSi_keys.load();
    stat->dispatched = CONSi_dispatched.load();
    return CONS_OK;
}

UINT32 cons_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    CONSi_error.handOut(lastRetCode, lastErrorStr);
    return CONS_OK;
}
