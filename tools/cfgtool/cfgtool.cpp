// cfgtool: shows or rewrites one value of a configuration database through cfg_init and the
// module's own lookups, so that an operator sees exactly what a station process would see,
// includes included.
//
//   cfgtool get FILE KEY ELEMENT            the parsed values, one a line
//   cfgtool set FILE KEY ELEMENT VALUE...   rewrites the value
//
// Exit status: 0 done, 1 the database refused (its error line on standard error), 2 usage.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg.h"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

int usage() {
    std::fputs(
        "usage: cfgtool get FILE KEY ELEMENT\n"
        "       cfgtool set FILE KEY ELEMENT VALUE...\n",
        stderr);
    return kUsage;
}

int refused() {
    CHAR *text = nullptr;
    cfg_error(nullptr, &text);
    std::fprintf(stderr, "%s\n", text);
    return kRefused;
}

// What a parsed value holds: quoted text, or the first of "f", "d", "x", "s" in its format word.
enum class Kind { quoted, f, d, x, s };

Kind kindOf(UINT32 count) {
    CHAR *word = nullptr;
    if (count == 0 || cfg_getFormat(&word) != CFG_OK) return Kind::quoted;
    for (auto [letter, kind] : {std::pair{'f', Kind::f}, {'d', Kind::d}, {'x', Kind::x}})
        if (std::strchr(word, letter) != nullptr) return kind;
    return Kind::s;
}

void print(Kind kind, const CHAR *block, UINT32 count) {
    if (kind == Kind::quoted) {
        std::printf("%s\n", block);
        return;
    }
    for (UINT32 i = 0; i < count; ++i) {
        const CHAR *slot = block + static_cast<size_t>(i) * CFG_NUM_VALUE_SIZE;
        if (kind == Kind::f) {
            FLOAT32 v;
            std::memcpy(&v, slot, sizeof v);
            std::printf("%g\n", static_cast<double>(v));
        } else if (kind == Kind::d) {
            SINT32 v;
            std::memcpy(&v, slot, sizeof v);
            std::printf("%" PRId32 "\n", v);
        } else if (kind == Kind::x) {
            UINT32 v;
            std::memcpy(&v, slot, sizeof v);
            std::printf("0x%" PRIx32 "\n", v);
        } else {
            const CHAR *text;
            std::memcpy(&text, block + static_cast<size_t>(i) * sizeof text, sizeof text);
            std::printf("%s\n", text);
        }
    }
}

int get(const CHAR *key, const CHAR *element) {
    CHAR *block = nullptr;
    UINT32 count = 0;
    if (cfg_getVal(key, element, &block, &count) != CFG_OK) return refused();
    print(kindOf(count), block, count);
    cfg_free(&block);
    return 0;
}

// One command-line value as the 4-byte value of its kind; false when it is not one.
bool convert(Kind kind, const char *arg, unsigned char (&out)[4]) {
    char *end = nullptr;
    errno = 0;
    if (kind == Kind::f) {
        const FLOAT32 v = std::strtof(arg, &end);
        std::memcpy(out, &v, sizeof v);
    } else if (kind == Kind::d) {
        const long v = std::strtol(arg, &end, 10);
        if (v < INT32_MIN || v > INT32_MAX) errno = ERANGE;
        const SINT32 d = static_cast<SINT32>(v);
        std::memcpy(out, &d, sizeof d);
    } else {
        const unsigned long v = std::strtoul(arg, &end, 16);
        if (v > UINT32_MAX || arg[0] == '-') errno = ERANGE;
        const UINT32 x = static_cast<UINT32>(v);
        std::memcpy(out, &x, sizeof x);
    }
    return errno == 0 && end != arg && *end == '\0';
}

int set(const CHAR *key, const CHAR *element, int argc, char **argv) {
    // The kind of the value that the rewrite will replace. A base name never holds "/", so this
    // lookup skips the read-only includes and searches the read-write files in the order that
    // cfg_setVal does.
    CHAR *block = nullptr;
    UINT32 count = 0;
    if (cfg_getValF("/", key, element, &block, &count) != CFG_OK) return refused();
    const Kind kind = kindOf(count);
    cfg_free(&block);

    if (kind == Kind::quoted) {
        std::string text = argv[0];
        for (int i = 1; i < argc; ++i) text.append(" ").append(argv[i]);
        return cfg_setVal(key, element, text.c_str(), 1) == CFG_OK ? 0 : refused();
    }
    if (kind == Kind::s) {
        std::vector<const CHAR *> texts(argv, argv + argc);
        return cfg_setVal(key, element, texts.data(), static_cast<UINT32>(argc)) == CFG_OK
                   ? 0
                   : refused();
    }
    std::vector<unsigned char> values(static_cast<size_t>(argc) * CFG_NUM_VALUE_SIZE);
    for (int i = 0; i < argc; ++i) {
        unsigned char four[4];
        if (!convert(kind, argv[i], four)) {
            std::fprintf(stderr, "cfgtool: \"%s\" is not a %s value\n", argv[i],
                         kind == Kind::f   ? "float"
                         : kind == Kind::d ? "decimal"
                                           : "hex");
            return kUsage;
        }
        std::memcpy(values.data() + static_cast<size_t>(i) * CFG_NUM_VALUE_SIZE, four, 4);
    }
    return cfg_setVal(key, element, values.data(), static_cast<UINT32>(argc)) == CFG_OK ? 0
                                                                                        : refused();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) return usage();
    const std::string command = argv[1];
    const bool isGet = command == "get" && argc == 5;
    const bool isSet = command == "set" && argc >= 6;
    if (!isGet && !isSet) return usage();
    if (cfg_init(argv[2]) != CFG_OK) return refused();
    return isGet ? get(argv[3], argv[4]) : set(argv[3], argv[4], argc - 5, argv + 5);
}
