// Conduit messages: the 176-byte little-endian image of the header, the send and receipt stamps
// (processor identification and cycle counter), and ipc_allocMsg, ipc_error, ipc_print and
// ipc_msgDump.
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "cboundary.hpp"
#include "ipc_internal.h"
#include "mem.h"

namespace {

// Image offsets of the header fields.
constexpr size_t kOffId = 0, kOffDesc = 4, kOffTo = 36, kOffFrom = 52, kOffRsp = 68, kOffLen = 72,
                 kOffSentSec = 76, kOffRecvSec = 84, kOffSentTime = 92, kOffRecvTime = 118,
                 kOffSentCpu = 144, kOffSentCycles = 152, kOffDiff = 160, kOffPad = 164,
                 kOffBodySlot = 172;
// The image is the 172-byte header followed by a 4-byte body-pointer slot, 176 bytes in all.
static_assert(kOffBodySlot + 4 == IPC_MSG_IMAGE_SIZE);
static_assert(kOffBodySlot == IPC_HEAD_SIZE);

// Stores v little-endian whatever the host byte order; for example, 0x11223344 becomes the bytes
// 44 33 22 11.
void put32(UINT8 *p, UINT32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}
void put64(UINT8 *p, UINT64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}
// The inverse of put32: byte 0 is the least significant.
UINT32 get32(const UINT8 *p) {
    UINT32 v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<UINT32>(p[i]) << (8 * i);
    return v;
}
UINT64 get64(const UINT8 *p) {
    UINT64 v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<UINT64>(p[i]) << (8 * i);
    return v;
}

// Copies the whole fixed array, including any bytes after the terminator, so each text field in
// the image is exactly N bytes.
template <size_t N>
void putText(UINT8 *p, const CHAR (&t)[N]) {
    std::memcpy(p, t, N);
}
template <size_t N>
void getText(const UINT8 *p, CHAR (&t)[N]) {
    std::memcpy(t, p, N);
    // Forces a terminator into the last byte, so an unterminated field from a peer cannot run past
    // the array.
    t[N - 1] = '\0';
}

// Each time takes two little-endian 32-bit words, seconds first and microseconds second.
void putTime(UINT8 *p, const IPC_TIMEVAL_t &t) {
    put32(p, static_cast<UINT32>(t.tv_sec));
    put32(p + 4, static_cast<UINT32>(t.tv_usec));
}
void getTime(const UINT8 *p, IPC_TIMEVAL_t &t) {
    // The unsigned words are cast back to signed, so negative values survive the round trip.
    t.tv_sec = static_cast<SINT32>(get32(p));
    t.tv_usec = static_cast<SINT32>(get32(p + 4));
}

// A constant for the machine, for processors that give no serial number: FNV-1a of the machine
// id, or of the host id when there is none.
UINT64 machineConstant() {
    UINT64 h = 1469598103934665603ull;
    auto mix = [&h](const void *data, size_t n) {
        const auto *b = static_cast<const UINT8 *>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    CHAR id[64] = {};
    ssize_t n = -1;
    int fd = ::open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Only the first read, of up to 64 bytes, is hashed.
        n = ::read(fd, id, sizeof id);
        ::close(fd);
    }
    // An empty or unreadable file falls back to the host id.
    if (n > 0) {
        mix(id, static_cast<size_t>(n));
    } else {
        long host = gethostid();
        mix(&host, sizeof host);
    }
    return h;
}

UINT64 readCpuId() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 3 holds the serial number only where leaf 1 announces it (EDX bit 18).
    if (__get_cpuid_max(0, nullptr) >= 3 && __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 18))) {
        __cpuid(3, a, b, c, d);
        // EDX goes to the upper 32 bits and ECX to the lower.
        return (static_cast<UINT64>(d) << 32) | c;
    }
#endif
    return machineConstant();
}

