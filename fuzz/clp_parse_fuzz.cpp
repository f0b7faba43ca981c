// Fuzz target for the command-line parser: the input, split at NUL bytes, is the argument list.
// Checks that no argument list overruns the record's fixed buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "clp.h"
#include "clp_internal.h"
#include "ver.h"

namespace {
void noExit(int /*status*/) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *sink = [] {
        ver_init();
        clpi_setExit(noExit);
        FILE *f = std::fopen("/dev/null", "w");
        clpi_setOutput(f);
        return f;
    }();
    (void)sink;

    std::vector<std::string> args(1);
    for (size_t i = 0; i < size && args.size() < 300; ++i) {
        if (data[i] == '\0') {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<CHAR *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    CLP_INFO_t info{};
    clp_parse(static_cast<UINT32>(args.size()), argv.data(), nullptr, &info);
    if (info.argc > CLP_MAX_ARGS) __builtin_trap();
    for (UINT32 i = 0; i < info.argc; ++i) {
        if (std::string(info.argv[i]).size() >= CLP_STR_LEN) __builtin_trap();
    }
    return 0;
}
