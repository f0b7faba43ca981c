// Inter-thread queues: a ring of elements behind one mutex and one condition variable per queue.
// Every operation holds the queue's mutex for its whole run; a receiver waits on the condition
// variable with the mutex released.
#include "itc.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cboundary.hpp"
#include "err.hpp"
#include "itc_internal.h"
#include "mem.h"

namespace {

// Initialized at compile time (constinit), so every operation below can record a failure without
// depending on the order in which other static objects are set up.
constinit ModuleError ITCi_error{"itc"};

// Limit on the mutex wait of every operation but itc_recv (which uses its own time-out) and
// itc_open (which waits without limit).
constexpr UINT32 kLockLimitMs = 5000;
constexpr long kNsecPerSec = 1000000000L;

constexpr const CHAR *kNotOpen = "TRYED TO USE QUE HANDLE BEFORE IT WAS OPEN ";
constexpr const CHAR *kFreeBufState =
    "error in itc_freebuf, current flag not set ,  to QUE_ELEMENT_READ_RESERVED";

// The 8 bytes in front of every payload.
struct ElementHeader {
    UINT32 state;  // an ITC_QUE_STATE_t
    UINT32 size;   // bytes of the message in the element
};
// The payload starts ITC_ELEMENT_HEADER_SIZE bytes into each element, and itc_open allocates width
// plus that size, so the struct must match it exactly.
static_assert(sizeof(ElementHeader) == ITC_ELEMENT_HEADER_SIZE);

ElementHeader *header(UINT8 *element) {
    return reinterpret_cast<ElementHeader *>(element);
}

UINT8 *payloadOf(UINT8 *element) {
    return element + ITC_ELEMENT_HEADER_SIZE;
}

// Positions wrap around the ring: with length 4, index 3 gives 0. Every index field points at the
// element last used, so the next one used is always nextPos of it; from a fresh queue (indexes 0)
// the first message lands at position 1, or at 0 when the length is 1.
UINT32 nextPos(const ITC_QUE_HANDLE_t *q, UINT32 index) {
    return (index + 1) % q->length;
}

// The position of the element whose payload is `payload`, searching from `hint` (the position
// where it most likely sits); -1 when the pointer is no payload of this queue.
SINT64 findElement(const ITC_QUE_HANDLE_t *q, const void *payload, UINT32 hint) {
    for (UINT32 n = 0; n < q->length; ++n) {
        UINT32 pos = (hint + n) % q->length;
        if (payloadOf(q->data[pos]) == payload) return pos;
    }
    return -1;
}

// Holds the queue's mutex from a successful lock to the end of the scope.
class QueueLock {
  public:
    explicit QueueLock(ITC_QUE_HANDLE_t *q) : q_(q) {}
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    ~QueueLock() { unlock(); }

    // Clears held_, so a later call (the destructor after announce's early unlock) does nothing.
    void unlock() {
        if (held_) pthread_mutex_unlock(&q_->mutex);
        held_ = false;
    }

    // Takes the mutex, waiting at most `limitMs` milliseconds (0: one try; ITC_WAIT_FOREVER: no
    // limit). ITC_OK, or the failure stored in the module's error record.
    UINT32 take(UINT32 limitMs) {
        // A try first: an uncontended lock needs no clock reading. A limit of 0 keeps the EBUSY
        // from this try, which is reported as ITC_TIMEOUT below.
        int rc = pthread_mutex_trylock(&q_->mutex);
        if (rc == EBUSY && limitMs == ITC_WAIT_FOREVER) {
            rc = pthread_mutex_lock(&q_->mutex);
        } else if (rc == EBUSY && limitMs != 0) {
            struct timespec now {};
            // pthread_mutex_timedlock measures its deadline on CLOCK_REALTIME, unlike the
            // condition variable, which uses kItcClock.
            clock_gettime(CLOCK_REALTIME, &now);
            struct timespec deadline = itci_deadline(now, limitMs);
            rc = pthread_mutex_timedlock(&q_->mutex, &deadline);
        }
        if (rc == 0) {
            held_ = true;
            return ITC_OK;
        }
        if (rc == EBUSY || rc == ETIMEDOUT) {
            return ITCi_error.fail(__LINE__, ITC_TIMEOUT, "MUTEX LOCKED");
        }
        CHAR buf[kErrnoTextLen];
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc mutex lock failed: %s", errnoText(rc, buf));
    }

