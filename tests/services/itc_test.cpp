// Tests of the inter-thread queues: each mode against a std::deque model, single-threaded step by
// step and under producer and consumer threads; the full ring, time-outs, the mutex limit, the
// zero-copy lending protocol and the refusals of open, close and freebuf.
#include "itc.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "error_line.h"
#include "itc_internal.h"

namespace {

// Reads the latest error text and parses it with errorMessage under the "itc" tag; if the text
// does not parse, the raw text is returned wrapped in "<not an error line: ...>", so a failed
// comparison still shows what came back.
std::string lastMessage() {
    CHAR *text = nullptr;
    itc_error(nullptr, &text);
    return errorMessage(text, "itc").value_or(std::string("<not an error line: ") + text + ">");
}

// Asks itc_error for the code as well as the text and returns only the code; the text pointer is
// passed because the call fills both.
UINT32 lastCode() {
    UINT32 code = 0;
    CHAR *text = nullptr;
    itc_error(&code, &text);
    return code;
}

// Owns one handle for a test. The constructor runs itc_init; the destructor closes the queue only
// if itc_stat reports it opened, then destroys the handle's condition variable and mutex, so a
// test that fails mid-way still releases them.
class Queue {
  public:
    Queue() { EXPECT_EQ(itc_init(&q_), ITC_OK); }
    ~Queue() {
        ITC_QUE_STAT_t st{};
        if (itc_stat(&q_, &st) == ITC_OK && st.opened) itc_close(&q_);
        pthread_cond_destroy(&q_.cond);
        pthread_mutex_destroy(&q_.mutex);
    }
    // Copying is deleted because the handle holds a pthread mutex and condition variable, and a
    // copy of either is not usable.
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;
    // Gives tests direct access to handle fields, as the mutex-limit test does when it locks
    // q->mutex itself.
    ITC_QUE_HANDLE_t *operator->() { return &q_; }
    ITC_QUE_HANDLE_t *get() { return &q_; }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    ITC_QUE_STAT_t stat() {
        ITC_QUE_STAT_t st{};
        EXPECT_EQ(itc_stat(&q_, &st), ITC_OK);
        return st;
    }

