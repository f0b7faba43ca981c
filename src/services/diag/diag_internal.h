// Inside the diagnostic command thread: the command bodies and answers as bytes, and the
// handler that turns one received command into its answer. Shared by diag.cpp (the thread),
// diag_cmd.cpp (the handler), the client (diagctl), the tests and the fuzz target.
#ifndef DIAG_INTERNAL_H
#define DIAG_INTERNAL_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag.h"
#include "err_internal.h"
#include "ipc.h"
#include "procmaps_internal.h"

#define DIAG_LOG(levels, ...) log_print(__LINE__, "diag", (levels), __VA_ARGS__)

extern ModuleError DIAGi_error;

// Pointer levels a READ or WRITE may follow: a deeper chain is refused (bounded work per
// command, whatever the pointers form).
constexpr UINT32 kDiagMaxPointerLvl = 8;
constexpr const CHAR *kDiagTextTooDeep = "<pointer level (%u) is more than %u>";

// ---- Bytes of the bodies -------------------------------------------------------------------

// A READ or WRITE command in either address form.
struct DiagAccess {
    bool write = false;
    bool wide = false;  // the 64-bit address form
    UINT64 varAddress = 0;
    UINT32 byteOffset = 0;
    UINT32 pointerLvl = 0;
    UINT32 count = 0;         // bytesToRead / bytesToWrite
    std::vector<UINT8> data;  // WRITE: the bytes to write
};

// The command body of an access (its id: diagiAccessId).
std::vector<UINT8> diagiEncodeAccess(const DiagAccess &a);
UINT32 diagiAccessId(const DiagAccess &a);

// The fields of a READ/WRITE body, checked against the bytes received: nothing, with the refusal
// text in `why`, when the body is not exactly as long as its fields say.
std::optional<DiagAccess> diagiDecodeAccess(UINT32 id, std::span<const UINT8> body,
                                            std::string &why);

// The answer to INFO.
struct DiagInfo {
    UINT32 retCode = DIAG_OK;
    UINT32 pointerWidth = sizeof(void *);
    UINT32 pid = 0;
    UINT32 maxData = DIAG_DATA_LEN;
    UINT64 loadBias = 0;
    std::string exeName;
};
std::vector<UINT8> diagiEncodeInfo(const DiagInfo &info);
// Nothing unless the body is the 24 bytes of numbers and a name whose NUL is its last byte.
std::optional<DiagInfo> diagiDecodeInfo(std::span<const UINT8> body);

// An answer read back: retCode and what follows it (data bytes of a READ, or a text).
struct DiagAnswer {
    UINT32 retCode = DIAG_ERROR;
    std::vector<UINT8> rest;
    // The text of a failure or of a WRITE/VWL answer: `rest` up to its first NUL.
    std::string text() const;
};
std::optional<DiagAnswer> diagiDecodeAnswer(std::span<const UINT8> body);

// The answer's desc for a command's desc: its first 27 characters and ":RSP".
void diagiAnswerDesc(const CHAR (&in)[IPC_DESC_LEN], CHAR (&out)[IPC_DESC_LEN]);

// ---- The handler ---------------------------------------------------------------------------

// What the thread knows about the command besides its bytes.
struct DiagContext {
    bool fromLocal = true;     // the sender is on this machine
    std::string_view exeName;  // DIAGi_exeName
    UINT64 loadBias = 0;
};

// The outcome of one command.
struct DiagResult {
    bool answer = false;      // false: an unknown identifier, logged and not answered
    bool refused = false;     // a safety rule refused the command
    std::vector<UINT8> body;  // the answer body (retCode first)
    std::string logText;      // what to log (refusals, unknown identifiers); "" for nothing
};

// Serves one command: checks the sender, the body and every address against `mem`, reads or
// writes the program's memory, calls vwl_start for VWL. Never reads outside `body`.
DiagResult diagiHandle(UINT32 id, const CHAR (&desc)[IPC_DESC_LEN], std::span<const UINT8> body,
                       const DiagContext &ctx, const ProgramMemory &mem);

// Writes len bytes at addr in the process's own memory through the kernel (a copy in place
// where the kernel refuses); false when the copy fails. The range must have been checked.
bool diagiMemWrite(uintptr_t addr, const void *in, size_t len);

// Text from outside made safe for a log line: bytes outside printable ASCII become '?'.
std::string diagiPrintable(std::string_view text);

#endif  // DIAG_INTERNAL_H