  private:
    ITC_QUE_HANDLE_t *q_;
    bool held_ = false;
};

UINT32 nullHandle(UINT32 line, const CHAR *operation) {
    return ITCi_error.fail(line, ITC_FAIL, "null queue handle in %s", operation);
}

// Releases the ring's blocks (those obtained so far) and clears the figures.
void releaseRing(ITC_QUE_HANDLE_t *q, UINT32 elements) {
    if (q->data != nullptr) {
        for (UINT32 i = 0; i < elements; ++i) mem_release(__LINE__, "itc", q->data[i]);
    }
    mem_release(__LINE__, "itc", q->queBlock);
    mem_release(__LINE__, "itc", q->data);
    q->data = nullptr;
    q->queBlock = nullptr;
    q->inIndex = q->outIndex = q->outBlockIndex = q->inBlockIndex = 0;
    q->numBuffUsed = q->signal = q->highMark = 0;
}

bool knownMode(UINT32 mode) {
    return mode == ITC_QUE_MODE_COPY || mode == ITC_QUE_MODE_ZERO_COPY ||
           mode == ITC_QUE_MODE_PTR_COPY;
}

// Waits on the condition variable until a message is queued, the queue is closed or the time-out
// passes. The caller holds the mutex.
void waitForMessage(ITC_QUE_HANDLE_t *q, UINT32 timeoutMs) {
    // A message already queued, or a time-out of 0 (a poll), needs no wait.
    if (q->signal != 0 || timeoutMs == 0) return;
    struct timespec deadline {};
    if (timeoutMs != ITC_WAIT_FOREVER) {
        struct timespec now {};
        clock_gettime(kItcClock, &now);
        deadline = itci_deadline(now, timeoutMs);
    }
    // The loop goes back to waiting after a wake-up that brought no message. A close also ends it,
    // since itc_close sets opened and broadcasts; the caller then sees the queue closed.
    while (q->signal == 0 && q->opened == ITC_HANDLE_OPENED) {
        if (timeoutMs == ITC_WAIT_FOREVER) {
            pthread_cond_wait(&q->cond, &q->mutex);
        } else if (pthread_cond_timedwait(&q->cond, &q->mutex, &deadline) == ETIMEDOUT) {
            return;
        }
    }
}

// Takes the oldest message of an open queue holding at least one; the caller holds the mutex.
UINT32 takeMessage(ITC_QUE_HANDLE_t *q, void **outQueMsg, UINT32 *outMsgSize) {
    switch (q->mode) {
        case ITC_QUE_MODE_COPY: {
            // Copy mode reads the data ring itself, in the order itc_send filled it through
            // inIndex.
            UINT32 pos = nextPos(q, q->outIndex);
            ElementHeader *h = header(q->data[pos]);
            if (h->state != QUE_ELEMENT_FULL) {
                return ITCi_error.fail(
                    __LINE__, ITC_FAIL,
                    "itc_recv, trying to deQue non full element , element not set "
                    "QUE_ELEMENT_FULL at inIndex %u",
                    pos);
            }
            q->outIndex = pos;
            // The destination is the caller's buffer passed in through *outQueMsg; h->size is at
            // most the width, since itc_send refuses larger messages in this mode.
            std::memcpy(*outQueMsg, payloadOf(q->data[pos]), h->size);
            h->state = QUE_ELEMENT_FREE;
            *outMsgSize = h->size;
            --q->numBuffUsed;
            return ITC_OK;
        }
        case ITC_QUE_MODE_ZERO_COPY:
        case ITC_QUE_MODE_PTR_COPY: {
            // Both pointer modes read the queBlock ring, which itc_send fills through
            // inBlockIndex. In pointer-copy mode the element at the same position only carries
            // state and size; in zero-copy mode the queued pointer is a payload inside some
            // element, found by search.
            UINT32 pos = nextPos(q, q->outBlockIndex);
            SINT64 elem = pos;
            if (q->mode == ITC_QUE_MODE_ZERO_COPY) elem = findElement(q, q->queBlock[pos], pos);
            if (elem < 0 || header(q->data[elem])->state != QUE_ELEMENT_FULL) {
                return ITCi_error.fail(
                    __LINE__, ITC_FAIL,
                    "itc_recv, trying to deQue non full element , element not set "
                    "to QUE_ELEMENT_FULL at inIndex %u",
                    q->outIndex);
            }
            ElementHeader *h = header(q->data[elem]);
            q->outBlockIndex = pos;
            *outQueMsg = q->queBlock[pos];
            // The slot is cleared so that a stale pointer is not left in the ring.
            q->queBlock[pos] = nullptr;
            *outMsgSize = h->size;
            if (q->mode == ITC_QUE_MODE_ZERO_COPY) {
                // The element stays reserved, and numBuffUsed stays counted, until the receiver
                // hands the payload back with itc_freebuf; until then itc_getbuf cannot reuse it.
                h->state = QUE_ELEMENT_READ_RESERVED;  // counted until itc_freebuf
            } else {
                h->state = QUE_ELEMENT_FREE;
                --q->numBuffUsed;
            }
            return ITC_OK;
        }
        default:
            return ITCi_error.fail(__LINE__, ITC_FAIL,
                                   "error in itc_recv, bad case switch on mode ,");
    }
}

// One message is queued: count it, give the mutex back, then wake one receiver (woken while the
// mutex is still held, it would only block on it again).
void announce(ITC_QUE_HANDLE_t *q, QueueLock &lock) {
    // signal counts messages announced and not yet taken; receivers test it, not element states,
    // to decide whether to wait.
    ++q->signal;
    lock.unlock();
    pthread_cond_signal(&q->cond);
}

}  // namespace