  private:
    ITC_QUE_HANDLE_t q_;
};

// Puts `value` through the queue in its mode; returns the send's code.
UINT32 put(ITC_QUE_HANDLE_t *q, UINT32 mode, UINT32 value, std::vector<UINT32> &pointees) {
    // COPY hands the queue the 4 bytes of the local value. ZERO_COPY borrows an element with
    // itc_getbuf, writes into it and sends that same pointer, returning getbuf's failure when no
    // element can be lent. PTR_COPY sends the address of pointees[value]; the vector must outlive
    // the message, and .at throws if value is past its end.
    switch (mode) {
        case ITC_QUE_MODE_COPY:
            return itc_send(q, &value, sizeof(value));
        case ITC_QUE_MODE_ZERO_COPY: {
            void *p = nullptr;
            UINT32 rc = itc_getbuf(q, &p, sizeof(value));
            if (rc != ITC_OK) return rc;
            std::memcpy(p, &value, sizeof(value));
            return itc_send(q, p, sizeof(value));
        }
        default:
            // pointees[i] == i, so the receiver reads back the number that was put.
            return itc_send(q, &pointees.at(value), sizeof(UINT32));
    }
}

// Takes one message with `timeoutMs`; on success `value` holds what was put.
UINT32 take(ITC_QUE_HANDLE_t *q, UINT32 mode, UINT32 timeoutMs, UINT32 &value) {
    // buf is the destination in COPY mode. In the other modes itc_recv replaces p with the queued
    // pointer: the lent element, or the sent address. Either way, the memcpy reads the value from
    // wherever p ends up.
    UINT32 buf = 0;
    void *p = &buf;
    UINT32 size = 0;
    UINT32 rc = itc_recv(q, &p, &size, timeoutMs);
    if (rc != ITC_OK) return rc;
    EXPECT_EQ(size, sizeof(UINT32));
    std::memcpy(&value, p, sizeof(value));
    // A zero-copy element stays in use until it is given back, so it is freed only after its value
    // has been copied out.
    if (mode == ITC_QUE_MODE_ZERO_COPY) {
        EXPECT_EQ(itc_freebuf(q, p), ITC_OK);
    }
    return rc;
}

const UINT32 kModes[] = {ITC_QUE_MODE_COPY, ITC_QUE_MODE_ZERO_COPY, ITC_QUE_MODE_PTR_COPY};

// Random puts and takes, with a fixed seed per mode, are checked against a deque holding at most
// kLength entries. After every step the used count and high mark must match the model.
TEST(ItcModel, EveryModeMatchesADequeStepByStep) {
    for (UINT32 mode : kModes) {
        SCOPED_TRACE(mode);
        constexpr UINT32 kLength = 5;
        Queue q;
        ASSERT_EQ(itc_open(q.get(), kLength, 16, mode), ITC_OK);
        // 2000 pointees exceed the at most 1500 successful puts, so pointees.at(next) never runs
        // past the end.
        std::vector<UINT32> pointees(2000);
        for (UINT32 i = 0; i < pointees.size(); ++i) pointees[i] = i;
        std::deque<UINT32> model;
        std::mt19937 rng(42 + mode);
        UINT32 next = 0;
        UINT32 modelHigh = 0;
        for (int step = 0; step < 1500; ++step) {
            if (rng() % 2 == 0) {
                UINT32 rc = put(q.get(), mode, next, pointees);
                if (model.size() < kLength) {
                    ASSERT_EQ(rc, ITC_OK) << lastMessage();
                    model.push_back(next++);
                } else {
                    // A full ring refuses the put. In ZERO_COPY mode the refusal comes from
                    // itc_getbuf, since all five elements are in use.
                    ASSERT_EQ(rc, ITC_FAIL);
                }
            } else {
                UINT32 value = 0;
                UINT32 rc = take(q.get(), mode, 0, value);
                if (model.empty()) {
                    // A zero timeout on an empty queue returns ITC_TIMEOUT at once instead of
                    // waiting.
                    ASSERT_EQ(rc, ITC_TIMEOUT);
                    EXPECT_EQ(lastMessage(), "itc_recv, timeout");
                } else {
                    ASSERT_EQ(rc, ITC_OK) << lastMessage();
                    ASSERT_EQ(value, model.front());
                    model.pop_front();
                    // The high mark is taken as the count left after a receive, as this model
                    // shows. For example, three puts and then one take give a high mark of 2; puts
                    // alone never raise it.
                    modelHigh = std::max<UINT32>(modelHigh, model.size());
                }
            }
            ITC_QUE_STAT_t st = q.stat();
            ASSERT_EQ(st.numBuffUsed, model.size());
            ASSERT_EQ(st.highMark, modelHigh);
        }
    }
}

// Three producers each send 3000 tagged values into an 8-element ring while this thread receives.
// A value's producer is value / kPerProducer: for instance, 4500 / 3000 = 1, which is producer 1's
// 1500th value. Each producer's values must arrive in the order sent, and none may be lost or
// duplicated.
TEST(ItcModel, ProducersAndAConsumerLoseNothingAndKeepEachProducersOrder) {
    constexpr UINT32 kProducers = 3;
    constexpr UINT32 kPerProducer = 3000;
    for (UINT32 mode : kModes) {
        SCOPED_TRACE(mode);
        Queue q;
        ASSERT_EQ(itc_open(q.get(), 8, 16, mode), ITC_OK);
        // Value = producer * kPerProducer + sequence number.
        std::vector<UINT32> pointees(kProducers * kPerProducer);
        for (UINT32 i = 0; i < pointees.size(); ++i) pointees[i] = i;
        std::vector<std::thread> producers;
        for (UINT32 p = 0; p < kProducers; ++p) {
            // p is captured by value so each thread keeps its own index. q, mode and pointees are
            // shared by reference and stay alive because the threads are joined before they go out
            // of scope.
            producers.emplace_back([&, p] {
                for (UINT32 i = 0; i < kPerProducer;) {
                    UINT32 rc = put(q.get(), mode, p * kPerProducer + i, pointees);
                    if (rc == ITC_OK) {
                        ++i;
                    } else {
                        std::this_thread::yield();  // ring full (or, zero-copy, none to lend)
                    }
                }
            });
        }
        std::vector<std::deque<UINT32>> model(kProducers);
        for (UINT32 p = 0; p < kProducers; ++p) {
            for (UINT32 i = 0; i < kPerProducer; ++i) model[p].push_back(p * kPerProducer + i);
        }
        for (UINT32 got = 0; got < kProducers * kPerProducer; ++got) {
            UINT32 value = 0;
            // The 5000 ms limit per take lets a slow producer catch up; a timeout here means a
            // message was lost.
            ASSERT_EQ(take(q.get(), mode, 5000, value), ITC_OK) << lastMessage();
            UINT32 producer = value / kPerProducer;
            ASSERT_LT(producer, kProducers);
            ASSERT_FALSE(model[producer].empty());
            ASSERT_EQ(value, model[producer].front());
            model[producer].pop_front();
        }
        // Once all 9000 values have arrived, the queue must be empty, and a further zero-wait take
        // must time out, so no extra message was queued.
        for (auto &t : producers) t.join();
        EXPECT_EQ(q.stat().numBuffUsed, 0u);
        UINT32 value = 0;
        EXPECT_EQ(take(q.get(), mode, 0, value), ITC_TIMEOUT);
    }
}

// Width 8 holds each string with its terminator, sizes 4, 4, 6 and 4. After four sends the in
// index has wrapped to 4 mod 4 = 0, which the refusal text reports.
TEST(ItcCopy, AFullRingRefusesUntilAReceiveFreesAnElement) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 4, 8, ITC_QUE_MODE_COPY), ITC_OK);
    const char *msgs[] = {"one", "two", "three", "four"};
    for (const char *m : msgs)
        ASSERT_EQ(itc_send(q.get(), const_cast<char *>(m), strlen(m) + 1), ITC_OK);
    EXPECT_EQ(itc_send(q.get(), const_cast<char *>("five"), 5), ITC_FAIL);
    EXPECT_EQ(lastMessage(),
              "error in itc_send, no free que elements, in mode ITC_QUE_MODE_COPY at inIndex -> 0");
    EXPECT_EQ(lastCode(), ITC_FAIL);
    char buf[8];
    void *p = buf;
    UINT32 size = 0;
    // In COPY mode the message is copied into the caller's buffer, and size includes the
    // terminator: "one" gives 4.
    ASSERT_EQ(itc_recv(q.get(), &p, &size, 0), ITC_OK);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(size, 4u);
    // One receive frees exactly one element, so the refused message now fits and comes out last,
    // after the earlier three in FIFO order.
    ASSERT_EQ(itc_send(q.get(), const_cast<char *>("five"), 5), ITC_OK);
    for (const char *want : {"two", "three", "four", "five"}) {
        ASSERT_EQ(itc_recv(q.get(), &p, &size, 0), ITC_OK);
        EXPECT_STREQ(buf, want);
        // COPY mode leaves the caller's buffer pointer unchanged.
        EXPECT_EQ(p, static_cast<void *>(buf));
    }
}