// The ctime text of t. Formatting the local time costs about a microsecond, so each thread keeps
// the text of the last second it formatted.
void ctimeText(CHAR (&out)[IPC_TIME_TEXT_LEN], time_t t) {
    // Being thread_local, each thread's cache is separate and needs no locking.
    thread_local time_t lastSec = -1;
    thread_local CHAR lastText[IPC_TIME_TEXT_LEN] = {};
    if (t != lastSec) {
        CHAR buf[64] = {};
        // If formatting fails, the cached text for that second becomes empty.
        if (ctime_r(&t, buf) == nullptr) buf[0] = '\0';
        ipci_copyText(lastText, buf);
        lastSec = t;
    }
    std::memcpy(out, lastText, sizeof out);
}

// Seconds and microseconds are narrowed into 32-bit signed fields.
IPC_TIMEVAL_t wallClock() {
    struct timeval tv {};
    tmr_gettimeofday(&tv);
    return IPC_TIMEVAL_t{static_cast<SINT32>(tv.tv_sec), static_cast<SINT32>(tv.tv_usec)};
}

}  // namespace

// Computed once on first use; C++ runs a function-local static initialiser exactly once, even when
// threads race on it.
UINT64 ipci_cpuId() {
    static const UINT64 id = readCpuId();
    return id;
}

// The x86 timestamp counter where available, otherwise monotonic nanoseconds. Only differences
// taken on one machine mean anything.
UINT64 ipci_cycles() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UINT64>(ts.tv_sec) * 1000000000ull + static_cast<UINT64>(ts.tv_nsec);
#endif
}

// Writes each header field at its fixed offset, little-endian, so the image does not depend on the
// struct's layout or padding.
void ipci_encodeHead(const IPC_HEAD_t &h, UINT8 (&img)[IPC_MSG_IMAGE_SIZE]) {
    put32(img + kOffId, h.id);
    putText(img + kOffDesc, h.desc);
    putText(img + kOffTo, h.to);
    putText(img + kOffFrom, h.from);
    // rsp takes one byte followed by three zero bytes.
    img[kOffRsp] = static_cast<UINT8>(h.rsp);
    img[kOffRsp + 1] = img[kOffRsp + 2] = img[kOffRsp + 3] = 0;
    put32(img + kOffLen, h.len);
    putTime(img + kOffSentSec, h.sentSec);
    putTime(img + kOffRecvSec, h.recvSec);
    putText(img + kOffSentTime, h.sentTime);
    putText(img + kOffRecvTime, h.recvTime);
    put64(img + kOffSentCpu, h.sentCpu);
    put64(img + kOffSentCycles, h.sentCycles);
    put32(img + kOffDiff, h.diff);
    std::memcpy(img + kOffPad, h.pad, sizeof h.pad);
    // The pointer slot carries nothing a receiver can use; no address of ours leaves the host.
    put32(img + kOffBodySlot, 0);
}

// The body-pointer slot of the image is not read.
void ipci_decodeHead(const UINT8 (&img)[IPC_MSG_IMAGE_SIZE], IPC_HEAD_t &h) {
    h.id = get32(img + kOffId);
    getText(img + kOffDesc, h.desc);
    getText(img + kOffTo, h.to);
    getText(img + kOffFrom, h.from);
    h.rsp = static_cast<BOOL>(img[kOffRsp]);
    h.len = get32(img + kOffLen);
    getTime(img + kOffSentSec, h.sentSec);
    getTime(img + kOffRecvSec, h.recvSec);
    getText(img + kOffSentTime, h.sentTime);
    getText(img + kOffRecvTime, h.recvTime);
    h.sentCpu = get64(img + kOffSentCpu);
    h.sentCycles = get64(img + kOffSentCycles);
    h.diff = get32(img + kOffDiff);
    std::memcpy(h.pad, img + kOffPad, sizeof h.pad);
}

