// Internal ground of the shared-memory conduits (ipc_sm.cpp): the segment's layout, its size, the
// settings read from a conduit's parameter text, and the per-process view kept beside the
// conduit table. The segment is shared with other processes, so everything read from it is
// checked against this process's own settings and the segment's real size before it is used.
//
// Segment layout (little-endian, offsets from the start):
//     0  UINT32[128] smBuffDataLen   bytes stored in each buffer (image + body)
//   512  UINT32 totalNumBufs         524  SINT32 semId          536  BOOL waitForCountSem
//   516  UINT32 writeIndex           528  SINT32 mutexSemInd    540  SINT32 numBufUsed
//   520  UINT32 readIndex            532  SINT32 countSemInd    544  SINT32 sleepTime
//   560  buffers, buffer i at 560 + i * roundUp16(bufSize)
#ifndef IPC_SM_INTERNAL_H
#define IPC_SM_INTERNAL_H

#include <sys/types.h>

#include <cstddef>

#include "ipc.h"

// The segment header as this process sees it: raw bytes, read and written field by field.
struct IPCi_SM_t {
    UINT8 bytes[560];
};

namespace ipcsm {

inline constexpr size_t kOffDataLen = 0;
inline constexpr size_t kOffTotalNumBufs = 512;
inline constexpr size_t kOffWriteIndex = 516;
inline constexpr size_t kOffReadIndex = 520;
inline constexpr size_t kOffSemId = 524;
inline constexpr size_t kOffMutexSemInd = 528;
inline constexpr size_t kOffCountSemInd = 532;
inline constexpr size_t kOffWaitForCountSem = 536;
inline constexpr size_t kOffNumBufUsed = 540;
inline constexpr size_t kOffSleepTime = 544;
inline constexpr size_t kHeaderSize = 560;  // the first buffer starts here, 16-byte aligned

inline constexpr int kMutexSem = 0;  // value 1: free
inline constexpr int kCountSem = 1;  // messages queued for the reader

// Settings of a shared-memory conduit ("key=%d,bufSize=%d,bufNum=%d").
struct Settings {
    key_t key = 0;
    UINT32 bufSize = 0;
    UINT32 bufNum = 0;
};

// Bytes from one buffer's start to the next: bufSize rounded up to a multiple of 16.
constexpr size_t stride(UINT32 bufSize) {
    return (static_cast<size_t>(bufSize) + 15) / 16 * 16;
}

// The segment's size: bufSize * bufNum + 548 + 16 * bufNum, or more when the header and the
// aligned buffers need more (a few buffers of an unaligned size).
constexpr size_t segmentSize(UINT32 bufSize, UINT32 bufNum) {
    size_t nominal = static_cast<size_t>(bufSize) * bufNum + 548 + 16 * static_cast<size_t>(bufNum);
    size_t needed = kHeaderSize + stride(bufSize) * bufNum;
    return nominal > needed ? nominal : needed;
}

// A semaphore time-out in milliseconds: 0 one try, IPC_WAIT_FOREVER no limit, others capped at
// IPC_MAX_TIMEOUT_MS (waits are measured in microseconds on 32 bits elsewhere in the system).
constexpr UINT32 capTimeout(UINT32 ms) {
    return ms != IPC_WAIT_FOREVER && ms > IPC_MAX_TIMEOUT_MS ? IPC_MAX_TIMEOUT_MS : ms;
}

// What this process knows of an open conduit's segment, beside its table entry (which holds the
// segment id, address, buffer table and zero-copy phase). Never taken from the segment.
struct LocalView {
    int semId = -1;
    UINT32 bufNum = 0;
    size_t segSize = 0;  // the segment's real size (from the kernel)
    // The process that opened the input side and set the segment up: only it removes the
    // segment and the semaphores; a child that inherited the conduit just detaches.
    pid_t owner = 0;
};

// The view of the conduit with table index `handle` (1..IPC_MAX_CONDUITS).
LocalView &localView(IPC_CONDUIT_t handle);

}  // namespace ipcsm

#endif  // IPC_SM_INTERNAL_H
