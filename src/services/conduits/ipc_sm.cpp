// Shared-memory conduits: a System V segment holding a ring of fixed-size buffers, guarded by a
// set of two System V semaphores (0: mutex over the ring's header, 1: count of queued messages).
// The reading process (the input) creates and initialises both; writers attach. Reached through
// the transport table of the common conduit operations; also ipc_smDump.
#include <endian.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cboundary.hpp"
#include "ipc_internal.h"
#include "ipc_sm_internal.h"
#include "mem.h"

using namespace ipcsm;

namespace {

constexpr UINT32 kImage = IPC_MSG_IMAGE_SIZE;
constexpr long kNsecPerSec = 1000000000L;
constexpr UINT32 kDumpBuffers = 10;
constexpr UINT32 kDumpBytes = 40;
// Attempts on a semaphore without waiting before a wait that may sleep.
constexpr UINT32 kSpinTries = 4;

// Per table entry; no lock: like the entry itself, used by one thread of the process at a time.
LocalView IPCi_smLocal[IPC_MAX_CONDUITS + 1];

// ---- Header fields --------------------------------------------------------------------------
// Each field is read once into a local and used from there: another process may change the
// segment at any moment, so a value checked is never read again.

UINT32 loadLe32(const UINT8 *base, size_t off) {
    UINT32 v = __atomic_load_n(reinterpret_cast<const UINT32 *>(base + off), __ATOMIC_RELAXED);
    return le32toh(v);
}

void storeLe32(UINT8 *base, size_t off, UINT32 v) {
    __atomic_store_n(reinterpret_cast<UINT32 *>(base + off), htole32(v), __ATOMIC_RELAXED);
}

UINT8 *segBase(const IPC_CONDUIT_STAT_t &e) {
    return reinterpret_cast<UINT8 *>(e.sm);
}

bool waitForCount(const IPC_CONDUIT_STAT_t &e) {
    return __atomic_load_n(segBase(e) + kOffWaitForCountSem, __ATOMIC_RELAXED) != 0;
}

void setWaitForCount(const IPC_CONDUIT_STAT_t &e, bool wait) {
    __atomic_store_n(segBase(e) + kOffWaitForCountSem, static_cast<UINT8>(wait ? 1 : 0),
                     __ATOMIC_RELAXED);
}

// The ring's state read from the header, checked against this process's own settings.
struct Ring {
    UINT32 total;
    UINT32 writeIndex;
    UINT32 readIndex;
    UINT32 used;  // numBufUsed
};

// Reads the ring's state; false (after storing the error line) when the header does not describe
// the ring this process opened.
bool readRing(const IPC_CONDUIT_STAT_t &e, Ring &r, UINT32 line) {
    const UINT8 *base = segBase(e);
    const LocalView &v = localView(e.handle);
    r.total = loadLe32(base, kOffTotalNumBufs);
    r.writeIndex = loadLe32(base, kOffWriteIndex);
    r.readIndex = loadLe32(base, kOffReadIndex);
    r.used = loadLe32(base, kOffNumBufUsed);  // SINT32 in the segment; negative fails below
    if (r.total == v.bufNum && r.writeIndex < r.total && r.readIndex < r.total && r.used <= r.total)
        return true;
    IPCi_error.fail(
        line, IPC_ERROR,
        "corrupt shared memory header (conduit %s): totalNumBufs = %" PRIu32 " (expected %" PRIu32
        "), writeIndex = %" PRIu32 ", readIndex = %" PRIu32 ", numBufUsed = %" PRId32,
        e.name, r.total, v.bufNum, r.writeIndex, r.readIndex, static_cast<SINT32>(r.used));
    return false;
}

UINT8 *bufferAt(const IPC_CONDUIT_STAT_t &e, UINT32 index) {
    return segBase(e) + kHeaderSize + stride(e.smBuffSize) * index;
}

// ---- Semaphores -----------------------------------------------------------------------------

struct timespec monoNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Waits up to `timeoutMs` (above 0, capped) for `ops`, measured from now; 0 or the errno (EAGAIN
// when the time is spent).
int waitSems(int semId, struct sembuf *ops, size_t n, UINT32 timeoutMs) {
    const struct timespec start = monoNow();
    for (;;) {
        struct timespec now = monoNow();
        long long elapsedNs =
            (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        long long leftNs = static_cast<long long>(timeoutMs) * 1000000LL - elapsedNs;
        if (leftNs <= 0) return EAGAIN;
        struct timespec left {};
        left.tv_sec = static_cast<time_t>(leftNs / kNsecPerSec);
        left.tv_nsec = static_cast<long>(leftNs % kNsecPerSec);
        if (semtimedop(semId, ops, n, &left) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// One semop on the conduit's set, retried when a signal interrupts it; 0 or the errno.
int semopOnce(int semId, struct sembuf *ops, size_t n) {
    while (semop(semId, ops, n) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Takes (subtracts 1 from) the mutex and/or the count in one atomic step, waiting at most
// `timeoutMs`: either both are taken or neither. A few attempts without waiting come first: the
// mutex is held only for a copy of one buffer and a busy writer posts the count soon, so a short
// spin saves putting the caller to sleep and waking it. The kernel gives the mutex back should
// this process end while holding it.
UINT32 pendSems(const IPC_CONDUIT_STAT_t &e, bool mutex, bool count, UINT32 timeoutMs) {
    timeoutMs = capTimeout(timeoutMs);
    const int semId = localView(e.handle).semId;
    struct sembuf ops[2] = {};
    size_t n = 0;
    if (count) ops[n++] = sembuf{static_cast<unsigned short>(kCountSem), -1, IPC_NOWAIT};
    if (mutex) ops[n++] = sembuf{static_cast<unsigned short>(kMutexSem), -1, SEM_UNDO | IPC_NOWAIT};
    const UINT32 tries = timeoutMs == 0 ? 1 : kSpinTries;
    int err = EAGAIN;
    for (UINT32 i = 0; i < tries && err == EAGAIN; ++i) err = semopOnce(semId, ops, n);
    if (err == EAGAIN && timeoutMs != 0) {
        for (size_t i = 0; i < n; ++i)
            ops[i].sem_flg = static_cast<short>(ops[i].sem_flg & ~IPC_NOWAIT);
        err = timeoutMs == IPC_WAIT_FOREVER ? semopOnce(semId, ops, n)
                                            : waitSems(semId, ops, n, timeoutMs);
    }
    if (err == 0) return IPC_OK;
    if (err == EAGAIN) {
        // Which one was missing: the count when nothing is queued, the mutex otherwise.
        bool countMissing = count && (!mutex || semctl(semId, kCountSem, GETVAL) == 0);
        return IPCi_error.fail(__LINE__, IPC_TIMEOUT, "semaphore pend failed, timeout (%s)",
                               countMissing ? "count" : "mutex");
    }
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(__LINE__, IPC_ERROR, "semaphore pend failed, semop: %s",
                           errnoText(err, buf));
}

// Adds 1 to the mutex and, with `count`, to the count of queued messages, in one atomic step
// (never blocks).
UINT32 postSems(const IPC_CONDUIT_STAT_t &e, bool mutex, bool count) {
    struct sembuf ops[2] = {};
    size_t n = 0;
    if (count) ops[n++] = sembuf{static_cast<unsigned short>(kCountSem), 1, 0};
    if (mutex) ops[n++] = sembuf{static_cast<unsigned short>(kMutexSem), 1, SEM_UNDO};
    if (n == 0) return IPC_OK;
    int err = semopOnce(localView(e.handle).semId, ops, n);
    if (err == 0) return IPC_OK;
    CHAR buf[kErrnoTextLen];
    return IPCi_error.fail(__LINE__, IPC_ERROR, "semaphore post failed, semop: %s",
                           errnoText(err, buf));
}

// Holds the header mutex from a successful take to the end of the scope; a failed release
// replaces the operation's result (unless that is already a failure).
class HeaderLock {
  public:
    explicit HeaderLock(const IPC_CONDUIT_STAT_t &e) : e_(e) {}
    HeaderLock(const HeaderLock &) = delete;
    HeaderLock &operator=(const HeaderLock &) = delete;
    ~HeaderLock() { release(); }

    // Takes the mutex, and with `count` one queued message together with it.
    UINT32 take(UINT32 timeoutMs, bool count = false) {
        UINT32 rc = pendSems(e_, true, count, timeoutMs);
        held_ = rc == IPC_OK;
        return rc;
    }
    // Takes the mutex (with `count`, also one queued message) only if that needs no wait; no
    // error line when it does not.
    bool tryTake(bool count) {
        struct sembuf ops[2] = {};
        size_t n = 0;
        if (count) ops[n++] = sembuf{static_cast<unsigned short>(kCountSem), -1, IPC_NOWAIT};
        ops[n++] = sembuf{static_cast<unsigned short>(kMutexSem), -1, SEM_UNDO | IPC_NOWAIT};
        held_ = semopOnce(localView(e_.handle).semId, ops, n) == 0;
        return held_;
    }
    // Gives the mutex back now, with one more queued message when `count`; IPC_OK or the
    // failed post's code. Without the mutex held, posts the count alone when asked.
    UINT32 release(bool count = false) {
        bool mutex = held_;
        held_ = false;
        return postSems(e_, mutex, count);
    }
    // `rc` unless the release fails.
    UINT32 releaseWith(UINT32 rc) {
        UINT32 rel = release();
        return rc == IPC_OK ? rel : rc;
    }

  private:
    const IPC_CONDUIT_STAT_t &e_;
    bool held_ = false;
};

// ---- Open and close -------------------------------------------------------------------------

// Reads `label` and a decimal number that fits an int at p, moving p past them.
bool readSetting(const CHAR *&p, const CHAR *label, long &value) {
    const size_t n = std::strlen(label);
    if (std::strncmp(p, label, n) != 0) return false;
    p += n;
    errno = 0;
    CHAR *end = nullptr;
    value = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    p = end;
    return true;
}

// The settings from the parameter text "key=%d,bufSize=%d,bufNum=%d"; false when they are not
// all there or a size is negative.
bool parseSettings(const CHAR *param, Settings &s) {
    const CHAR *p = param;
    long key = 0, bufSize = 0, bufNum = 0;
    if (!readSetting(p, "key=", key) || !readSetting(p, ",bufSize=", bufSize) ||
        !readSetting(p, ",bufNum=", bufNum) || bufSize < 0 || bufNum < 0)
        return false;
    s.key = static_cast<key_t>(key);
    s.bufSize = static_cast<UINT32>(bufSize);
    s.bufNum = static_cast<UINT32>(bufNum);
    return true;
}

// Releases what a failed open obtained: detaches, and removes what this process created.
void undoOpen(IPC_CONDUIT_STAT_t &e, bool createdSeg, int semId, bool createdSem) {
    if (e.sm != nullptr) shmdt(e.sm);
    if (createdSeg && e.smid >= 0) shmctl(e.smid, IPC_RMID, nullptr);
    if (createdSem && semId >= 0) semctl(semId, 0, IPC_RMID);
    e.sm = nullptr;
    e.smid = -1;
    localView(e.handle) = LocalView{};
}

// shmget/semget for the conduit's side: the input creates (recording whether it did), the output
// only looks up.
int getId(bool input, bool &created, const auto &get) {
    created = false;
    if (!input) return get(0);
    int id = get(IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        created = true;
        return id;
    }
    return errno == EEXIST ? get(0600) : -1;
}

UINT32 smOpen(IPC_CONDUIT_STAT_t &e) {
    Settings s;
    if (!parseSettings(e.param, s)) {
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_open failed, could not get good params for share memory "
                               "conduit. params = %s (conduit %s) ",
                               e.param, e.name);
    }
    if (s.bufNum == 0 || s.bufNum > IPC_SM_MAX_BUFFERS) {
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_open failed, bad range of bufNum = %d (mustbe less than %d) "
                               "(conduit %s) ",
                               static_cast<int>(s.bufNum), IPC_SM_MAX_BUFFERS, e.name);
    }
    if (s.bufSize < kImage || segmentSize(s.bufSize, s.bufNum) > 0x7fffffffu) {
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_open failed, bad bufSize = %" PRIu32
                               " (a buffer holds the "
                               "%" PRIu32 "-byte header and the body) (conduit %s) ",
                               s.bufSize, kImage, e.name);
    }
    const bool input = e.io == IPC_IO_INPUT;
    const size_t size = segmentSize(s.bufSize, s.bufNum);
    CHAR buf[kErrnoTextLen];
    bool createdSeg = false, createdSem = false;
    e.smid = getId(input, createdSeg, [&](int flags) { return shmget(s.key, size, flags); });
    if (e.smid < 0) {
        int err = errno;
        e.smid = -1;
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, shmget: %s", e.name,
                               errnoText(err, buf));
    }
    struct shmid_ds ds {};
    void *addr = shmctl(e.smid, IPC_STAT, &ds) == 0 ? shmat(e.smid, nullptr, 0) : nullptr;
    if (addr == nullptr || addr == reinterpret_cast<void *>(-1)) {  // NOLINT: shmat's failure
        int err = errno;
        undoOpen(e, createdSeg, -1, false);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, shmmat: %s", e.name,
                               errnoText(err, buf));
    }
    e.sm = static_cast<IPCi_SM_t *>(addr);
    if (ds.shm_segsz < size) {  // an older segment under the same key, too small for us
        undoOpen(e, createdSeg, -1, false);
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_open(%s) failed, shmget: segment of %zu bytes, %zu needed",
                               e.name, static_cast<size_t>(ds.shm_segsz), size);
    }
    int semId = getId(input, createdSem, [&](int flags) { return semget(s.key, 2, flags); });
    if (semId < 0) {
        int err = errno;
        undoOpen(e, createdSeg, -1, false);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, %d semget: %s", e.name,
                               semId, errnoText(err, buf));
    }
    LocalView &v = localView(e.handle);
    v.semId = semId;
    v.bufNum = s.bufNum;
    v.segSize = ds.shm_segsz;
    v.owner = input ? getpid() : 0;
    e.smBuffSize = s.bufSize;
    for (UINT32 i = 0; i < IPC_SM_MAX_BUFFERS; ++i) {
        e.smBuffer[i].addr = i < s.bufNum ? bufferAt(e, i) : nullptr;
        e.smBuffer[i].len = i < s.bufNum ? s.bufSize : 0;
    }
    if (!input) {
        // A writer leaves the shared state alone: the reader owns it and messages may be queued.
        e.state = IPC_CONDUIT_OPEN;
        return IPC_OK;
    }
    UINT8 *base = segBase(e);
    std::memset(base, 0, kHeaderSize);
    std::memset(base + kHeaderSize, 0, stride(s.bufSize) * s.bufNum);
    storeLe32(base, kOffTotalNumBufs, s.bufNum);
    storeLe32(base, kOffSemId, static_cast<UINT32>(semId));
    storeLe32(base, kOffMutexSemInd, kMutexSem);
    storeLe32(base, kOffCountSemInd, kCountSem);
    setWaitForCount(e, true);
    storeLe32(base, kOffSleepTime, static_cast<UINT32>(e.sleepTime));
    unsigned short initial[2] = {1, 0};  // mutex free, nothing queued
    if (semctl(semId, 0, SETALL, initial) != 0) {
        int err = errno;
        undoOpen(e, createdSeg, semId, createdSem);
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_open(%s) failed, semctl: %s", e.name,
                               errnoText(err, buf));
    }
    e.state = IPC_CONDUIT_OPEN;
    return IPC_OK;
}