// With width 4, a 5-byte send is refused and nothing is queued. A receive with no buffer fails and
// leaves the message in place.
TEST(ItcCopy, OversizedMessagesAndMissingBuffersAreRefused) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_COPY), ITC_OK);
    char five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(itc_send(q.get(), five, 5), ITC_FAIL);
    EXPECT_EQ(lastMessage(),
              "error in itc_send,inMsgSize biffer than que size, que size -> 4  inMsgSize -> 5");
    EXPECT_EQ(q.stat().numBuffUsed, 0u);
    ASSERT_EQ(itc_send(q.get(), five, 4), ITC_OK);
    void *none = nullptr;
    UINT32 size = 0;
    EXPECT_EQ(itc_recv(q.get(), &none, &size, 0), ITC_FAIL);
    EXPECT_EQ(q.stat().numBuffUsed, 1u);               // still there for a receiver with a buffer
    ASSERT_EQ(itc_send(q.get(), nullptr, 0), ITC_OK);  // an empty message is a message
    char buf[4] = {};
    void *p = buf;
    ASSERT_EQ(itc_recv(q.get(), &p, &size, 0), ITC_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(buf, five, 4), 0);
    ASSERT_EQ(itc_recv(q.get(), &p, &size, 0), ITC_OK);
    EXPECT_EQ(size, 0u);
}

