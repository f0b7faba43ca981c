// Shared-memory conduits and inter-thread queues, messages per second and round-trip latency for
// 200-byte messages, side by side with their plain peers in the same run: a bare pipe between the
// same two processes (376-byte records: the 176-byte image and the body), and a std::mutex +
// std::deque queue of the same depth between the same two threads.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "cfg.h"
#include "ipc.h"
#include "itc.h"
#include "mem.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT32 kBody = 200;
constexpr UINT32 kRecord = IPC_MSG_IMAGE_SIZE + kBody;
constexpr UINT32 kDepth = 64;
constexpr UINT32 kStopId = 0xFFFFFFFFu;

// ---- Shared-memory conduits between two processes ----------------------------------------------

// A configuration database with three conduits on keys of their own: "smA" (parent -> child),
// "smB" (child -> parent) and "smZ" (parent -> child, zero-copy; a conduit keeps its zero-copy
// phase across close and reopen), each described twice ("...In" read by this process, "...Out"
// written by it) so that one process holds both ends before it forks.
constexpr const char *kSmNames[] = {"smA", "smB", "smZ"};

struct SmSetup {
    fs::path dir;
    std::array<key_t, 3> keys{};

    SmSetup() {
        std::string tmpl = (fs::temp_directory_path() / "conduits_bench.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        std::string cfg;
        for (int i = 0; i < 3; ++i) {
            fs::path anchor = dir / ("key" + std::to_string(i));
            std::ofstream(anchor) << "k";
            keys[i] = ftok(anchor.c_str(), 'B');
            std::string common =
                "type=\"sm\"\ndirection=\"uni\"\nkey=%d :" + std::to_string(keys[i]) +
                ";\nbufSize=%d :512;\nbufNum=%d :" + std::to_string(kDepth) + ";\n";
            std::string name = kSmNames[i];
            cfg += "[IPC/conduit" + std::to_string(2 * i) + "]\nname=\"" + name +
                   "In\"\ninput=\"bench\"\n" + common + "output=%s :nobody;\n\n";
            cfg += "[IPC/conduit" + std::to_string(2 * i + 1) + "]\nname=\"" + name +
                   "Out\"\ninput=\"nobody\"\n" + common + "output=%s :bench;\n\n";
        }
        std::ofstream(dir / "olmo.cfg") << cfg;
        if (cfg_init((dir / "olmo.cfg").c_str()) != 1) std::abort();
        if (ipc_init(const_cast<CHAR *>("bench")) != IPC_OK) std::abort();
    }
    ~SmSetup() {
        for (key_t k : keys) {
            int shm = shmget(k, 0, 0);
            if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
            int sem = semget(k, 0, 0);
            if (sem >= 0) semctl(sem, 0, IPC_RMID);
        }
        fs::remove_all(dir);
    }
};

SmSetup &smSetup() {
    static SmSetup setup;
    return setup;
}

IPC_CONDUIT_t openConduit(const char *name) {
    IPC_CONDUIT_t c = -1;
    if (ipc_open(const_cast<CHAR *>(name), &c) != IPC_OK) std::abort();
    return c;
}

// Sends, retrying while the ring is full. A full ring fails at once (there is no wait for room),
// so the sender backs off for a moment instead of contending for the mutex with the reader.
void smSend(IPC_CONDUIT_t c, IPC_MSG_t *msg) {
    while (ipc_send(&c, msg, IPC_WAIT_FOREVER) != IPC_OK) usleep(20);
}

enum class SmMode { Copy, ZeroCopy };

// The child: receives on `in` until the stop message; with `echo`, answers every message on
// `echoOut`.
[[noreturn]] void smChild(IPC_CONDUIT_t in, IPC_CONDUIT_t echoOut, SmMode mode, bool echo) {
    // Copying receive into a buffer of ours; zero-copy receive reads the body in place.
    std::array<char, 512> buf{};
    if (mode == SmMode::ZeroCopy) ipc_ctrl(&in, IPC_CONTROL_SM_ZERO_COPY_RECV);
    IPC_MSG_t *reply = nullptr;
    ipc_allocMsg(&reply, kBody);
    for (;;) {
        IPC_MSG_t got{};
        if (mode == SmMode::Copy) {
            got.head.len = buf.size();
            got.body = buf.data();
        }
        if (ipc_recv(&in, &got, IPC_WAIT_FOREVER) != IPC_OK) _exit(1);
        if (got.head.id == kStopId) _exit(0);
        if (echo) {
            reply->head = IPC_HEAD_t{};
            reply->head.len = kBody;
            smSend(echoOut, reply);
        }
    }
}

void runSm(benchmark::State &state, SmMode mode, bool roundTrip) {
    smSetup();
    bool zero = mode == SmMode::ZeroCopy;
    IPC_CONDUIT_t aIn = openConduit(zero ? "smZIn" : "smAIn");
    IPC_CONDUIT_t aOut = openConduit(zero ? "smZOut" : "smAOut");
    IPC_CONDUIT_t bIn = openConduit("smBIn"), bOut = openConduit("smBOut");
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) smChild(aIn, bOut, mode, roundTrip);