UINT32 smClose(IPC_CONDUIT_STAT_t &e) {
    CHAR buf[kErrnoTextLen];
    LocalView &v = localView(e.handle);
    if (e.io == IPC_IO_INPUT && v.owner == getpid()) {
        if (v.semId >= 0 && semctl(v.semId, 0, IPC_RMID) != 0 && errno != EINVAL &&
            errno != EIDRM) {
            return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_close failed, (mutex) semctl: %s",
                                   errnoText(errno, buf));
        }
        v.semId = -1;
        if (shmctl(e.smid, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
            return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_close failed, shctl: %s",
                                   errnoText(errno, buf));
        }
    }
    if (e.sm != nullptr) shmdt(e.sm);
    e.sm = nullptr;
    e.smid = -1;
    v = LocalView{};
    for (IPC_SM_BUFFER_t &b : e.smBuffer) b = IPC_SM_BUFFER_t{};
    return IPC_OK;
}

// ---- Send ---------------------------------------------------------------------------------

// Writes the image of `head` at the start of buffer `index` and records the stored length.
void putImage(IPC_CONDUIT_STAT_t &e, UINT32 index, const IPC_HEAD_t &head) {
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    ipci_encodeHead(head, image);
    std::memcpy(bufferAt(e, index), image, kImage);
    storeLe32(segBase(e), kOffDataLen + 4 * static_cast<size_t>(index), head.len + kImage);
}

