// The diagnostic commands: their bodies as bytes, the safety rules and the memory access behind
// READ and WRITE, and the answers. The thread (diag.cpp) receives and sends; everything a command
// can cause happens here.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bytes.hpp"
#include "diag_internal.h"
#include "vwl.h"

namespace {

// A READ body is exactly kNarrowHead bytes and a WRITE body kNarrowHead plus its count; the wide
// forms add 4 bytes for the 64-bit address.
constexpr size_t kNarrowHead = 16;  // address, offset, level, count (32 bits each)
constexpr size_t kWideHead = 20;    // the address as 64 bits

std::string format(const CHAR *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut to fit the stack buffer, so a long refusal text or file
// name is shortened rather than overflowing.
std::string format(const CHAR *fmt, ...) {
    CHAR buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    return buf;
}

// retCode and a NUL-terminated text.
std::vector<UINT8> textAnswer(UINT32 retCode, std::string_view text) {
    // The vector is zero-filled, so the byte after the text is its NUL: text "ok" with retCode 1
    // gives 7 bytes, 4 of retCode, 'o', 'k', 0.
    std::vector<UINT8> body(4 + text.size() + 1, 0);
    writeLe32(body.data(), retCode);
    std::memcpy(body.data() + 4, text.data(), text.size());
    return body;
}

DiagResult answered(UINT32 retCode, std::string_view text) {
    DiagResult r;
    r.answer = true;
    r.body = textAnswer(retCode, text);
    return r;
}

// A refusal is answered with DIAG_ERROR like any failure, but is also flagged (the thread counts
// it) and carries a log line; desc is read only up to IPC_DESC_LEN since a sender need not
// terminate it.
DiagResult refused(UINT32 id, const CHAR (&desc)[IPC_DESC_LEN], const std::string &why) {
    DiagResult r = answered(DIAG_ERROR, why);
    r.refused = true;
    r.logText =
        format("command %08x(%s) refused: ", id,
               diagi_printable(std::string_view(desc, strnlen(desc, IPC_DESC_LEN))).c_str()) +
        why;
    return r;
}

// Follows the pointers and checks the final range; the address to copy at, or the failure text
// (and whether a safety rule refused it).
struct Target {
    uintptr_t address = 0;
    std::string failure;
    bool refusal = false;
};

// Checks run cheapest first: count, pointer depth and address width are refused before any memory
// is touched. Example: level 2 at A reads the pointer at A to get B, reads the pointer at B to get
// C, then checks C plus byteOffset for count bytes.
Target locate(const DiagAccess &a, const ProgramMemory &mem) {
    Target t;
    auto fail = [&t](std::string text, bool refusal) {
        t.failure = std::move(text);
        t.refusal = refusal;
        return t;
    };
    if (a.count == 0) return fail(format(DIAG_TEXT_BAD_COUNT, 0), false);
    if (a.count > DIAG_DATA_LEN)
        return fail(format(DIAG_TEXT_TOO_MANY, a.count, DIAG_DATA_LEN), false);
    if (a.pointerLvl > kDiagMaxPointerLvl)
        return fail(format(kDiagTextTooDeep, a.pointerLvl, kDiagMaxPointerLvl), false);
    // In a 32-bit process a wide address above UINTPTR_MAX cannot be in this program's data.
    if (a.varAddress > UINTPTR_MAX) return fail(DIAG_TEXT_OUTSIDE, true);
    uintptr_t addr = static_cast<uintptr_t>(a.varAddress);
    for (UINT32 level = 0; level < a.pointerLvl; ++level) {
        // A null link is a plain failure, not a refusal: the chain was inside the program's data
        // but ended early.
        if (addr == 0) return fail(DIAG_TEXT_NULL_POINTER, false);
        uintptr_t next = 0;
        // Each pointer is read only after its own 8 (or 4) bytes pass the mapping check, so a
        // chain cannot lead the read outside the program's data.
        if (!mem.readable(addr, sizeof next) || !programMemRead(addr, &next, sizeof next))
            return fail(DIAG_TEXT_OUTSIDE, true);
        addr = next;
    }
    if (addr == 0) return fail(DIAG_TEXT_NULL_POINTER, false);
    // Guards the addition below from wrapping past the top of the address space into a low,
    // possibly mapped address.
    if (a.byteOffset > UINTPTR_MAX - addr) return fail(DIAG_TEXT_OUTSIDE, true);
    addr += a.byteOffset;
    // For a WRITE that fails, a range that is readable but not writable gets the more precise
    // text.
    if (a.write ? !mem.writable(addr, a.count) : !mem.readable(addr, a.count))
        return fail(
            a.write && mem.readable(addr, a.count) ? DIAG_TEXT_NOT_WRITABLE : DIAG_TEXT_OUTSIDE,
            true);
    t.address = addr;
    return t;
}

// Three outcomes: a malformed body or safety rule gives a logged refusal; a bad count, depth or
// null pointer gives a plain DIAG_ERROR answer; otherwise the copy is done.
DiagResult access(UINT32 id, const CHAR (&desc)[IPC_DESC_LEN], std::span<const UINT8> body,
                  const ProgramMemory &mem) {
    std::string why;
    const auto a = diagi_decodeAccess(id, body, why);
    if (!a) return refused(id, desc, why);
    const Target t = locate(*a, mem);
    if (t.refusal) return refused(id, desc, t.failure);
    if (!t.failure.empty()) return answered(DIAG_ERROR, t.failure);
    if (a->write) {
        if (!diagi_memWrite(t.address, a->data.data(), a->count))
            return refused(id, desc, DIAG_TEXT_NOT_WRITABLE);
        return answered(DIAG_OK, DIAG_TEXT_UPDATED);
    }
    DiagResult r;
    r.answer = true;
    r.body.assign(4 + a->count, 0);
    writeLe32(r.body.data(), DIAG_OK);
    // The maps snapshot can be stale by the time of the copy; a read that then fails is treated as
    // outside the program's data.
    if (!programMemRead(t.address, r.body.data() + 4, a->count))
        return refused(id, desc, DIAG_TEXT_OUTSIDE);
    return r;
}

// Unlike INFO, the name travels without a NUL: the body is exactly 4 plus the name's length.
DiagResult list(std::string_view exeName) {
    DiagResult r;
    r.answer = true;
    r.body.assign(4 + exeName.size(), 0);
    writeLe32(r.body.data(), DIAG_OK);
    std::memcpy(r.body.data() + 4, exeName.data(), exeName.size());
    return r;
}

DiagResult watchList(UINT32 id, const CHAR (&desc)[IPC_DESC_LEN], std::span<const UINT8> body) {
    // Bodies of 150 bytes or fewer are accepted whatever their content, an empty body included,
    // which yields an empty file name.
    if (body.size() > DIAG_VWL_FILE_LEN)
        return refused(
            id, desc,
            format(DIAG_TEXT_BAD_LENGTH, static_cast<unsigned>(body.size()), DIAG_VWL_FILE_LEN));
    // The name: up to its NUL, or all the body holds; at most 149 characters.
    CHAR file[DIAG_VWL_FILE_LEN] = {};
    // At most 149 bytes are taken so that the zeroed array always keeps a terminating NUL.
    const std::string_view all(reinterpret_cast<const CHAR *>(body.data()),
                               std::min<size_t>(body.size(), DIAG_VWL_FILE_LEN - 1));
    const std::string_view name = all.substr(0, all.find('\0'));
    std::copy(name.begin(), name.end(), file);
    const UINT32 rc = vwl_start(file);
    // The answer echoes the file name with unprintable bytes replaced, so the answer and log stay
    // readable text.
    const std::string shown = diagi_printable(file);
    return answered(rc,
                    format(rc == VWL_OK ? DIAG_TEXT_VWL_OK : DIAG_TEXT_VWL_FAILED, shown.c_str()));
}

DiagResult info(std::span<const UINT8> body, UINT32 id, const CHAR (&desc)[IPC_DESC_LEN],
                const DiagContext &ctx) {
    // INFO takes no arguments; any body bytes are refused as a length mismatch against 0.
    if (!body.empty())
        return refused(id, desc,
                       format(DIAG_TEXT_BAD_LENGTH, static_cast<unsigned>(body.size()), 0u));
    DiagInfo i;
    // The process ID is narrowed to the 32-bit wire field.
    i.pid = static_cast<UINT32>(getpid());
    i.loadBias = ctx.loadBias;
    i.exeName.assign(ctx.exeName);
    DiagResult r;
    r.answer = true;
    r.body = diagi_encodeInfo(i);
    return r;
}

// A copy in place, for a system that refuses process_vm_writev; out of the sanitizers' view like
// the kernel's copy (the range was checked against the mappings).
__attribute__((no_sanitize("address", "thread"))) void copyPlain(uintptr_t addr, const void *in,
                                                                 size_t len) {
    // An address checked against the writable mappings.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    volatile auto *dst = reinterpret_cast<volatile unsigned char *>(addr);
    const auto *src = static_cast<const unsigned char *>(in);
    for (size_t i = 0; i < len; ++i) dst[i] = src[i];
}

}  // namespace

// ---- Bytes ---------------------------------------------------------------------------------

UINT32 diagi_accessId(const DiagAccess &a) {
    if (a.wide) return a.write ? DIAG_VAR_WRITE_WIDE_CMD_ID : DIAG_VAR_READ_WIDE_CMD_ID;
    return a.write ? DIAG_VAR_WRITE_CMD_ID : DIAG_VAR_READ_CMD_ID;
}

std::vector<UINT8> diagi_encodeAccess(const DiagAccess &a) {
    const size_t head = a.wide ? kWideHead : kNarrowHead;
    // The body's data part follows data.size(), while the count field written below carries
    // a.count; a decoder accepts the body only when the two agree.
    std::vector<UINT8> b(head + (a.write ? a.data.size() : 0), 0);
    UINT8 *p = b.data();
    if (a.wide) {
        writeLe64(p, a.varAddress);
        p += 8;
    } else {
        writeLe32(p, static_cast<UINT32>(a.varAddress));
        p += 4;
    }
    writeLe32(p, a.byteOffset);
    // READ: level, count; WRITE: count, level.
    writeLe32(p + 4, a.write ? a.count : a.pointerLvl);
    writeLe32(p + 8, a.write ? a.pointerLvl : a.count);
    if (a.write && !a.data.empty()) std::memcpy(p + 12, a.data.data(), a.data.size());
    return b;
}

std::optional<DiagAccess> diagi_decodeAccess(UINT32 id, std::span<const UINT8> body,
                                             std::string &why) {
    DiagAccess a;
    a.write = id == DIAG_VAR_WRITE_CMD_ID || id == DIAG_VAR_WRITE_WIDE_CMD_ID;
    a.wide = id == DIAG_VAR_READ_WIDE_CMD_ID || id == DIAG_VAR_WRITE_WIDE_CMD_ID;
    const size_t head = a.wide ? kWideHead : kNarrowHead;
    if (body.size() < head) {
        why = format(DIAG_TEXT_BAD_LENGTH, static_cast<unsigned>(body.size()),
                     static_cast<unsigned>(head));
        return std::nullopt;
    }
    const UINT8 *p = body.data();
    a.varAddress = a.wide ? readLe64(p) : readLe32(p);
    p += a.wide ? 8 : 4;
    a.byteOffset = readLe32(p);
    // The two forms order their last two fields differently: READ has level then count, WRITE
    // count then level.
    a.pointerLvl = readLe32(a.write ? p + 8 : p + 4);
    a.count = readLe32(a.write ? p + 4 : p + 8);
    // Example: a narrow WRITE with count 3 expects 16 + 3 = 19 bytes; a READ always expects
    // exactly its head.
    const UINT64 expected = head + (a.write ? static_cast<UINT64>(a.count) : 0);
    // A WRITE whose count is too large is answered by the count rule, whatever it carries.
    const bool countRuleFirst = a.write && (a.count == 0 || a.count > DIAG_DATA_LEN);
    if (body.size() != expected && !countRuleFirst) {
        why = format(DIAG_TEXT_BAD_LENGTH, static_cast<unsigned>(body.size()),
                     static_cast<unsigned>(expected));
        return std::nullopt;
    }
    // Data is copied only after the length matched, so p + 12 + count stays inside the body.
    if (a.write && !countRuleFirst) a.data.assign(p + 12, p + 12 + a.count);
    return a;
}

std::vector<UINT8> diagi_encodeInfo(const DiagInfo &info) {
    // Example: exeName "/opt/app" (8 characters) gives 24 + 8 + 1 = 33 bytes, the last one the
    // NUL; longer names are cut to 149 characters.
    const size_t n = std::min<size_t>(info.exeName.size(), DIAG_EXE_NAME_LEN - 1);
    std::vector<UINT8> b(24 + n + 1, 0);
    writeLe32(b.data(), info.retCode);
    writeLe32(b.data() + 4, info.pointerWidth);
    writeLe32(b.data() + 8, info.pid);
    writeLe32(b.data() + 12, info.maxData);
    writeLe64(b.data() + 16, info.loadBias);
    std::memcpy(b.data() + 24, info.exeName.data(), n);
    return b;
}

std::optional<DiagInfo> diagi_decodeInfo(std::span<const UINT8> body) {
    // A valid body holds at least the 24 number bytes and a NUL, and at most a 149-character name
    // plus its NUL.
    if (body.size() < 25 || body.size() > 24 + DIAG_EXE_NAME_LEN) return std::nullopt;
    DiagInfo i;
    i.retCode = readLe32(body.data());
    i.pointerWidth = readLe32(body.data() + 4);
    i.pid = readLe32(body.data() + 8);
    i.maxData = readLe32(body.data() + 12);
    i.loadBias = readLe64(body.data() + 16);
    const auto *name = reinterpret_cast<const CHAR *>(body.data() + 24);
    const size_t room = body.size() - 24;
    const size_t n = strnlen(name, room);
    if (n + 1 != room) return std::nullopt;  // the name's NUL is the body's last byte
    i.exeName.assign(name, n);
    return i;
}

std::string DiagAnswer::text() const {
    const std::string_view all(reinterpret_cast<const CHAR *>(rest.data()), rest.size());
    return std::string(all.substr(0, all.find('\0')));
}

std::optional<DiagAnswer> diagi_decodeAnswer(std::span<const UINT8> body) {
    // The largest answer is retCode plus DIAG_DATA_LEN bytes; anything outside 4..31748 bytes is
    // rejected.
    if (body.size() < 4 || body.size() > 4 + DIAG_DATA_LEN) return std::nullopt;
    DiagAnswer a;
    a.retCode = readLe32(body.data());
    a.rest.assign(body.begin() + 4, body.end());
    return a;
}

void diagi_answerDesc(const CHAR (&in)[IPC_DESC_LEN], CHAR (&out)[IPC_DESC_LEN]) {
    // kept is zeroed so a desc with no NUL in its first 27 bytes is still terminated:
    // "readCounter" becomes "readCounter:RSP", a 40-character desc keeps 27 and gains ":RSP".
    CHAR kept[IPC_DESC_LEN] = {};
    std::memcpy(kept, in, strnlen(in, DIAG_RSP_DESC_KEEP));
    std::memset(out, 0, sizeof out);
    std::snprintf(out, sizeof out, "%s:RSP", kept);
}

std::string diagi_printable(std::string_view text) {
    std::string s(text);
    // Any byte outside printable ASCII (0x20..0x7e), including tabs and newlines, becomes '?', so
    // a sender cannot inject control characters into logs.
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return s;
}

// Writes through the kernel into this process, which returns a failure instead of faulting on a
// bad page. A full count is success; ENOSYS or EPERM falls back to a plain copy; a short write or
// any other error returns false.
bool diagi_memWrite(uintptr_t addr, const void *in, size_t len) {
    if (len == 0) return true;
    iovec local{const_cast<void *>(in), len};
    iovec remote{reinterpret_cast<void *>(addr), len};  // NOLINT(performance-no-int-to-ptr)
    const ssize_t n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        copyPlain(addr, in, len);
        return true;
    }
    return false;
}