// Whole seconds and the leftover milliseconds are added separately, then nanoseconds carried into
// seconds. Example: now 5 s 900000000 ns and ms 1500 give 6 s and 1400000000 ns, which becomes 7 s
// 400000000 ns.
struct timespec itci_deadline(const struct timespec &now, UINT32 ms) {
    struct timespec deadline {};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
    long nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
    deadline.tv_sec += nsec / kNsecPerSec;
    deadline.tv_nsec = nsec % kNsecPerSec;
    return deadline;
}

namespace {

// Every field is cleared first, so this belongs before the first itc_open on a handle: itc_open
// locks the mutex set up here.
UINT32 itci_init(ITC_QUE_HANDLE_t *msgQueHandle) {
    if (msgQueHandle == nullptr) return nullHandle(__LINE__, "itc_init");
    std::memset(msgQueHandle, 0, sizeof(*msgQueHandle));
    if (pthread_mutex_init(&msgQueHandle->mutex, nullptr) != 0) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc_init, mutex init failed");
    }
    pthread_condattr_t attr;
    bool condOk = pthread_condattr_init(&attr) == 0;
    if (condOk) {
        // The condition variable runs on kItcClock so that the deadlines waitForMessage computes
        // from that clock are measured on the same clock.
        condOk = pthread_condattr_setclock(&attr, kItcClock) == 0 &&
                 pthread_cond_init(&msgQueHandle->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!condOk) {
        pthread_mutex_destroy(&msgQueHandle->mutex);
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc_init, condition variable init failed");
    }
    msgQueHandle->opened = ITC_HANDLE_NOT_OPENED;
    return ITC_OK;
}

UINT32 itci_open(ITC_QUE_HANDLE_t *itcQueHandle, UINT32 queLength, UINT32 queWidth, UINT32 mode) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr) return nullHandle(__LINE__, "itc_open");
    QueueLock lock(q);
    // Open waits on the mutex without limit; it fails on a queue already open instead of
    // reallocating over it.
    if (UINT32 rc = lock.take(ITC_WAIT_FOREVER); rc != ITC_OK) return rc;
    if (q->opened == ITC_HANDLE_OPENED) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "trying to open an already opened itc que");
    }
    if (queLength == 0) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc_open, a queue needs at least one element");
    }
    if (!knownMode(mode)) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc_open, unknown queue mode %u", mode);
    }
    constexpr UINT32 kMaxBlock = 0xFFFFFFFFu;
    // mem_get takes a UINT32 size, so a pointer array larger than 0xFFFFFFFF bytes is refused
    // rather than wrapping; with 8-byte pointers the longest queue is 536870911 elements.
    bool tooLong = queLength > kMaxBlock / sizeof(void *);
    q->data = tooLong ? nullptr
                      : static_cast<UINT8 **>(mem_get(
                            __LINE__, "itc", static_cast<UINT32>(queLength * sizeof(void *))));
    if (q->data == nullptr) {
        return ITCi_error.fail(__LINE__, ITC_FAIL,
                               "could not alloc memory for data in itc_init(),  queLength -> %u "
                               "queWidth -> %u",
                               queLength, queWidth);
    }
    q->queBlock = static_cast<void **>(
        mem_get(__LINE__, "itc", static_cast<UINT32>(queLength * sizeof(void *))));
    if (q->queBlock == nullptr) {
        releaseRing(q, 0);
        return ITCi_error.fail(__LINE__, ITC_FAIL,
                               "could not alloc memory for queBlock in itc_init(), queLength -> %u "
                               "queWidth -> %u",
                               queLength, queWidth);
    }
    // Same bound for one element: width plus its header must fit in a UINT32.
    bool tooWide = queWidth > kMaxBlock - ITC_ELEMENT_HEADER_SIZE;
    for (UINT32 i = 0; i < queLength; ++i) {
        q->queBlock[i] = nullptr;
        q->data[i] = tooWide ? nullptr
                             : static_cast<UINT8 *>(
                                   mem_get(__LINE__, "itc", queWidth + ITC_ELEMENT_HEADER_SIZE));
        if (q->data[i] == nullptr) {
            // i blocks were obtained before this one failed, so exactly those are released with
            // the two arrays.
            releaseRing(q, i);
            return ITCi_error.fail(__LINE__, ITC_FAIL,
                                   "could not alloc mem for data[%u] in itc_init(), queLength -> "
                                   "%u queWidth -> %u",
                                   i, queLength, queWidth);
        }
        std::memset(q->data[i], 0, queWidth + ITC_ELEMENT_HEADER_SIZE);  // state free, size 0
    }
    // Indexes start at 0, which puts the first message at position 1 (see nextPos).
    q->inIndex = q->outIndex = q->outBlockIndex = q->inBlockIndex = 0;
    q->numBuffUsed = q->signal = q->highMark = 0;
    q->length = queLength;
    q->width = queWidth;
    q->mode = mode;
    q->opened = ITC_HANDLE_OPENED;
    return ITC_OK;
}