// The element width is 32, so a 33-byte lend is refused.
TEST(ItcZeroCopy, LendSendReceiveAndGiveBack) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 3, 32, ITC_QUE_MODE_ZERO_COPY), ITC_OK);
    void *lent = nullptr;
    EXPECT_EQ(itc_getbuf(q.get(), &lent, 33), ITC_FAIL);
    EXPECT_EQ(lastMessage(), "TRYED to get buffer that is too big ");
    ASSERT_EQ(itc_getbuf(q.get(), &lent, 32), ITC_OK);
    std::memcpy(lent, "payload", 8);
    EXPECT_EQ(q.stat().numBuffUsed, 1u);  // a lent element counts as used
    UINT32 size = 0;
    void *got = nullptr;
    // A lent element occupies the ring but is not receivable until it is sent.
    EXPECT_EQ(itc_recv(q.get(), &got, &size, 0), ITC_TIMEOUT);  // lent, not sent
    ASSERT_EQ(itc_send(q.get(), lent, 8), ITC_OK);
    // Sending moves the element out of the write-reserved state, so a second send of the same
    // pointer is refused. So is a pointer that never came from the queue.
    EXPECT_EQ(itc_send(q.get(), lent, 8), ITC_FAIL);  // already sent
    EXPECT_EQ(lastMessage(),
              "error in itc_send, que element not at ,  QUE_ELEMENT_WRITE_RESERVED at inIndex 1");
    char foreign[8];
    EXPECT_EQ(itc_send(q.get(), foreign, 8), ITC_FAIL);
    ASSERT_EQ(itc_recv(q.get(), &got, &size, 0), ITC_OK);
    // The receiver gets the element's own address, so got == lent and the payload is read in
    // place.
    EXPECT_EQ(got, lent);  // the element's own payload, nothing copied
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(static_cast<char *>(got), "payload");
    EXPECT_EQ(q.stat().numBuffUsed, 1u);  // held by the receiver until given back
    ASSERT_EQ(itc_freebuf(q.get(), got), ITC_OK);
    // After freebuf the element is no longer read-reserved, so freeing it again fails. A foreign
    // pointer also fails, and the used count is unaffected by either.
    EXPECT_EQ(itc_freebuf(q.get(), got), ITC_FAIL);
    EXPECT_EQ(lastMessage(),
              "error in itc_freebuf, current flag not set ,  to QUE_ELEMENT_READ_RESERVED");
    EXPECT_EQ(itc_freebuf(q.get(), foreign), ITC_FAIL);
    EXPECT_EQ(q.stat().numBuffUsed, 0u);

    // Every element lent: the next lend fails; giving one back unsent makes room again.
    void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    ASSERT_EQ(itc_getbuf(q.get(), &a, 1), ITC_OK);
    ASSERT_EQ(itc_getbuf(q.get(), &b, 1), ITC_OK);
    ASSERT_EQ(itc_getbuf(q.get(), &c, 1), ITC_OK);
    EXPECT_EQ(itc_getbuf(q.get(), &d, 1), ITC_FAIL);
    EXPECT_EQ(lastMessage().rfind("could not get free buffer in call itc_getbuf,  inIndex -> ", 0),
              0u);
    ASSERT_EQ(itc_freebuf(q.get(), b), ITC_OK);
    ASSERT_EQ(itc_getbuf(q.get(), &d, 1), ITC_OK);
    EXPECT_EQ(d, b);
}

