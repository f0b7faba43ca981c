// Fuzz target for what diagctl reads from outside: an executable file's symbol table (any bytes
// as the file, looked up by a name taken from the input) and the answers of a process (INFO and
// the other answers). Nothing may be read outside the input; what is found must lie inside it;
// an INFO answer that reads encodes to the same bytes; values shown from any bytes are printable.
//
// Input: the name's length (1 byte), the name, then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag.hpp"
#include "diagctl_elf.h"
#include "diagctl_value.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t nameLen = std::min<size_t>(data[0] % 32, size - 1);
    const std::string_view name(reinterpret_cast<const char *>(data + 1), nameLen);
    const std::string_view rest(reinterpret_cast<const char *>(data + 1 + nameLen),
                                size - 1 - nameLen);
    std::string why;
    const auto sym = elfFindSymbolIn(rest, name, why);
    check(sym.has_value() || !why.empty());

    const std::span<const UINT8> body(reinterpret_cast<const UINT8 *>(rest.data()), rest.size());
    if (const auto info = diagi_decodeInfo(body)) {
        check(info->exeName.size() < DIAG_EXE_NAME_LEN);
        check(diagi_encodeInfo(*info) == std::vector<UINT8>(body.begin(), body.end()));
    }
    if (const auto answer = diagi_decodeAnswer(body)) {
        check(answer->rest.size() + 4 == body.size());
        for (ValueType t : {ValueType::Hex, ValueType::Text, ValueType::S16, ValueType::F64}) {
            for (const std::string &v : valueTexts(t, answer->rest))
                for (char c : v) check(c >= 0x20 && c < 0x7f);
        }
    }
    return 0;
}