// Zero-copy only: reserves a free element and hands out its payload for the caller to fill and
// then pass to itc_send (or back to itc_freebuf). The reservation is counted in numBuffUsed now.
UINT32 itci_getbuf(ITC_QUE_HANDLE_t *itcQueHandle, void **outQueMsg, UINT32 outMsgSize) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr || outQueMsg == nullptr) return nullHandle(__LINE__, "itc_getbuf");
    QueueLock lock(q);
    if (UINT32 rc = lock.take(kLockLimitMs); rc != ITC_OK) return rc;
    if (q->opened != ITC_HANDLE_OPENED) return ITCi_error.fail(__LINE__, ITC_FAIL, "%s", kNotOpen);
    if (q->mode != ITC_QUE_MODE_ZERO_COPY) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc_getbuf, queue is not in zero-copy mode");
    }
    if (outMsgSize > q->width) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "TRYED to get buffer that is too big ");
    }
    UINT32 pos = nextPos(q, q->inIndex);
    // The search starts after inIndex and checks at most length positions. With length 3,
    // positions are tried for n = 0, 1 and 2; at n = 2 the test 3 >= 3 fails the call.
    for (UINT32 n = 0; header(q->data[pos])->state != QUE_ELEMENT_FREE; ++n) {
        if (n + 1 >= q->length) {
            return ITCi_error.fail(__LINE__, ITC_FAIL,
                                   "could not get free buffer in call itc_getbuf,  inIndex -> %u",
                                   q->inIndex);
        }
        pos = nextPos(q, pos);
    }
    // inIndex moves to the reserved element, so itc_send's search for it from inIndex hits on its
    // first comparison when sends follow getbufs in order.
    q->inIndex = pos;
    header(q->data[pos])->state = QUE_ELEMENT_WRITE_RESERVED;
    ++q->numBuffUsed;
    *outQueMsg = payloadOf(q->data[pos]);
    return ITC_OK;
}