UINT32 tooBig(const IPC_CONDUIT_STAT_t &e, UINT64 size) {
    return IPCi_error.fail(__LINE__, IPC_ERROR,
                           "current data size(%" PRIu64 ") is grater than %s(%u)", size,
                           "the SM buffer size", e.smBuffSize);
}

UINT32 smSend(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout) {
    const UINT32 phase = e.smZeroCopyCtrl;
    const bool zeroCopy =
        phase == IPC_CONTROL_SM_ZERO_COPY_INIT || phase == IPC_CONTROL_SM_ZERO_COPY_SEND;
    const UINT64 size = static_cast<UINT64>(msg.head.len) + kImage;
    // Also in phase 6: the length committed for the reserved buffer must fit it.
    if (size > e.smBuffSize && phase != IPC_CONTROL_SM_ZERO_COPY_INIT) return tooBig(e, size);
    if (!zeroCopy && msg.head.len != 0 && msg.body == nullptr) {
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_send failed, no body (conduit %s)",
                               e.name);
    }
    HeaderLock lock(e);
    if (UINT32 rc = lock.take(timeout); rc != IPC_OK) return rc;
    Ring r{};
    if (!readRing(e, r, __LINE__)) return lock.releaseWith(IPC_ERROR);
    if ((r.writeIndex == r.readIndex && r.used != 0) || r.used >= r.total) {
        lock.release();
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_send failed, conduit %s full (%d bufs are queued)", e.name,
                               static_cast<int>(r.used));
    }
    UINT8 *base = segBase(e);
    if (!zeroCopy) {
        putImage(e, r.writeIndex, msg.head);
        if (msg.head.len != 0)
            std::memcpy(bufferAt(e, r.writeIndex) + kImage, msg.body, msg.head.len);
        storeLe32(base, kOffWriteIndex, (r.writeIndex + 1) % r.total);
        storeLe32(base, kOffNumBufUsed, r.used + 1);
        return lock.release(true);
    }
    if (phase == IPC_CONTROL_SM_ZERO_COPY_SEND) {
        if (e.smWriteIndex >= r.total) {
            return lock.releaseWith(IPCi_error.fail(
                __LINE__, IPC_ERROR, "ipc_send failed, no buffer reserved (conduit %s)", e.name));
        }
        putImage(e, e.smWriteIndex, msg.head);  // the body is already in place
    }
    e.smWriteIndex = r.writeIndex;
    storeLe32(base, kOffWriteIndex, (r.writeIndex + 1) % r.total);
    storeLe32(base, kOffNumBufUsed, r.used + 1);
    msg.body = bufferAt(e, r.writeIndex);  // the body goes IPC_MSG_IMAGE_SIZE bytes further on
    // The committed message (phase 6) is counted as the mutex is given back.
    return lock.release(phase == IPC_CONTROL_SM_ZERO_COPY_SEND);
}

