// cfgtool: shows, rewrites or checks a configuration database through cfg_init and the module's
// own lookups, so that an operator sees exactly what a station process would see, includes
// included.
//
//   cfgtool get FILE KEY ELEMENT            the parsed values, one a line
//   cfgtool set FILE KEY ELEMENT VALUE...   rewrites the value
//   cfgtool check FILE                      every problem of the database, one a line
//
// Exit status: 0 done, 1 the database refused or has problems (on standard error, or on standard
// output for check), 2 usage.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfg.h"
#include "cfg.hpp"
#include "ipc.hpp"

namespace {

// The checks of the records that belong to other modules, run on every file of the database.
constexpr CfgRecordCheck kRecordChecks[] = {ipci_checkConduitRecords};

constexpr int kRefused = 1;
constexpr int kUsage = 2;

constexpr const char *kHelp =
    "usage: cfgtool get FILE KEY ELEMENT\n"
    "       cfgtool set FILE KEY ELEMENT VALUE...\n"
    "       cfgtool check FILE\n"
    "       cfgtool --help\n"
    "\n"
    "Reads, rewrites or checks the configuration database whose main file is FILE, with its\n"
    "includes, as a station process opens it.\n"
    "\n"
    "  get    prints the values of element ELEMENT of record KEY, one a line: the first file that\n"
    "         has the element wins (read-only includes, the main file, read-write includes).\n"
    "  set    rewrites that value in the first read-write file that has it, printed with the\n"
    "         element's own format word. Numbers: decimal for %d, hexadecimal (0x optional) for\n"
    "         %x, a float for %f; texts for %s, one a value; quoted text takes the VALUE words\n"
    "         joined by blanks. At most as many values as the element's count \"(N)\" are taken.\n"
    "         A value that would change the file's records or not read back is refused.\n"
    "  check  reports every problem a station process would meet, one a line as FILE:LINE: text:\n"
    "         files and includes that do not open or are too large, records not closed by an\n"
    "         empty line or hidden by an earlier one of the same key, elements that do not parse\n"
    "         or that lookups find elsewhere.\n"
    "\n"
    "Exit status: 0 done (check: no problem), 1 the database refused the request or has\n"
    "problems, 2 usage.\n";

int usage() {
    std::fputs(
        "usage: cfgtool get FILE KEY ELEMENT\n"
        "       cfgtool set FILE KEY ELEMENT VALUE...\n"
        "       cfgtool check FILE\n",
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
    // The layout of the value that the rewrite will replace, found in the read-write files in
    // the order that cfg_setVal searches them.
    CfgKind layout = CfgKind::quoted;
    UINT32 maxNum = 0;
    if (!cfgi_rewriteLayout(key, element, &layout, &maxNum)) return refused();
    const Kind kind = layout == CfgKind::quoted ? Kind::quoted
                      : layout == CfgKind::f    ? Kind::f
                      : layout == CfgKind::d    ? Kind::d
                      : layout == CfgKind::x    ? Kind::x
                                                 : Kind::s;
    // More values than the count would be written but never read back.
    if (kind != Kind::quoted && static_cast<UINT32>(argc) > maxNum) {
        std::fprintf(stderr, "cfgtool: [%s]%s holds at most %u value%s, %d given\n", key, element,
                     maxNum, maxNum == 1 ? "" : "s", argc);
        return kUsage;
    }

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

// Every problem of the database, one a line; 1 when there is any.
int check(const CHAR *file) {
    const std::vector<CfgProblem> problems = cfgi_check(file, kRecordChecks);
    for (const CfgProblem &p : problems) {
        if (p.line > 0)
            std::printf("%s:%u: %s\n", p.file.c_str(), p.line, p.text.c_str());
        else
            std::printf("%s: %s\n", p.file.c_str(), p.text.c_str());
    }
    if (problems.empty()) std::printf("%s: no problems\n", file);
    return problems.empty() ? 0 : kRefused;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
    if (argc < 5) return usage();
    const std::string command = argv[1];
    const bool isGet = command == "get" && argc == 5;
    const bool isSet = command == "set" && argc >= 6;
    if (!isGet && !isSet) return usage();
    if (cfg_init(argv[2]) != CFG_OK) return refused();
    return isGet ? get(argv[3], argv[4]) : set(argv[3], argv[4], argc - 5, argv + 5);
}