// Three sends and one receive leave inBlockIndex at 3 and outBlockIndex at 1, with 2 elements used
// and a high mark of 2. ITC_CONTROL_RESET leaves the high mark alone; only
// ITC_CONTROL_HIGH_MARK_RESET clears it.
TEST(ItcPointer, StatusAndHighMark) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 20, 4, ITC_QUE_MODE_PTR_COPY), ITC_OK);
    int a = 1, b = 2, c = 3;
    for (int *p : {&a, &b, &c}) ASSERT_EQ(itc_send(q.get(), p, 4), ITC_OK);
    void *got = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(itc_recv(q.get(), &got, &size, 0), ITC_OK);
    EXPECT_EQ(got, &a);
    ITC_QUE_STAT_t st = q.stat();
    EXPECT_EQ(st.numBuffUsed, 2u);
    EXPECT_EQ(st.highMark, 2u);
    EXPECT_EQ(st.length, 20u);
    EXPECT_EQ(st.width, 4u);
    EXPECT_EQ(st.mode, static_cast<UINT32>(ITC_QUE_MODE_PTR_COPY));
    EXPECT_EQ(st.inBlockIndex, 3u);
    EXPECT_EQ(st.outBlockIndex, 1u);
    EXPECT_EQ(st.opened, ITC_HANDLE_OPENED);
    EXPECT_EQ(itc_ctrl(q.get(), ITC_CONTROL_RESET), ITC_OK);
    EXPECT_EQ(q.stat().highMark, 2u);
    EXPECT_EQ(itc_ctrl(q.get(), ITC_CONTROL_HIGH_MARK_RESET), ITC_OK);
    EXPECT_EQ(q.stat().highMark, 0u);
}

TEST(ItcLifecycle, OpenAndCloseRefusals) {
    Queue q;
    struct Case {
        UINT32 length, width, mode;
        const char *message;
    };
    // A zero length, an unknown mode, and a width too large to allocate are each refused. After
    // each refusal the handle must still read as not opened, so the same handle can be tried
    // again.
    const Case refused[] = {
        {0, 4, ITC_QUE_MODE_COPY, "itc_open, a queue needs at least one element"},
        {4, 4, 3, "itc_open, unknown queue mode 3"},
        {3, 0xFFFFFFFCu, ITC_QUE_MODE_COPY,  // lists allocated, then the first element fails
         "could not alloc mem for data[0] in itc_init(), queLength -> 3 queWidth -> 4294967292"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(itc_open(q.get(), c.length, c.width, c.mode), ITC_FAIL);
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_EQ(q.stat().opened, ITC_HANDLE_NOT_OPENED);
    }
    // On a handle that was never opened, close, send and receive are each refused with their own
    // message.
    EXPECT_EQ(itc_close(q.get()), ITC_FAIL);
    EXPECT_EQ(lastMessage(), "TRYED TO USE CLOSE HANDLE BEFORE IT WAS OPEN ");
    int x = 0;
    EXPECT_EQ(itc_send(q.get(), &x, 4), ITC_FAIL);
    EXPECT_EQ(lastMessage(), "TRYED TO USE QUE HANDLE BEFORE IT WAS OPEN ");
    void *p = &x;
    UINT32 size = 0;
    EXPECT_EQ(itc_recv(q.get(), &p, &size, 0), ITC_FAIL);
    EXPECT_EQ(lastMessage(), "TRYED TO USE QUE HANDLE BEFORE IT WAS OPEN in itc_recv ");

    ASSERT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_COPY), ITC_OK);
    // A second open of an opened handle is refused. Close succeeds even with a message queued and
    // drops it, and a reopen in a different mode starts empty.
    EXPECT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_COPY), ITC_FAIL);
    EXPECT_EQ(lastMessage(), "trying to open an already opened itc que");
    ASSERT_EQ(itc_send(q.get(), &x, 4), ITC_OK);
    ASSERT_EQ(itc_close(q.get()), ITC_OK);  // the queued message is dropped
    ITC_QUE_STAT_t st = q.stat();
    EXPECT_EQ(st.opened, ITC_HANDLE_NOT_OPENED);
    EXPECT_EQ(st.numBuffUsed, 0u);
    ASSERT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_PTR_COPY), ITC_OK);  // reopened, other mode
    EXPECT_EQ(itc_recv(q.get(), &p, &size, 0), ITC_TIMEOUT);
}