UINT32 itci_send(ITC_QUE_HANDLE_t *itcQueHandle, void *inQueMsg, UINT32 inMsgSize) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr) return nullHandle(__LINE__, "itc_send");
    QueueLock lock(q);
    if (UINT32 rc = lock.take(kLockLimitMs); rc != ITC_OK) return rc;
    if (q->opened != ITC_HANDLE_OPENED) return ITCi_error.fail(__LINE__, ITC_FAIL, "%s", kNotOpen);
    // Pointer-copy mode stores only the pointer, so its size is not bounded by the width.
    if (q->mode != ITC_QUE_MODE_PTR_COPY && inMsgSize > q->width) {
        return ITCi_error.fail(__LINE__, ITC_FAIL,
                               "error in itc_send,inMsgSize biffer than que size, que size -> %u  "
                               "inMsgSize -> %u",
                               q->width, inMsgSize);
    }
    switch (q->mode) {
        case ITC_QUE_MODE_COPY: {
            UINT32 pos = nextPos(q, q->inIndex);
            ElementHeader *h = header(q->data[pos]);
            if (h->state != QUE_ELEMENT_FREE) {
                return ITCi_error.fail(__LINE__, ITC_FAIL,
                                       "error in itc_send, no free que elements, in mode "
                                       "ITC_QUE_MODE_COPY at inIndex -> %u",
                                       q->inIndex);
            }
            // A zero-size message may come with a null pointer; nothing is copied then.
            if (inMsgSize != 0 && inQueMsg == nullptr) {
                return ITCi_error.fail(__LINE__, ITC_FAIL, "error in itc_send, no message to copy");
            }
            q->inIndex = pos;
            if (inMsgSize != 0) std::memcpy(payloadOf(q->data[pos]), inQueMsg, inMsgSize);
            h->state = QUE_ELEMENT_FULL;
            h->size = inMsgSize;
            ++q->numBuffUsed;
            break;
        }
        case ITC_QUE_MODE_ZERO_COPY: {
            // The pointer must be a payload handed out by itc_getbuf and not yet sent: an element
            // in any other state, or a foreign pointer, is refused.
            SINT64 elem = findElement(q, inQueMsg, q->inIndex);
            if (elem < 0 || header(q->data[elem])->state != QUE_ELEMENT_WRITE_RESERVED) {
                return ITCi_error.fail(__LINE__, ITC_FAIL,
                                       "error in itc_send, que element not at ,  "
                                       "QUE_ELEMENT_WRITE_RESERVED at inIndex %u",
                                       q->inIndex);
            }
            // The payload pointer is queued in the order of sends, which need not be the order of
            // the getbufs.
            q->inBlockIndex = nextPos(q, q->inBlockIndex);
            q->queBlock[q->inBlockIndex] = inQueMsg;
            header(q->data[elem])->state = QUE_ELEMENT_FULL;
            header(q->data[elem])->size = inMsgSize;
            break;  // already counted in numBuffUsed by itc_getbuf
        }
        case ITC_QUE_MODE_PTR_COPY: {
            UINT32 pos = nextPos(q, q->inBlockIndex);
            ElementHeader *h = header(q->data[pos]);
            if (h->state != QUE_ELEMENT_FREE) {
                return ITCi_error.fail(
                    __LINE__, ITC_FAIL,
                    "error in itc_send, que element not at ,  QUE_ELEMENT_FREE at inIndex %u",
                    q->inIndex);
            }
            q->inBlockIndex = pos;
            q->queBlock[pos] = inQueMsg;
            h->state = QUE_ELEMENT_FULL;
            h->size = inMsgSize;
            ++q->numBuffUsed;
            break;
        }
        default:
            return ITC_OK;  // unreachable: itc_open refuses other modes
    }
    // Only a message actually queued wakes a receiver; every failure above returns before this,
    // and the lock's destructor releases the mutex.
    announce(q, lock);
    return ITC_OK;
}