// ---- Receive ------------------------------------------------------------------------------

// Gives back the buffer a zero-copy receive held (phase 8 -> 7). With `count`, the next message's
// count is taken together with the mutex when one is already queued (*countTaken says so), which
// saves the receive a step of its own.
UINT32 releaseHeld(IPC_CONDUIT_STAT_t &e, UINT32 timeout, bool count, bool &countTaken) {
    HeaderLock lock(e);
    countTaken = count && lock.tryTake(true);
    if (!countTaken) {
        if (UINT32 rc = lock.take(timeout); rc != IPC_OK) return rc;
    }
    Ring r{};
    bool sound = readRing(e, r, __LINE__);
    if (sound && r.used == 0) {
        sound = false;
        IPCi_error.fail(__LINE__, IPC_ERROR,
                        "corrupt shared memory header (conduit %s): the held buffer is not counted",
                        e.name);
    }
    if (!sound) {
        if (countTaken) setWaitForCount(e, false);
        return lock.releaseWith(IPC_ERROR);
    }
    storeLe32(segBase(e), kOffReadIndex, (r.readIndex + 1) % r.total);
    storeLe32(segBase(e), kOffNumBufUsed, r.used - 1);
    UINT32 rc = lock.release();
    if (rc == IPC_OK) e.smZeroCopyCtrl = IPC_CONTROL_SM_ZERO_COPY_RECV;
    if (rc != IPC_OK && countTaken) setWaitForCount(e, false);
    return rc;
}