// ---- The handler ---------------------------------------------------------------------------

DiagResult diagi_handle(UINT32 id, const CHAR (&desc)[IPC_DESC_LEN], std::span<const UINT8> body,
                        const DiagContext &ctx, const ProgramMemory &mem) {
    // Ids 0 through 6 are known; for any other id only a log line is set, so no answer is sent.
    const bool known = id <= DIAG_VAR_WRITE_WIDE_CMD_ID;
    if (!known) {
        DiagResult r;
        r.logText =
            format("Invalid message id recevied %08x(%s)", id,
                   diagi_printable(std::string_view(desc, strnlen(desc, IPC_DESC_LEN))).c_str());
        return r;
    }
    // Locality is checked before any command is looked at, so even LIST and INFO are refused from
    // a non-loopback udp sender.
    if (!ctx.fromLocal) return refused(id, desc, DIAG_TEXT_NOT_LOCAL);
    switch (id) {
        case DIAG_VAR_LIST_CMD_ID:
            return list(ctx.exeName);
        case DIAG_VAR_VWL_CMD_ID:
            return watchList(id, desc, body);
        case DIAG_VAR_INFO_CMD_ID:
            return info(body, id, desc, ctx);
        // The remaining known ids are READ, WRITE and their wide forms; access tells them apart by
        // id.
        default:
            return access(id, desc, body, mem);
    }
}
