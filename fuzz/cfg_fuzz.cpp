// Fuzz target for the configuration database: arbitrary file text and key and element names
// through a lookup and a rewrite of a real file in a temporary folder.
//
// Input: KEY NUL ELEMENT NUL FILE-TEXT. A rewrite must change nothing but the value text: the
// text before the value and the text from its end onward stay as they were, and the rewritten
// value reads back (as many values as were written, up to the count).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg_internal.h"

namespace {

std::string makeFolder() {
    std::string tmpl =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/cfg_fuzz.XXXXXX" : "/tmp/cfg_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

const std::string &dbFile() {
    static const std::string folder = makeFolder();
    static const std::string file = folder + "/fuzz.cfg";
    static const int cleanup = std::atexit([] {
        unlink(file.c_str());
        rmdir(folder.c_str());
    });
    (void)cleanup;
    return file;
}

void writeText(const std::string &file, std::string_view text) {
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string readText(const std::string &file) {
    std::string text;
    FILE *f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) std::abort();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// Values of the right kind for the value found, `len` of them.
const void *valuesFor(CfgKind kind, const std::string &key) {
    static const SINT32 decimals[3] = {-1, 123456, 0x7fffffff};
    static const UINT32 hex[3] = {0, 0xdeadbeef, 0xffffffff};
    static const FLOAT32 floats[3] = {1.5f, -1e30f, 3.25e-7f};
    static const CHAR *const texts[3] = {"alpha", "b,c", ""};
    switch (kind) {
        case CfgKind::d:
            return decimals;
        case CfgKind::x:
            return hex;
        case CfgKind::f:
            return floats;
        case CfgKind::s:
            return texts;
        case CfgKind::quoted:
            return key.c_str();
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t keyEnd = input.find('\0');
    if (keyEnd == std::string_view::npos) return 0;
    const size_t elementEnd = input.find('\0', keyEnd + 1);
    if (elementEnd == std::string_view::npos) return 0;
    const std::string key(input.substr(0, keyEnd));
    const std::string element(input.substr(keyEnd + 1, elementEnd - keyEnd - 1));
    const std::string_view text = input.substr(elementEnd + 1);
    const std::string &file = dbFile();
    writeText(file, text);

    // A lookup into a module block.
    CHAR *block = nullptr;
    UINT32 count = 0;
    if (cfgi_lookupFile(file, key.c_str(), element.c_str(), &block, &count) == CfgFound::yes) {
        if (block == nullptr) std::abort();
        if (cfg_free(&block) != CFG_OK) std::abort();
    }

    // A rewrite with values of the value's own kind, 0 to 3 of them.
    const std::string_view seen = cfgi_text(text.data(), text.size());
    size_t pos = 0;
    CFGi_VALUE_t value;
    if (seen.size() >= CFG_MAX_FILE_SIZE ||
        cfgi_findElement(seen, key, element, &pos) != CfgFound::yes ||
        !cfgi_readValue(seen, pos, &value))
        return 0;
    const std::string before(seen.substr(0, value.pValBegin - seen.data()));
    const std::string after(text.substr(value.pValEnd - seen.data()));
    const UINT32 len = static_cast<UINT32>(size % 4);
    const CfgFound done =
        cfgi_rewriteFile(file, key.c_str(), element.c_str(), valuesFor(value.kind, key), len);
    const std::string now = readText(file);
    if (done != CfgFound::yes) {
        if (now != text) std::abort();  // a refused rewrite leaves the file as it was
        return 0;
    }
    if (now.size() >= CFG_MAX_FILE_SIZE) std::abort();
    if (now.compare(0, before.size(), before) != 0) std::abort();
    if (now.size() < before.size() + after.size() ||
        now.compare(now.size() - after.size(), after.size(), after) != 0)
        std::abort();
    count = 0;
    if (cfgi_lookupFile(file, key.c_str(), element.c_str(), &block, &count) != CfgFound::yes)
        std::abort();
    const UINT32 expect = value.kind == CfgKind::quoted ? 0
                          : len < value.maxNum          ? len
                                                        : value.maxNum;
    if (count != expect || cfg_free(&block) != CFG_OK) std::abort();
    return 0;
}