// Drops the message at readIndex (its stored lengths are impossible) so that the reader is not
// stuck on it. Copying receive: taken out under the mutex the caller holds; zero-copy receive:
// held like a message handed out, and given back by the next receive.
void dropMessage(IPC_CONDUIT_STAT_t &e, const Ring &r, bool zeroCopy) {
    setWaitForCount(e, true);
    if (zeroCopy) {
        e.smZeroCopyCtrl = IPC_CONTROL_SM_ZERO_COPY_UPDATE;
        return;
    }
    storeLe32(segBase(e), kOffReadIndex, (r.readIndex + 1) % r.total);
    storeLe32(segBase(e), kOffNumBufUsed, r.used - 1);
}

UINT32 smRecv(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req) {
    bool countTaken = false;
    if (e.smZeroCopyCtrl == IPC_CONTROL_SM_ZERO_COPY_UPDATE) {
        if (UINT32 rc = releaseHeld(e, req.timeout, waitForCount(e), countTaken); rc != IPC_OK)
            return rc;
    }
    const bool zeroCopy = e.smZeroCopyCtrl == IPC_CONTROL_SM_ZERO_COPY_RECV;
    // The count and the mutex are taken in one step (a time-out takes neither); the zero-copy
    // reader takes no mutex. From here on the count is taken: a receive that leaves the message
    // queued says so, so that the next receive does not wait for another message first.
    HeaderLock lock(e);
    const bool takeCount = waitForCount(e) && !countTaken;
    if (!zeroCopy) {
        if (UINT32 rc = lock.take(req.timeout, takeCount); rc != IPC_OK) return rc;
    } else if (takeCount) {
        if (UINT32 rc = pendSems(e, false, true, req.timeout); rc != IPC_OK) return rc;
    }
    Ring r{};
    if (!readRing(e, r, __LINE__)) {
        setWaitForCount(e, false);
        return lock.releaseWith(IPC_ERROR);
    }
    if (r.used == 0) {
        setWaitForCount(e, true);
        lock.release();
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "ipc_recv failed, internal struct said there was message, but none "
                               "available numBufUsed = %d",
                               static_cast<int>(r.used));
    }
    const UINT32 index = r.readIndex;
    const UINT32 stored = loadLe32(segBase(e), kOffDataLen + 4 * static_cast<size_t>(index));
    e.smBuffer[index].len = stored;
    UINT8 image[IPC_MSG_IMAGE_SIZE];
    std::memcpy(image, bufferAt(e, index), kImage);
    IPC_HEAD_t head{};
    ipci_decodeHead(image, head);
    if (stored < kImage || stored > e.smBuffSize || head.len > stored - kImage) {
        dropMessage(e, r, zeroCopy);
        lock.release();
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "corrupt shared memory buffer %" PRIu32
                               " (conduit %s): stored "
                               "length %" PRIu32 ", body length %" PRIu32 " in a buffer of %" PRIu32
                               "; message dropped",
                               index, e.name, stored, head.len, e.smBuffSize);
    }
    msg.head = head;
    msg.body = req.entryBody;
    if (req.maxBody != 0 && head.len > req.maxBody) {
        setWaitForCount(e, false);  // the message stays queued and its count is already taken
        lock.release();
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_recv failed, body too big: exp:%d act:%d",
                               static_cast<int>(req.maxBody), static_cast<int>(head.len));
    }
    const UINT8 *body = bufferAt(e, index) + kImage;
    if (zeroCopy && req.entryBody == nullptr) {
        msg.body = const_cast<UINT8 *>(body);  // valid until the next receive
    } else {
        if (req.entryBody == nullptr) {
            // A copy of its own: a writer may reuse the buffer as soon as this receive returns.
            msg.body = ipci_allocBody(head.len);
            if (msg.body == nullptr) {
                setWaitForCount(e, false);
                lock.release();
                return IPCi_error.fail(__LINE__, IPC_ERROR, "%s: %s", e.name,
                                       "could not allocate memory");
            }
        }
        if (head.len != 0) std::memcpy(msg.body, body, head.len);
    }
    if (zeroCopy) {
        e.smZeroCopyCtrl = IPC_CONTROL_SM_ZERO_COPY_UPDATE;  // held until the next receive
        setWaitForCount(e, true);
        return IPC_OK;
    }
    storeLe32(segBase(e), kOffReadIndex, (index + 1) % r.total);
    storeLe32(segBase(e), kOffNumBufUsed, r.used - 1);
    setWaitForCount(e, true);
    UINT32 rc = lock.release();
    if (rc != IPC_OK && req.entryBody == nullptr) {
        mem_release(__LINE__, kIpcFile, msg.body);
        msg.body = nullptr;
    }
    return rc;
}

