// Inside the diagnostic command thread: the handler that turns one received command into its
// answer. Shared by diag.cpp (the thread), diag_cmd.cpp (the handler), the tests and the fuzz
// target.
#ifndef DIAG_INTERNAL_H
#define DIAG_INTERNAL_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diag.h"
#include "diag.hpp"
#include "err.hpp"
#include "ipc.h"
#include "procmaps.hpp"

#define DIAG_LOG(levels, ...) log_print(__LINE__, "diag", (levels), __VA_ARGS__)

extern ModuleError DIAGi_error;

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
DiagResult diagi_handle(UINT32 id, const CHAR (&desc)[IPC_DESC_LEN], std::span<const UINT8> body,
                        const DiagContext &ctx, const ProgramMemory &mem);

// Writes len bytes at addr in the process's own memory through the kernel (a copy in place
// where the kernel refuses); false when the copy fails. The range must have been checked.
bool diagi_memWrite(uintptr_t addr, const void *in, size_t len);

// Text from outside made safe for a log line: bytes outside printable ASCII become '?'.
std::string diagi_printable(std::string_view text);

#endif  // DIAG_INTERNAL_H