    IPC_MSG_t *msg = nullptr;
    ipc_allocMsg(&msg, kBody);
    msg->head = IPC_HEAD_t{};
    std::memset(msg->body, 'm', kBody);
    if (mode == SmMode::ZeroCopy) {  // reserve the first buffer
        ipc_ctrl(&aOut, IPC_CONTROL_SM_ZERO_COPY_INIT);
        msg->head.len = 0;
        smSend(aOut, msg);
        ipc_ctrl(&aOut, IPC_CONTROL_SM_ZERO_COPY_SEND);
    }
    std::array<char, 512> buf{};
    for (auto _ : state) {
        msg->head.len = kBody;
        if (mode == SmMode::ZeroCopy) {
            std::memset(static_cast<UINT8 *>(msg->body) + IPC_MSG_IMAGE_SIZE, 'z', kBody);
        }
        smSend(aOut, msg);
        if (roundTrip) {
            IPC_MSG_t got{};
            got.head.len = buf.size();
            got.body = buf.data();
            if (ipc_recv(&bIn, &got, IPC_WAIT_FOREVER) != IPC_OK) std::abort();
        }
    }
    msg->head = IPC_HEAD_t{};
    msg->head.id = kStopId;
    msg->head.len = 0;
    smSend(aOut, msg);
    int status = 0;
    waitpid(pid, &status, 0);
    mem_release(__LINE__, "bench", msg);
    for (IPC_CONDUIT_t c : {aOut, bOut, aIn, bIn}) ipc_close(&c);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kRecord);
}

// ---- The bare pipe between two processes --------------------------------------------------------

bool readFull(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeFull(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

void runPipe(benchmark::State &state, bool roundTrip) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        close(there[1]);
        close(back[0]);
        std::array<char, kRecord> rec{};
        while (readFull(there[0], rec.data(), kRecord)) {
            if (roundTrip && !writeFull(back[1], rec.data(), kRecord)) _exit(1);
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    std::array<char, kRecord> rec{};
    rec.fill('p');
    for (auto _ : state) {
        if (!writeFull(there[1], rec.data(), kRecord)) std::abort();
        if (roundTrip && !readFull(back[0], rec.data(), kRecord)) std::abort();
    }
    close(there[1]);
    close(back[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kRecord);
}

// The cost of one message without a second process: send and receive in turn in one thread, no
// sleeping and waking; the floor of each channel.
void BM_SmCopyOneProcess(benchmark::State &state) {
    smSetup();
    IPC_CONDUIT_t in = openConduit("smAIn"), out = openConduit("smAOut");
    IPC_MSG_t *msg = nullptr;
    ipc_allocMsg(&msg, kBody);
    msg->head = IPC_HEAD_t{};
    std::memset(msg->body, 'm', kBody);
    std::array<char, 512> buf{};
    for (auto _ : state) {
        msg->head.len = kBody;
        if (ipc_send(&out, msg, 0) != IPC_OK) std::abort();
        IPC_MSG_t got{};
        got.head.len = buf.size();
        got.body = buf.data();
        if (ipc_recv(&in, &got, 0) != IPC_OK) std::abort();
    }
    mem_release(__LINE__, "bench", msg);
    ipc_close(&out);
    ipc_close(&in);
    state.SetItemsProcessed(state.iterations());
}

void BM_PipeBareOneProcess(benchmark::State &state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::array<char, kRecord> rec{};
    for (auto _ : state) {
        if (!writeFull(fds[1], rec.data(), kRecord) || !readFull(fds[0], rec.data(), kRecord))
            std::abort();
    }
    close(fds[0]);
    close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}

void BM_SmCopy(benchmark::State &state) {
    runSm(state, SmMode::Copy, false);
}
void BM_SmZeroCopy(benchmark::State &state) {
    runSm(state, SmMode::ZeroCopy, false);
}
void BM_PipeBare(benchmark::State &state) {
    runPipe(state, false);
}
void BM_SmCopyRoundTrip(benchmark::State &state) {
    runSm(state, SmMode::Copy, true);
}
void BM_PipeBareRoundTrip(benchmark::State &state) {
    runPipe(state, true);
}

BENCHMARK(BM_SmCopy)->UseRealTime();
BENCHMARK(BM_SmZeroCopy)->UseRealTime();
BENCHMARK(BM_PipeBare)->UseRealTime();
BENCHMARK(BM_SmCopyRoundTrip)->UseRealTime();
BENCHMARK(BM_PipeBareRoundTrip)->UseRealTime();
BENCHMARK(BM_SmCopyOneProcess);
BENCHMARK(BM_PipeBareOneProcess);

// ---- Inter-thread queues between two threads ----------------------------------------------------

// One queue of depth kDepth in a given mode; a message of size 0 stops the consumer.
struct Itc {
    ITC_QUE_HANDLE_t q;
    UINT32 mode;
    explicit Itc(UINT32 m) : mode(m) {
        if (itc_init(&q) != ITC_OK || itc_open(&q, kDepth, kBody, m) != ITC_OK) std::abort();
    }
    ~Itc() {
        itc_close(&q);
        pthread_cond_destroy(&q.cond);
        pthread_mutex_destroy(&q.mutex);
    }
    void put(char *payload, UINT32 size) {
        if (mode == ITC_QUE_MODE_ZERO_COPY) {
            void *p = nullptr;
            while (itc_getbuf(&q, &p, size) != ITC_OK) sched_yield();
            std::memcpy(p, payload, size);
            if (itc_send(&q, p, size) != ITC_OK) std::abort();
            return;
        }
        while (itc_send(&q, payload, size) != ITC_OK) sched_yield();
    }
    // The size of the message taken; its bytes in `buf` (copy mode) or read where they are.
    UINT32 take(char *buf) {
        void *p = buf;
        UINT32 size = 0;
        if (itc_recv(&q, &p, &size, ITC_WAIT_FOREVER) != ITC_OK) std::abort();
        benchmark::DoNotOptimize(static_cast<char *>(p)[0]);
        if (mode == ITC_QUE_MODE_ZERO_COPY) itc_freebuf(&q, p);
        return size;
    }
};

// The peer: a bounded queue of 200-byte messages under a std::mutex, with a condition variable.
struct DequeQueue {
    struct Msg {
        std::array<char, kBody> bytes;
        UINT32 size;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Msg> items;
    explicit DequeQueue(UINT32) {}
    void put(char *payload, UINT32 size) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (items.size() < kDepth) {
                    Msg msg;
                    std::memcpy(msg.bytes.data(), payload, size);
                    msg.size = size;
                    items.push_back(msg);
                    break;
                }
            }
            sched_yield();
        }
        cv.notify_one();
    }
    UINT32 take(char *buf) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !items.empty(); });
        UINT32 size = items.front().size;
        std::memcpy(buf, items.front().bytes.data(), size);
        items.pop_front();
        return size;
    }
};

