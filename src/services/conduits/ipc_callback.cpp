// Receive callbacks (ipc_reg): a thread of its own, started through the thread start in place
// (sys_setupThreads once the process has started, see ipci_setThreadStart), receives message
// after message on one input conduit and calls the registrant's callback with each.
//
// Stopping: the thread is never cancelled. ipc_reg(NULL) sets the registration's stop flag, wakes
// the thread through its wake-up pipe and joins it. The thread looks at the flag between two
// receives only, so it never stops holding the conduit's mutex, a semaphore or a half-received
// message. It waits for input in poll on the conduit's descriptor and the wake-up pipe together
// (udp, tcp connection, pipe); conduits without such a descriptor (shared memory, files, stdio)
// are received in slices of kSliceMs, so that a stop takes effect within one slice.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "cboundary.hpp"
#include "ipc.hpp"
#include "ipc_internal.h"
#include "mem.h"
#include "systhread.h"

namespace {

constexpr UINT32 kSliceMs = 50;        // receive slice of conduits without a pollable descriptor
constexpr int kPaceMs = 20;            // pause after a failed receive (a closed conduit, say)
constexpr UINT32 kReadyRecvMs = 2000;  // a receive after poll saw input: the message is there
const CHAR kDefaultThreadName[] = "ipci_callbackThread";

// One registration. Written by ipc_reg before the thread starts and read by the thread; after
// that only `stop` changes (atomic), and the record is released after the join.
struct Registration {
    IPC_CONDUIT_t handle = -1;
    IPC_CB_FUNC_t cb = nullptr;
    IPC_MSG_t *message = nullptr;
    void *cbData = nullptr;
    std::atomic<bool> stop{false};
    int wake[2] = {-1, -1};        // wake-up pipe: [0] polled by the thread, [1] written to stop
    SYS_THREAD_t *list = nullptr;  // the one-entry thread list (mem_get), alive with the thread
    std::atomic<bool> detached{false};  // stopped from its own callback: it releases itself
};

// The registrations by handle. Locking: CBi_mutex guards the array (ipc_reg from any thread);
// a registration itself is shared with its thread only as described above.
pthread_mutex_t CBi_mutex = PTHREAD_MUTEX_INITIALIZER;
std::array<Registration *, IPC_MAX_CONDUITS + 1> CBi_regs{};

// The plain start: each entry of the list on a thread with default attributes.
UINT32 plainStart(SYS_THREAD_t *list) noexcept {
    for (SYS_THREAD_t *e = list; e->name != nullptr && std::strcmp(e->name, SYS_END_LIST_NAME) != 0;
         ++e) {
        if (pthread_create(&e->tid, nullptr, e->func, e->arg) != 0) {
            e->tid = pthread_t{};
            return 2;
        }
    }
    return 1;
}

// The start of callback threads; set by the thread framework when a process starts.
constinit std::atomic<IpcThreadStartFn> CBi_threadStart{plainStart};

class Locked {
  public:
    Locked() { pthread_mutex_lock(&CBi_mutex); }
    ~Locked() { pthread_mutex_unlock(&CBi_mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

void release(Registration *r) {
    if (r->wake[0] >= 0) ::close(r->wake[0]);
    if (r->wake[1] >= 0) ::close(r->wake[1]);
    if (r->list != nullptr) mem_release(__LINE__, kIpcFile, r->list);
    delete r;
}

// The descriptor that shows input on the conduit, -1 when it has none to poll.
int pollable(const IPC_CONDUIT_STAT_t &e) {
    if (e.state != IPC_CONDUIT_OPEN || e.io != IPC_IO_INPUT) return -1;
    switch (e.type) {
        case IPC_TYPE_UDP:
            return e.sd > 0 ? e.sd : -1;
        case IPC_TYPE_TCP:
            return e.tcpSd > 0 ? e.tcpSd : -1;
        case IPC_TYPE_PIPE:
            return e.fd >= 0 ? e.fd : -1;
        default:
            return -1;
    }
}

// Waits up to ms for input on fd (-1: none) or a wake-up. True when fd has input.
bool waitInput(const Registration &r, int fd, int ms) {
    struct pollfd p[2] = {{r.wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(p, fd >= 0 ? 2 : 1, ms);
    return n > 0 && fd >= 0 && p[1].revents != 0;
}

void *callbackThread(void *arg) {
    auto *r = static_cast<Registration *>(arg);
    IPC_CONDUIT_t handle = r->handle;
    const UINT32 noted = r->message->head.len;
    while (!r->stop.load(std::memory_order_acquire)) {
        r->message->head.len = noted;
        const int fd = pollable(IPCi_stat.conduit[handle]);
        UINT32 timeout = kSliceMs;
        if (fd >= 0) {
            if (!waitInput(*r, fd, -1)) continue;  // a wake-up (or the descriptor went away)
            timeout = kReadyRecvMs;
        }
        if (r->stop.load(std::memory_order_acquire)) break;
        const UINT32 rc = ipc_recv(&handle, r->message, timeout);
        if (rc == IPC_OK) {
            r->cb(&handle, r->message, IPC_WAIT_FOREVER, r->cbData);
        } else if (rc != IPC_TIMEOUT) {
            waitInput(*r, -1, kPaceMs);
        }
    }
    if (r->detached.load(std::memory_order_acquire)) release(r);
    return nullptr;
}

UINT32 stopCallback(IPC_CONDUIT_STAT_t &e, IPC_CONDUIT_t h) {
    Registration *r;
    pthread_t tid;
    {
        Locked lock;
        r = CBi_regs[h];
        if (r == nullptr || e.tid == 0)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_reg failed, the callback thread id is = 0");
        CBi_regs[h] = nullptr;
        tid = e.tid;
        e.tid = 0;
        std::memset(static_cast<void *>(&e.callback), 0, sizeof e.callback);
    }
    const bool self = pthread_equal(tid, pthread_self()) != 0;
    if (self) r->detached.store(true, std::memory_order_release);
    r->stop.store(true, std::memory_order_release);
    const CHAR one = 1;
    while (::write(r->wake[1], &one, 1) < 0 && errno == EINTR) {
    }
    if (self) {
        // Called from its own callback: the thread ends when the callback returns and then
        // releases its registration.
        pthread_detach(tid);
        return IPC_OK;
    }
    pthread_join(tid, nullptr);
    release(r);
    return IPC_OK;
}

UINT32 startCallback(IPC_CONDUIT_STAT_t &e, IPC_CONDUIT_t h, const IPC_CB_t &cb) {
    if (cb.cb == nullptr || cb.message == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_reg failed, %s: no callback function or message record",
                               e.name);
    Locked lock;
    if (CBi_regs[h] != nullptr || e.tid != 0)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_reg failed, the callback thread exists");
    auto *r = new Registration;
    r->handle = h;
    r->cb = cb.cb;
    r->message = cb.message;
    r->cbData = cb.cbData;
    r->list = static_cast<SYS_THREAD_t *>(mem_get(__LINE__, kIpcFile, 2 * sizeof(SYS_THREAD_t)));
    if (r->list == nullptr || pipe2(r->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        release(r);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "unable to allocate memory");
    }
    std::memset(static_cast<void *>(r->list), 0, 2 * sizeof(SYS_THREAD_t));
    r->list[0].name = cb.cbName != nullptr ? cb.cbName : const_cast<CHAR *>(kDefaultThreadName);
    r->list[0].func = callbackThread;
    r->list[0].arg = r;
    r->list[1].name = const_cast<CHAR *>("end_list");
    e.callback = cb;
    e.handle = h;
    // sys_setupThreads starts nothing (and still succeeds) when the database lacks the board
    // type: a thread id that stayed 0 tells.
    if (CBi_threadStart.load()(r->list) != 1 || pthread_equal(r->list[0].tid, pthread_t{}) != 0) {
        release(r);
        std::memset(static_cast<void *>(&e.callback), 0, sizeof e.callback);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "could not spawn  ipci_callbackThread()");
    }
    e.tid = r->list[0].tid;
    CBi_regs[h] = r;
    return IPC_OK;
}

}  // namespace

void ipci_setThreadStart(IpcThreadStartFn start) noexcept {
    CBi_threadStart.store(start != nullptr ? start : plainStart);
}

UINT32 ipc_reg(IPC_CONDUIT_t *conduit, IPC_CB_t *callback) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        if (e->state != IPC_CONDUIT_OPEN)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc func failed because \"%s\" is not in open state", e->name);
        if (e->io != IPC_IO_INPUT)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_reg failed, %s is not an input conduit", e->name);
        const auto h = static_cast<IPC_CONDUIT_t>(e - IPCi_stat.conduit);
        return callback == nullptr ? stopCallback(*e, h) : startCallback(*e, h, *callback);
    });
}