// to and from are filled in only when empty, so addresses the caller set are kept. The sent stamps
// are always overwritten.
void ipci_stampSend(const IPC_CONDUIT_STAT_t &e, IPC_HEAD_t &h) {
    if (h.to[0] == '\0') ipci_copyText(h.to, e.toName);
    if (h.from[0] == '\0') ipci_copyText(h.from, IPCi_stat.csuName);
    h.sentSec = wallClock();
    ctimeText(h.sentTime, h.sentSec.tv_sec);
    h.sentCpu = ipci_cpuId();
    h.sentCycles = ipci_cycles();
}

void ipci_completeRecv(IPC_HEAD_t &h) {
    // diff is the cycle count since sending only when the receiving processor id equals the
    // sender's. Otherwise 0xFFFFFFFF marks the two counts as not comparable.
    if (ipci_cpuId() != h.sentCpu)
        h.diff = 0xFFFFFFFFu;
    else
        h.diff = static_cast<UINT32>(ipci_cycles() - h.sentCycles);
    h.recvSec = wallClock();
    ctimeText(h.recvTime, h.recvSec.tv_sec);
}

void *ipci_allocBody(UINT32 n) {
    // A zero size asks for one byte, so mem_get is never asked for zero.
    return mem_get(__LINE__, kIpcFile, n != 0 ? n : 1);
}

UINT32 ipc_allocMsg(IPC_MSG_t **ppMsg, UINT32 bodySize) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        if (ppMsg == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "ipc_allocMsg() called with invalid parameters");
        // A body size of zero selects the default IPC_MAX_CONTIGUOUS_BODY.
        if (bodySize == 0) bodySize = IPC_MAX_CONTIGUOUS_BODY;
        // Refuses sizes whose sum with the record would not fit the UINT32 that mem_get takes.
        if (bodySize > 0xFFFFFFFFu - sizeof(IPC_MSG_t))
            return IPCi_error.fail(__LINE__, IPC_ERROR, "mem_alloc() failed %s",
                                   "body size too large");
        void *block =
            mem_get(__LINE__, kIpcFile, static_cast<UINT32>(sizeof(IPC_MSG_t) + bodySize));
        if (block == nullptr) {
            CHAR buf[kErrnoTextLen];
            return IPCi_error.fail(__LINE__, IPC_ERROR, "mem_alloc() failed %s",
                                   errnoText(ENOMEM, buf));
        }
        auto *msg = static_cast<IPC_MSG_t *>(block);
        msg->head.len = bodySize;
        // The record and body share one block, with the body starting just past the record.
        msg->body = static_cast<UINT8 *>(block) + sizeof(IPC_MSG_t);
        *ppMsg = msg;
        return IPC_OK;
    });
}

UINT32 ipc_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPCi_error.handOut(lastRetCode, lastErrorStr);
        return IPC_OK;
    });
}