// itci_deadline adds ms to a timespec and carries whole seconds out of the nanoseconds. For
// example, 100 s 800000000 ns plus 1500 ms gives 1300000000 ns, which becomes 102 s 300000000 ns.
// Likewise 0xFFFFFFFE ms is 4294967 s plus 294 ms, and 500 + 294 = 794 ms needs no carry.
TEST(ItcWait, DeadlineCarriesWholeSeconds) {
    struct Case {
        time_t sec;
        long nsec;
        UINT32 ms;
        time_t wantSec;
        long wantNsec;
    };
    const Case cases[] = {{100, 800000000, 1500, 102, 300000000},
                          {100, 0, 0, 100, 0},
                          {7, 999999999, 1, 8, 999999},
                          {0, 500000000, 0xFFFFFFFEu, 4294967, 794000000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        struct timespec d = itci_deadline({c.sec, c.nsec}, c.ms);
        EXPECT_EQ(d.tv_sec, c.wantSec);
        EXPECT_EQ(d.tv_nsec, c.wantNsec);
    }
}

// The producer sets sent before it sends. Receiving the item with sent true shows that the
// 10-second receive waited for a message that arrived 50 ms late.
TEST(ItcWait, ATimedReceiveWaitsForALateMessageAndTimesOutWithoutOne) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_PTR_COPY), ITC_OK);
    int item = 7;
    std::atomic<bool> sent{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sent = true;
        EXPECT_EQ(itc_send(q.get(), &item, 4), ITC_OK);
    });
    void *got = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(itc_recv(q.get(), &got, &size, 10000), ITC_OK) << lastMessage();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(got, &item);
    producer.join();

    // With nothing sent, the 120 ms receive must take at least that long by the steady clock and
    // report an ordinary timeout.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(itc_recv(q.get(), &got, &size, 120), ITC_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    EXPECT_EQ(lastMessage(), "itc_recv, timeout");
}

// The holder thread locks the handle's own mutex, and the spin waits until it is held. Receives
// with 0 and 30 ms limits then report ITC_TIMEOUT with "MUTEX LOCKED", which is distinct from an
// empty-queue timeout. Once the mutex is released, the message is the usual one again.
TEST(ItcWait, ALockedMutexEndsTheOperationWithinItsLimit) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_PTR_COPY), ITC_OK);
    std::atomic<bool> locked{false}, release{false};
    std::thread holder([&] {
        pthread_mutex_lock(&q->mutex);
        locked = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(&q->mutex);
    });
    while (!locked) std::this_thread::yield();
    void *got = nullptr;
    UINT32 size = 0;
    EXPECT_EQ(itc_recv(q.get(), &got, &size, 0), ITC_TIMEOUT);
    EXPECT_EQ(lastMessage(), "MUTEX LOCKED");
    EXPECT_EQ(itc_recv(q.get(), &got, &size, 30), ITC_TIMEOUT);
    EXPECT_EQ(lastMessage(), "MUTEX LOCKED");
    release = true;
    holder.join();
    EXPECT_EQ(itc_recv(q.get(), &got, &size, 0), ITC_TIMEOUT);
    EXPECT_EQ(lastMessage(), "itc_recv, timeout");
}

// A receive with ITC_WAIT_FOREVER has no time limit, so only the close can end it, and it returns
// ITC_FAIL.
TEST(ItcWait, CloseWakesAReceiverWaitingWithoutLimit) {
    Queue q;
    ASSERT_EQ(itc_open(q.get(), 2, 4, ITC_QUE_MODE_PTR_COPY), ITC_OK);
    std::atomic<UINT32> result{0};
    std::thread receiver([&] {
        void *got = nullptr;
        UINT32 size = 0;
        result = itc_recv(q.get(), &got, &size, ITC_WAIT_FOREVER);
    });
    // Most likely the receiver waits by now; if not, it finds the queue closed: fails either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(itc_close(q.get()), ITC_OK);
    receiver.join();
    EXPECT_EQ(result.load(), ITC_FAIL);
}

// Each entry point given a null handle returns ITC_FAIL, and itc_close records its own message.
// The version string must contain the fixed substring checked below.
TEST(ItcErrors, NullArgumentsAreRefused) {
    EXPECT_EQ(itc_init(nullptr), ITC_FAIL);
    EXPECT_EQ(itc_open(nullptr, 1, 1, ITC_QUE_MODE_COPY), ITC_FAIL);
    EXPECT_EQ(itc_send(nullptr, nullptr, 0), ITC_FAIL);
    EXPECT_EQ(itc_stat(nullptr, nullptr), ITC_FAIL);
    EXPECT_EQ(itc_close(nullptr), ITC_FAIL);
    EXPECT_EQ(lastMessage(), "null queue handle in itc_close");
    EXPECT_NE(std::string(itc_verInfo).find("/conduits\n"), std::string::npos);
}

}  // namespace