UINT32 itci_recv(ITC_QUE_HANDLE_t *itcQueHandle, void **outQueMsg, UINT32 *outMsgSize,
                 UINT32 timeout_msec) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr || outQueMsg == nullptr || outMsgSize == nullptr) {
        return nullHandle(__LINE__, "itc_recv");
    }
    QueueLock lock(q);
    // The receive time-out bounds the mutex wait, and waitForMessage then starts a new deadline of
    // the same length, so the whole call can take up to twice the time-out.
    if (UINT32 rc = lock.take(timeout_msec); rc != ITC_OK) return rc;
    if (q->opened != ITC_HANDLE_OPENED) {
        return ITCi_error.fail(__LINE__, ITC_FAIL,
                               "TRYED TO USE QUE HANDLE BEFORE IT WAS OPEN in itc_recv ");
    }
    // In copy mode *outQueMsg is the destination of the copy; in the pointer modes it is only
    // overwritten with the queued pointer.
    if (q->mode == ITC_QUE_MODE_COPY && *outQueMsg == nullptr) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "itc_recv, no buffer to copy the message into");
    }
    waitForMessage(q, timeout_msec);
    if (q->opened != ITC_HANDLE_OPENED) {  // closed while this receive waited
        return ITCi_error.fail(__LINE__, ITC_FAIL,
                               "TRYED TO USE QUE HANDLE BEFORE IT WAS OPEN in itc_recv ");
    }
    // The wait ended with nothing queued: the time-out passed, or the time-out was 0.
    if (q->signal == 0) return ITCi_error.fail(__LINE__, ITC_TIMEOUT, "itc_recv, timeout");
    if (UINT32 rc = takeMessage(q, outQueMsg, outMsgSize); rc != ITC_OK) return rc;
    --q->signal;
    // highMark keeps the largest number of messages left queued just after a receive; itc_ctrl can
    // reset it.
    if (q->signal > q->highMark) q->highMark = q->signal;
    return ITC_OK;
}

// Zero-copy only. An element reserved for reading (after itc_recv) or for writing (after
// itc_getbuf, never sent) goes back to free and leaves the used count.
UINT32 itci_freebuf(ITC_QUE_HANDLE_t *itcQueHandle, void *inQueMsg) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr) return nullHandle(__LINE__, "itc_freebuf");
    QueueLock lock(q);
    if (UINT32 rc = lock.take(kLockLimitMs); rc != ITC_OK) return rc;
    if (q->opened != ITC_HANDLE_OPENED) return ITCi_error.fail(__LINE__, ITC_FAIL, "%s", kNotOpen);
    SINT64 elem =
        q->mode == ITC_QUE_MODE_ZERO_COPY ? findElement(q, inQueMsg, q->outBlockIndex) : -1;
    if (elem < 0) return ITCi_error.fail(__LINE__, ITC_FAIL, "%s", kFreeBufState);
    ElementHeader *h = header(q->data[elem]);
    if (h->state != QUE_ELEMENT_READ_RESERVED && h->state != QUE_ELEMENT_WRITE_RESERVED) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "%s", kFreeBufState);
    }
    h->state = QUE_ELEMENT_FREE;
    --q->numBuffUsed;
    return ITC_OK;
}

// The figures are copied under the mutex so that they come from one moment; a queue that is not
// open is reported too, with its cleared figures.
UINT32 itci_stat(ITC_QUE_HANDLE_t *itcQueHandle, ITC_QUE_STAT_t *status) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr || status == nullptr) return nullHandle(__LINE__, "itc_stat");
    QueueLock lock(q);
    if (UINT32 rc = lock.take(kLockLimitMs); rc != ITC_OK) return rc;
    status->length = q->length;
    status->width = q->width;
    status->mode = q->mode;
    status->inIndex = q->inIndex;
    status->outIndex = q->outIndex;
    status->outBlockIndex = q->outBlockIndex;
    status->inBlockIndex = q->inBlockIndex;
    status->numBuffUsed = q->numBuffUsed;
    status->highMark = q->highMark;
    status->opened = q->opened;
    return ITC_OK;
}

