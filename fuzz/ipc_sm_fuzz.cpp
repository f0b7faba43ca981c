// A shared-memory conduit's segment as another process may have left it: the input's bytes become
// the header and the buffers of a real segment (and the count semaphore's value), then receives
// (copying and zero-copy), a send and the dump run on it. Nothing may read or write outside the
// segment, and a message handed out must fit its buffer.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ipc.h"
#include "ipc_internal.h"
#include "ipc_sm_internal.h"
#include "mem.h"

namespace {

// Each buffer holds at most 256 bytes, so a received body may hold at most 256 minus
// IPC_MSG_IMAGE_SIZE bytes.
constexpr UINT32 kBufSize = 256;
constexpr UINT32 kBufNum = 4;
// Reader and writer are entries 1 and 2 of the conduit table and get the same parameter text, so
// both name the same segment key.
constexpr IPC_CONDUIT_t kReader = 1;
constexpr IPC_CONDUIT_t kWriter = 2;

key_t g_key = -1;
FILE *g_null = nullptr;

// Runs at exit: with size 0 and no flags, shmget and semget only look up what the key already
// names, and any segment or semaphore set found is removed.
void removeAll() {
    int shm = shmget(g_key, 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    int sem = semget(g_key, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

void setUp() {
    char path[] = "/tmp/ipcsmfuzz.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    // ftok needs a file that exists, which is why mkstemp creates one first.
    g_key = ftok(path, 'F');
    g_null = std::fopen("/dev/null", "w");
    std::atexit(removeAll);
    char param[128];
    // For example "key=1234,bufSize=256,bufNum=4 ".
    std::snprintf(param, sizeof param, "key=%d,bufSize=%u,bufNum=%u ", static_cast<int>(g_key),
                  kBufSize, kBufNum);
    for (IPC_CONDUIT_t h : {kReader, kWriter}) {
        IPC_CONDUIT_STAT_t &e = IPCi_stat.conduit[h];
        ipci_resetEntry(e);
        e.handle = h;
        e.type = IPC_TYPE_SM;
        e.dir = IPC_DIR_UNI;
        e.io = h == kReader ? IPC_IO_INPUT : IPC_IO_OUTPUT;
        ipci_copyText(e.name, h == kReader ? "fuzzIn" : "fuzzOut");
        ipci_copyText(e.param, param);
    }
    IPCi_stat.conduitCount = 2;
}

// A zero-copy body must lie wholly inside the four buffers that follow the segment header.
void checkReceived(const IPC_CONDUIT_STAT_t &r, const IPC_MSG_t &msg, bool inPlace) {
    if (msg.head.len > kBufSize - IPC_MSG_IMAGE_SIZE) std::abort();
    if (!inPlace) return;
    const auto *body = static_cast<const UINT8 *>(msg.body);
    const auto *start = reinterpret_cast<const UINT8 *>(r.sm) + ipcsm::kHeaderSize;
    if (body < start || body + msg.head.len > start + ipcsm::stride(kBufSize) * kBufNum)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The static makes setUp run once per process.
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 4) return 0;
    IPC_CONDUIT_STAT_t &r = IPCi_stat.conduit[kReader];
    IPC_CONDUIT_STAT_t &w = IPCi_stat.conduit[kWriter];
    if (IPCi_smTransport.open(r) != IPC_OK || IPCi_smTransport.open(w) != IPC_OK) std::abort();

    // The four control bytes: count 0 to 4; phases bit 0 turns on zero-copy receive, bits 1 and up
    // pick the send phase modulo 3, and bits 3 to 5 choose an own buffer for each receive;
    // writeIndex runs 0 to 7, so half of its values lie past the four buffers.
    const UINT8 count = data[0] % 5, phases = data[1], bodyLen = data[2], writeIndex = data[3];
    data += 4;
    size -= 4;
    const size_t segBytes = ipcsm::kHeaderSize + ipcsm::stride(kBufSize) * kBufNum;
    // Shorter input leaves the rest of the segment with the bytes it already held.
    std::memcpy(r.sm, data, size < segBytes ? size : segBytes);
    // The second semaphore, the count, gets 0 to 4.
    unsigned short values[2] = {1, count};
    semctl(semget(g_key, 0, 0), 0, SETALL, values);
    r.smZeroCopyCtrl = phases & 1 ? IPC_CONTROL_SM_ZERO_COPY_RECV : 0;
    const UINT32 sendPhases[] = {0, IPC_CONTROL_SM_ZERO_COPY_INIT, IPC_CONTROL_SM_ZERO_COPY_SEND};
    w.smZeroCopyCtrl = sendPhases[(phases >> 1) % 3];
    w.smWriteIndex = writeIndex % 8;

    UINT8 own[kBufSize] = {};
    for (int i = 0; i < 3; ++i) {
        IPC_MSG_t msg{};
        bool withBuffer = (phases >> (3 + i)) & 1;
        IpcRecvRequest req{0, withBuffer ? kBufSize : 0, withBuffer ? own : nullptr};
        bool inPlace = r.smZeroCopyCtrl != 0 && !withBuffer;
        if (IPCi_smTransport.recv(r, msg, req) == IPC_OK) {
            checkReceived(r, msg, inPlace);
            // A copying receive without a buffer of ours gets a body allocated by the layer, which
            // must be released.
            if (!withBuffer && !inPlace) mem_release(__LINE__, "fuzz", msg.body);
        }
    }
    IPC_MSG_t out{};
    out.head.len = bodyLen;
    out.body = own;
    // The send's result is not checked; it only has to stay inside the segment.
    IPCi_smTransport.send(w, out, 0);
    IPC_CONDUIT_t h = kReader;
    ipc_smDump(g_null, &h);

    IPCi_smTransport.close(w);
    IPCi_smTransport.close(r);
    return 0;
}