// ---- Status -------------------------------------------------------------------------------

void smRefreshStat(IPC_CONDUIT_STAT_t &e) {
    if (e.sm == nullptr) return;
    SINT32 used = static_cast<SINT32>(loadLe32(segBase(e), kOffNumBufUsed));
    e.smNumBufUsed = used < 0 ? 0 : static_cast<UINT32>(used);
    int count = semctl(localView(e.handle).semId, kCountSem, GETVAL);
    e.smCntSemValue = count < 0 ? 0 : static_cast<UINT32>(count);
}

// Writes the header lines and the first bytes of the first buffers that exist.
void dumpSegment(FILE *fd, const IPC_CONDUIT_STAT_t &e) {
    const UINT8 *base = segBase(e);
    struct Field {
        const CHAR *label;
        size_t off;
    };
    const Field fields[] = {
        {"sm->totalNumBufs    = ", kOffTotalNumBufs}, {"sm->writeIndex      = ", kOffWriteIndex},
        {"sm->readIndex       = ", kOffReadIndex},    {"sm->semId           = ", kOffSemId},
        {"sm->mutexSemInd     = ", kOffMutexSemInd},  {"sm->countSemInd     = ", kOffCountSemInd},
    };
    for (const Field &f : fields) {
        std::fprintf(fd, "%s%d\n", f.label, static_cast<int>(loadLe32(base, f.off)));
    }
    std::fprintf(fd, "sm->waitForCountSem = %d\n", waitForCount(e) ? 1 : 0);
    std::fprintf(fd, "sm->numBufUsed      = %d\n",
                 static_cast<int>(loadLe32(base, kOffNumBufUsed)));
    std::fprintf(fd, "sm->sleepTime       = %d\n", static_cast<int>(loadLe32(base, kOffSleepTime)));
    const UINT32 buffers = std::min(kDumpBuffers, localView(e.handle).bufNum);
    const UINT32 bytes = std::min(kDumpBytes, e.smBuffSize);
    for (UINT32 i = 0; i < buffers; ++i) {
        std::fprintf(fd, "buffer[%u].data = [", i);
        const UINT8 *p = bufferAt(e, i);
        for (UINT32 k = 0; k < bytes; ++k) {
            // Bytes that another process wrote: only printable ones reach the stream.
            std::fputc(std::isprint(p[k]) ? p[k] : '.', fd);
        }
        std::fprintf(fd, "] length = %u\n", e.smBuffer[i].len);
    }
}

}  // namespace

namespace ipcsm {

LocalView &localView(IPC_CONDUIT_t handle) {
    return IPCi_smLocal[handle >= 0 && handle <= IPC_MAX_CONDUITS ? handle : 0];
}

}  // namespace ipcsm

const IpcTransport IPCi_smTransport = {smOpen, smSend, smRecv, smClose, smRefreshStat};

UINT32 ipc_smDump(FILE *fd, IPC_CONDUIT_t *conduit) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entry(conduit, __LINE__);
        if (e == nullptr) return IPCi_error.code();
        if (fd == nullptr || e->type != IPC_TYPE_SM || e->sm == nullptr) {
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_smDump failed, %s is not an open shared memory conduit",
                                   e->name);
        }
        dumpSegment(fd, *e);
        return IPC_OK;
    });
}
