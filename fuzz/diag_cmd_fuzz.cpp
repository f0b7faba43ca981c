// Fuzz target for commands to the diagnostic thread: arbitrary identifiers, descs and bodies go
// through the command handler, which may touch only an arena that stands in for the program's
// data (its mappings are the arena alone). Every answer must read back in our own decoders and
// keep to its length rules, every logged text must be printable, every command body the decoder
// accepts must encode to the same bytes, and no byte outside the arena may change.
//
// Input: id (1 byte), flags (1 byte: bit 0 the sender is local, bit 1 the arena is writable,
// bits 2-7 which of the arena's first six 8-byte slots hold a pointer into or near the arena),
// desc (32 bytes), the arena (64 bytes), then the body. The address of a READ_WIDE / WRITE_WIDE
// body is taken as an offset near the arena.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "diag_internal.h"
#include "bytes.hpp"

namespace {

constexpr size_t kArena = 64;
constexpr size_t kPrefix = 2 + IPC_DESC_LEN + kArena;

// The arena, with guards on both sides that must never change.
struct alignas(64) Guarded {
    UINT8 before[64];
    UINT8 arena[kArena];
    UINT8 after[64];
};
Guarded g_mem;

void checkAt(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "diag_cmd_fuzz: check at line %d failed\n", line);
    std::abort();
}
#define check(ok) checkAt((ok), __LINE__)

uintptr_t nearArena(UINT64 v) {
    // Inside the arena, or up to 32 bytes beyond either end.
    return reinterpret_cast<uintptr_t>(g_mem.arena) - 32 +
           static_cast<uintptr_t>(v % (kArena + 64));
}

void checkAnswer(UINT32 id, const DiagResult &r) {
    for (char c : r.logText) check(c >= 0x20 && c < 0x7f);
    if (!r.answer) {
        check(id > DIAG_VAR_WRITE_WIDE_CMD_ID);
        check(!r.logText.empty());
        return;
    }
    const auto a = diagi_decodeAnswer(r.body);
    check(a.has_value());
    check(a->retCode == DIAG_OK || a->retCode == DIAG_ERROR);
    if (r.refused) check(a->retCode == DIAG_ERROR && !r.logText.empty());
    const bool textAnswer =
        a->retCode == DIAG_ERROR || id == DIAG_VAR_WRITE_CMD_ID || id == DIAG_VAR_WRITE_WIDE_CMD_ID;
    if (textAnswer && id != DIAG_VAR_INFO_CMD_ID) {
        // A NUL-terminated text that fills the answer exactly.
        check(!a->rest.empty() && a->rest.back() == 0);
        check(a->text().size() + 1 == a->rest.size());
    }
    if (id == DIAG_VAR_INFO_CMD_ID && a->retCode == DIAG_OK) {
        const auto info = diagi_decodeInfo(r.body);
        check(info.has_value() && info->exeName == "fuzz");
        check(diagi_encodeInfo(*info) == r.body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kPrefix) return 0;
    UINT32 id = data[0] % 9;                // the seven commands and two unknown identifiers
    if (id == DIAG_VAR_VWL_CMD_ID) id = 8;  // the watch list would read configuration files
    const UINT8 flags = data[1];
    CHAR desc[IPC_DESC_LEN];
    std::memcpy(desc, data + 2, sizeof desc);
    std::memset(g_mem.before, 0xa5, sizeof g_mem.before);
    std::memset(g_mem.after, 0x5a, sizeof g_mem.after);
    std::memcpy(g_mem.arena, data + 2 + IPC_DESC_LEN, kArena);
    for (int slot = 0; slot < 6; ++slot) {
        if ((flags & (4u << slot)) == 0) continue;
        UINT64 v;
        std::memcpy(&v, g_mem.arena + 8 * slot, sizeof v);
        const uintptr_t p = nearArena(v);
        std::memcpy(g_mem.arena + 8 * slot, &p, sizeof p);
    }
    std::vector<UINT8> body(data + kPrefix, data + size);
    if ((id == DIAG_VAR_READ_WIDE_CMD_ID || id == DIAG_VAR_WRITE_WIDE_CMD_ID) && body.size() >= 8) {
        const UINT64 addr =
            nearArena(readLe32(body.data()) | static_cast<UINT64>(readLe32(body.data() + 4)) << 32);
        writeLe32(body.data(), static_cast<UINT32>(addr));
        writeLe32(body.data() + 4, static_cast<UINT32>(static_cast<UINT64>(addr) >> 32));
    }

    ProcMapping m;
    m.start = reinterpret_cast<uintptr_t>(g_mem.arena);
    m.end = m.start + kArena;
    m.read = true;
    m.write = (flags & 2) != 0;
    m.inode = 1;
    const ProgramMemory mem({m}, FileId{0, 0, 1});

    DiagContext ctx;
    ctx.fromLocal = (flags & 1) != 0;
    ctx.exeName = "fuzz";
    const DiagResult r = diagi_handle(id, desc, body, ctx, mem);
    checkAnswer(id, r);

    // Whatever the decoder accepts encodes to the same bytes (a WRITE whose count the count rule
    // answers is taken without its data).
    if (id <= DIAG_VAR_WRITE_CMD_ID || id == DIAG_VAR_READ_WIDE_CMD_ID ||
        id == DIAG_VAR_WRITE_WIDE_CMD_ID) {
        std::string why;
        const auto a = diagi_decodeAccess(id, body, why);
        if (a && (!a->write || (a->count > 0 && a->count <= DIAG_DATA_LEN)))
            check(diagi_encodeAccess(*a) == body);
        if (!a) check(!why.empty());
        if (!a) check(r.refused || !ctx.fromLocal);
    }
    for (UINT8 b : g_mem.before) check(b == 0xa5);
    for (UINT8 b : g_mem.after) check(b == 0x5a);
    return 0;
}