template <class Queue>
void runQueue(benchmark::State &state, UINT32 mode, bool roundTrip) {
    Queue there(mode), back(mode);
    std::thread consumer([&] {
        std::array<char, kBody> buf{};
        while (there.take(buf.data()) != 0) {
            if (roundTrip) back.put(buf.data(), kBody);
        }
    });
    std::array<char, kBody> payload{};
    payload.fill('q');
    std::array<char, kBody> buf{};
    for (auto _ : state) {
        there.put(payload.data(), kBody);
        if (roundTrip) back.take(buf.data());
    }
    there.put(payload.data(), 0);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBody);
}

void BM_ItcCopy(benchmark::State &state) {
    runQueue<Itc>(state, ITC_QUE_MODE_COPY, false);
}
void BM_ItcZeroCopy(benchmark::State &state) {
    runQueue<Itc>(state, ITC_QUE_MODE_ZERO_COPY, false);
}
void BM_ItcPointer(benchmark::State &state) {
    runQueue<Itc>(state, ITC_QUE_MODE_PTR_COPY, false);
}
void BM_MutexDeque(benchmark::State &state) {
    runQueue<DequeQueue>(state, 0, false);
}
void BM_ItcCopyRoundTrip(benchmark::State &state) {
    runQueue<Itc>(state, ITC_QUE_MODE_COPY, true);
}
void BM_ItcPointerRoundTrip(benchmark::State &state) {
    runQueue<Itc>(state, ITC_QUE_MODE_PTR_COPY, true);
}
void BM_MutexDequeRoundTrip(benchmark::State &state) {
    runQueue<DequeQueue>(state, 0, true);
}

BENCHMARK(BM_ItcCopy)->UseRealTime();
BENCHMARK(BM_ItcZeroCopy)->UseRealTime();
BENCHMARK(BM_ItcPointer)->UseRealTime();
BENCHMARK(BM_MutexDeque)->UseRealTime();
BENCHMARK(BM_ItcCopyRoundTrip)->UseRealTime();
BENCHMARK(BM_ItcPointerRoundTrip)->UseRealTime();
BENCHMARK(BM_MutexDequeRoundTrip)->UseRealTime();

}  // namespace
