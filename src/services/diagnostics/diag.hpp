// The diagnostic protocol's bodies as bytes: the READ, WRITE and INFO commands and their
// answers, written and read field by field. The diagnostic thread serves them; its client
// (diagctl) builds the commands and reads the answers with the same code.
#ifndef DIAG_HPP
#define DIAG_HPP

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diag.h"
#include "ipc.h"

// Pointer levels a READ or WRITE may follow: a deeper chain is refused (bounded work per
// command, whatever the pointers form).
constexpr UINT32 kDiagMaxPointerLvl = 8;
constexpr const CHAR *kDiagTextTooDeep = "<pointer level (%u) is more than %u>";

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

// The command body of an access (its id: diagi_accessId).
std::vector<UINT8> diagi_encodeAccess(const DiagAccess &a);
UINT32 diagi_accessId(const DiagAccess &a);

// The fields of a READ/WRITE body, checked against the bytes received: nothing, with the refusal
// text in `why`, when the body is not exactly as long as its fields say.
std::optional<DiagAccess> diagi_decodeAccess(UINT32 id, std::span<const UINT8> body,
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
std::vector<UINT8> diagi_encodeInfo(const DiagInfo &info);
// Nothing unless the body is the 24 bytes of numbers and a name whose NUL is its last byte.
std::optional<DiagInfo> diagi_decodeInfo(std::span<const UINT8> body);

// An answer read back: retCode and what follows it (data bytes of a READ, or a text).
struct DiagAnswer {
    UINT32 retCode = DIAG_ERROR;
    std::vector<UINT8> rest;
    // The text of a failure or of a WRITE/VWL answer: `rest` up to its first NUL.
    std::string text() const;
};
std::optional<DiagAnswer> diagi_decodeAnswer(std::span<const UINT8> body);

// The answer's desc for a command's desc: its first 27 characters and ":RSP".
void diagi_answerDesc(const CHAR (&in)[IPC_DESC_LEN], CHAR (&out)[IPC_DESC_LEN]);

#endif  // DIAG_HPP