UINT32 ipc_print(IPC_CONDUIT_t *conduit, IPC_MSG_t *message, const CHAR *format, ...) SYS_NOEXCEPT {
    if (ipci_entry(conduit, __LINE__) == nullptr) return IPC_ERROR;
    if (message == nullptr || message->body == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_print called without a message body");
    // The text starts four bytes into the body and never runs past its len bytes.
    if (message->head.len > 4 && format != nullptr) {
        va_list args;
        va_start(args, format);
        // The analyser loses track of va_start here on x86-64.
        CHAR *text = static_cast<CHAR *>(message->body) + 4;
        // vsnprintf gets len - 4 bytes, so the text and its terminator stay inside the body. For
        // example, len 20 allows 15 characters.
        std::vsnprintf(text, message->head.len - 4, format,
                       args);  // NOLINT(clang-analyzer-valist.*)
        va_end(args);
    }
    // The filled message is sent with a timeout of 1 ms.
    return ipc_send(conduit, message, 1);
}

UINT32 ipc_msgDump(FILE *fd, IPC_MSG_t *message) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        // A null stream or message prints nothing and still returns IPC_OK.
        if (fd == nullptr || message == nullptr) return IPC_OK;
        const IPC_HEAD_t &h = message->head;
        const auto *body = static_cast<const UINT8 *>(message->body);
        // A null body is dumped as length zero, so no body bytes are read.
        const UINT32 len = body != nullptr ? h.len : 0;
        std::fprintf(fd, "id  : 0x%08x\n", h.id);
        std::fprintf(fd, "desc: %.*s\n", static_cast<int>(sizeof h.desc), h.desc);
        std::fprintf(fd, "to  : %.*s\n", static_cast<int>(sizeof h.to), h.to);
        std::fprintf(fd, "from: %.*s\n", static_cast<int>(sizeof h.from), h.from);
        std::fprintf(fd, "rsp : %s\n", h.rsp == 1 ? "true" : "false");
        std::fprintf(fd, "len : %d\n", static_cast<int>(h.len));
        std::fprintf(fd, "ssec: sec = %ld  usec = %ld\n", static_cast<long>(h.sentSec.tv_sec),
                     static_cast<long>(h.sentSec.tv_usec));
        std::fprintf(fd, "rsec: sec = %ld  usec = %ld\n", static_cast<long>(h.recvSec.tv_sec),
                     static_cast<long>(h.recvSec.tv_usec));
        long dsec = static_cast<long>(h.recvSec.tv_sec) - static_cast<long>(h.sentSec.tv_sec);
        long dusec = static_cast<long>(h.recvSec.tv_usec) - static_cast<long>(h.sentSec.tv_usec);
        // Seconds and microseconds are differenced separately without normalising, so dusec can be
        // negative when the seconds differ.
        std::fprintf(fd, "dsec: sec = %ld  msec = %f (usec = %ld) \n", dsec,
                     static_cast<double>(dusec) / 1000.0, dusec);
        std::fprintf(fd, "sent: %.*s", static_cast<int>(sizeof h.sentTime), h.sentTime);
        std::fprintf(fd, "recv: %.*s", static_cast<int>(sizeof h.recvTime), h.recvTime);
        std::fprintf(fd, "cpu : 0x%08X%08X\n", static_cast<unsigned>(h.sentCpu >> 32),
                     static_cast<unsigned>(h.sentCpu));
        std::fprintf(fd, "cycl: 0x%08X%08X\n", static_cast<unsigned>(h.sentCycles >> 32),
                     static_cast<unsigned>(h.sentCycles));
        std::fprintf(fd, "diff: %d\n", static_cast<int>(h.diff));
        std::fputs("char: ", fd);
        // At most 80 body bytes are shown, with non-printing bytes as dots.
        for (UINT32 i = 0; i < len && i < 80; ++i)
            std::fputc(body[i] >= 0x20 && body[i] < 0x7f ? body[i] : '.', fd);
        std::fputs("\n", fd);
        // Only whole words inside the body are read.
        const UINT32 words = std::min<UINT32>(len / 4, 6);
        std::fputs("hexa: ", fd);
        for (UINT32 i = 0; i < words; ++i)
            std::fprintf(fd, "[%u] %08xh ", i, get32(body + static_cast<size_t>(i) * 4));
        std::fputs("\n", fd);
        std::fputs("deci: ", fd);
        for (UINT32 i = 0; i < words; ++i)
            std::fprintf(fd, "[%u] %08dd ", i,
                         static_cast<int>(get32(body + static_cast<size_t>(i) * 4)));
        std::fputs("\n", fd);
        std::fputs("floa: ", fd);
        for (UINT32 i = 0; i < words; ++i) {
            UINT32 w = get32(body + static_cast<size_t>(i) * 4);
            FLOAT32 f;
            // memcpy reinterprets the word's bits as a float without breaking aliasing rules.
            std::memcpy(&f, &w, sizeof f);
            std::fprintf(fd, "[%u] %f ", i, static_cast<double>(f));
        }
        std::fputs("\n", fd);
        return IPC_OK;
    });
}