UINT32 itci_ctrl(ITC_QUE_HANDLE_t *itcQueHandle, UINT32 cmnd) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr) return nullHandle(__LINE__, "itc_ctrl");
    QueueLock lock(q);
    if (UINT32 rc = lock.take(kLockLimitMs); rc != ITC_OK) return rc;
    if (q->opened != ITC_HANDLE_OPENED) return ITCi_error.fail(__LINE__, ITC_FAIL, "%s", kNotOpen);
    // Any other command is accepted and ignored.
    if (cmnd == ITC_CONTROL_HIGH_MARK_RESET) q->highMark = 0;
    return ITC_OK;
}

UINT32 itci_close(ITC_QUE_HANDLE_t *itcQueHandle) {
    ITC_QUE_HANDLE_t *q = itcQueHandle;
    if (q == nullptr) return nullHandle(__LINE__, "itc_close");
    QueueLock lock(q);
    if (UINT32 rc = lock.take(kLockLimitMs); rc != ITC_OK) return rc;
    if (q->opened != ITC_HANDLE_OPENED) {
        return ITCi_error.fail(__LINE__, ITC_FAIL, "TRYED TO USE CLOSE HANDLE BEFORE IT WAS OPEN ");
    }
    // The mutex and condition variable are kept, so the handle can be opened again with itc_open
    // without another itc_init.
    releaseRing(q, q->length);
    q->opened = ITC_HANDLE_NOT_OPENED;
    pthread_cond_broadcast(&q->cond);  // waiting receivers see the queue closed
    return ITC_OK;
}

}  // namespace

// The C operations: each runs its body behind the C boundary.

UINT32 itc_init(ITC_QUE_HANDLE_t *msgQueHandle) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL, [&] { return itci_init(msgQueHandle); });
}

UINT32 itc_open(ITC_QUE_HANDLE_t *itcQueHandle, UINT32 queLength, UINT32 queWidth,
                UINT32 mode) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL,
                     [&] { return itci_open(itcQueHandle, queLength, queWidth, mode); });
}

UINT32 itc_getbuf(ITC_QUE_HANDLE_t *itcQueHandle, void **outQueMsg,
                  UINT32 outMsgSize) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL,
                     [&] { return itci_getbuf(itcQueHandle, outQueMsg, outMsgSize); });
}

UINT32 itc_send(ITC_QUE_HANDLE_t *itcQueHandle, void *inQueMsg, UINT32 inMsgSize) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL,
                     [&] { return itci_send(itcQueHandle, inQueMsg, inMsgSize); });
}

UINT32 itc_recv(ITC_QUE_HANDLE_t *itcQueHandle, void **outQueMsg, UINT32 *outMsgSize,
                UINT32 timeout_msec) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL,
                     [&] { return itci_recv(itcQueHandle, outQueMsg, outMsgSize, timeout_msec); });
}

UINT32 itc_freebuf(ITC_QUE_HANDLE_t *itcQueHandle, void *inQueMsg) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL, [&] { return itci_freebuf(itcQueHandle, inQueMsg); });
}

UINT32 itc_stat(ITC_QUE_HANDLE_t *itcQueHandle, ITC_QUE_STAT_t *status) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL, [&] { return itci_stat(itcQueHandle, status); });
}

UINT32 itc_ctrl(ITC_QUE_HANDLE_t *itcQueHandle, UINT32 cmnd) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL, [&] { return itci_ctrl(itcQueHandle, cmnd); });
}

UINT32 itc_close(ITC_QUE_HANDLE_t *itcQueHandle) SYS_NOEXCEPT {
    return cBoundary(ITCi_error, ITC_FAIL, [&] { return itci_close(itcQueHandle); });
}

// Hands out the last failure recorded by this module's error record; the call itself always
// returns ITC_OK.
UINT32 itc_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    ITCi_error.handOut(lastRetCode, lastErrorStr);
    return ITC_OK;
}
