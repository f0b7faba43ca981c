// Command-line parser: the process's command line into CLP_INFO_t, the informational options
// (usage, versions, descriptions, record dump) and the hand-on of unknown arguments.
#include "clp.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "clp_internal.h"
#include "err.hpp"
#include "mem.h"
#include "ver.h"

namespace {

// Status value compared by clp_parse: when a parse ends with st.status equal to it, the error text
// and usage are printed and the process is ended.
constexpr UINT32 kClpFail = 0xbad00001;
// Size of the buffer printDump joins argv into; a longer joined line is cut.
constexpr size_t kDumpArgvLen = 255;

// Written by clp_init and clp_parse in the main thread at start-up; read-only afterwards.
constinit CLP_INFO_t CLPi_info{};
// Only the init field is ever set: to 1 by clp_init and back to 0 by clpi_resetForTest.
constinit CLP_STAT_t CLPi_stat{};
// Set to 1 only when clp_parse ends without a kClpFail status; clp_info refuses to hand out the
// record until then.
constinit BOOL CLPi_parsed = 0;
constinit ModuleError CLPi_error{"clp", "CLP_NULL"};

// The argv buffers, allocated with mem_get on first use and reused by every later parse, so that
// copies of the record handed out earlier never point at freed memory. Never released.
constinit CHAR *CLPi_argBuf[CLP_MAX_ARGS] = {};

// Null means stdout; clpi_setOutput redirects every print in this file.
constinit FILE *CLPi_out = nullptr;
using ExitFn = void (*)(int);
// Null means std::exit; clpi_setExit lets endProcess call a hook instead, and if that hook
// returns, clp_parse carries on.
constinit ExitFn CLPi_exit = nullptr;

// Printed by printUsage under the synopsis; "?" is listed here but is matched by parseArg, not by
// kOptions.
constexpr const CHAR *kUsageLines[] = {
    "     -clp             : displays the CLP information structure",
    "     -config filename : CONFIGuration db filename",
    "     -console         : CONSOLE enabled",
    "     -desc            : displays DESCriptions sections",
    "     -diag            : DIAGnostic mode enabled (diag thread)",
    "     -help|-h|?       : displays usage/HELP information",
    "     -log level       : enable LOGging, level refers to logging level",
    "     -verbose level   : enable VERBOSE mode, level refers to verbose level",
    "     -version         : displays VERSION information",
    "     -vwl filename    : specifies Variable Watch List filename",
    "     -mema timeout    : start memory analyzer after given timeout value",
    "     -smon            : start system monitor thread",
};

enum class Opt { Dump, Config, Console, Desc, Diag, Help, Log, Mema, Smon, Verbose, Version, Vwl };

struct OptionDef {
    std::string_view name;
    Opt opt;
    bool takesValue;
};

// findOption compares whole arguments, so "-conf" matches nothing and is handed on; entries with
// takesValue consume the following argument.
constexpr OptionDef kOptions[] = {
    {"-clp", Opt::Dump, false},        {"-config", Opt::Config, true},
    {"-console", Opt::Console, false}, {"-desc", Opt::Desc, false},
    {"-diag", Opt::Diag, false},       {"-help", Opt::Help, false},
    {"-h", Opt::Help, false},          {"-log", Opt::Log, true},
    {"-mema", Opt::Mema, true},        {"-smon", Opt::Smon, false},
    {"-verbose", Opt::Verbose, true},  {"-version", Opt::Version, false},
    {"-vwl", Opt::Vwl, true},
};

// Per-call state: dump and exit are only acted on after every argument is read, so "-help -clp"
// prints usage, then the dump, then ends the process.
struct ParseState {
    const CHAR *argv0;
    CLP_USAGE_FUNC_t usage;
    bool dump = false;
    bool exit = false;
    UINT32 status = 0;
};

FILE *out() {
    return CLPi_out != nullptr ? CLPi_out : stdout;
}

// Bounded copy: at most CLP_STR_LEN - 1 characters and a NUL.
void copyText(CHAR *dst, std::string_view src) {
    size_t n = std::min(src.size(), static_cast<size_t>(CLP_STR_LEN - 1));
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The index must be below CLP_MAX_ARGS; if mem_get yields null the entry stays null and is
// requested again on the next call.
CHAR *argBuffer(UINT32 index) {
    if (CLPi_argBuf[index] == nullptr) {
        CLPi_argBuf[index] = static_cast<CHAR *>(mem_get(__LINE__, "clp", CLP_STR_LEN));
    }
    return CLPi_argBuf[index];
}

// Clears every field of an earlier parse; argv[0] is pointed at buffer 0 and emptied, while argc
// stays 0 until clp_parse hands on the process name.
void setDefaults() {
    CLPi_info = CLP_INFO_t{};
    copyText(CLPi_info.processName, "??");
    CLPi_info.argv[0] = argBuffer(0);
    if (CLPi_info.argv[0] != nullptr) CLPi_info.argv[0][0] = '\0';
}

// Adds a copy of arg to argv; an argument past the last entry is dropped.
void handOn(std::string_view arg) {
    if (CLPi_info.argc >= CLP_MAX_ARGS) return;
    CHAR *buf = argBuffer(CLPi_info.argc);
    if (buf == nullptr) return;
    copyText(buf, arg);
    CLPi_info.argv[CLPi_info.argc++] = buf;
}

// The last non-empty "/"-separated part of arg0; arg0 itself when there is none.
std::string_view processNameOf(std::string_view arg0) {
    // Trailing slashes are stripped first: "a/b/" gives "b"; "///" strips to empty and is returned
    // unchanged.
    std::string_view path = arg0;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return arg0;
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void printUsage(const ParseState &st) {
    FILE *f = out();
    std::fprintf(f, "\n");
    std::fprintf(f, "Usage:  (as provided by 'clp.a')  \n");
    std::fprintf(f, "  %s\t[-clp] [-config filename] [-console] [-desc] [-diag] [-help|-h|?] \n",
                 st.argv0);
    std::fprintf(f, "\t\t[-log level] [-mema timeout] [-verbose level][-version] [-smon]\n");
    std::fprintf(f, "Where\n");
    for (const CHAR *line : kUsageLines) std::fprintf(f, "%s\n", line);
    std::fprintf(f, "\n");
    // The built-in text is flushed first so it appears before whatever the callback prints.
    if (st.usage != nullptr) {
        std::fflush(f);
        st.usage(const_cast<CHAR *>(st.argv0));
    }
}

void printList(const VER_INFO_t &info) {
    FILE *f = out();
    std::fprintf(f, "\n");
    // Entries run from index 1 through numElements inclusive; index 0 is never printed and null
    // entries are skipped.
    for (UINT32 i = 1; i <= info.numElements; ++i) {
        if (info.list[i] != nullptr) std::fputs(info.list[i], f);
    }
}

// Records a parameter error that quotes the ver module's own error text; the status is whatever
// fail returns, which clp_parse compares with kClpFail.
void registryFailed(ParseState &st, std::string_view option) {
    CHAR *verText = nullptr;
    ver_error(nullptr, &verText);
    st.status = CLPi_error.fail(__LINE__, kClpFail, "parameter error ('%.*s'):  %s",
                                static_cast<int>(option.size()), option.data(), verText);
}

void printVersion(ParseState &st, std::string_view option) {
    // Being static, one buffer is shared by every call.
    static VER_INFO_t info;  // 8 KiB of pointers; off the stack
    if (ver_info(&info) != 0) {
        registryFailed(st, option);
        return;
    }
    printList(info);
}

void printDesc(ParseState &st, std::string_view option) {
    static VER_INFO_t header;
    static VER_INFO_t source;
    if (ver_descInfo(&header, &source) != 0) {
        registryFailed(st, option);
        return;
    }
    printList(header);
    printList(source);
}

// Reads a decimal integer (as a signed int, stored as its bit pattern) or a floating-point value
// from the start of the text; a text that does not begin with a number leaves the field as it
// was. An integer out of the int range is held at the nearest end.
void readInt(UINT32 &field, const CHAR *value) {
    // "-1" stores the bit pattern 0xFFFFFFFF; "12abc" stores 12; "abc" leaves the field unchanged;
    // a value above INT_MAX stores INT_MAX.
    CHAR *end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (end == value) return;
    n = std::clamp(n, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX));
    field = static_cast<UINT32>(static_cast<int>(n));
}

// "1.5s" stores 1.5; a text with no leading number leaves the field unchanged.
void readFloat(FLOAT32 &field, const CHAR *value) {
    CHAR *end = nullptr;
    float f = std::strtof(value, &end);
    if (end != value) field = f;
}

void applyValue(Opt opt, const CHAR *value) {
    switch (opt) {
        case Opt::Config:
            copyText(CLPi_info.configFile, value);
            break;
        case Opt::Vwl:
            copyText(CLPi_info.vwlFile, value);
            break;
        case Opt::Log:
            readInt(CLPi_info.log, value);
            break;
        case Opt::Verbose:
            readInt(CLPi_info.verbose, value);
            break;
        case Opt::Mema:
            readFloat(CLPi_info.memaTimeout, value);
            break;
        default:
            break;
    }
}

// Help, version and description output happens at once, but the exit is only requested here.
void applyFlag(ParseState &st, const OptionDef &def) {
    switch (def.opt) {
        case Opt::Dump:
            st.dump = true;
            break;
        case Opt::Console:
            CLPi_info.console = 1;
            break;
        case Opt::Diag:
            CLPi_info.diag = 1;
            break;
        case Opt::Smon:
            CLPi_info.smonFlag = 1;
            break;
        case Opt::Help:
            printUsage(st);
            st.exit = true;
            break;
        case Opt::Version:
            printVersion(st, def.name);
            st.exit = true;
            break;
        case Opt::Desc:
            printDesc(st, def.name);
            st.exit = true;
            break;
        default:
            break;
    }
}

const OptionDef *findOption(std::string_view arg) {
    for (const OptionDef &def : kOptions) {
        if (def.name == arg) return &def;
    }
    return nullptr;
}

// One argument at index i; returns the index of the last argument it consumed.
UINT32 parseArg(ParseState &st, UINT32 argc, CHAR **argv, UINT32 i) {
    std::string_view arg = argv[i];
    const OptionDef *def = arg.starts_with('-') ? findOption(arg) : nullptr;
    if (def == nullptr) {
        // Any argument starting with '?', such as "?x", shows usage; other non-options and unknown
        // "-" words go into argv.
        if (arg.starts_with('?')) {
            printUsage(st);
            st.exit = true;
        } else {
            handOn(arg);
        }
        return i;
    }
    if (!def->takesValue) {
        applyFlag(st, *def);
        return i;
    }
    // An option that needs a value but is last records an error and consumes nothing more; the
    // loop then ends.
    if (i + 1 >= argc || argv[i + 1] == nullptr) {
        st.status = CLPi_error.fail(__LINE__, kClpFail,
                                    "parameter error ('%s'):  2nd parameter required", argv[i]);
        return i;
    }
    // The next argument is taken as the value even when it looks like an option: "-config -diag"
    // sets configFile to "-diag".
    applyValue(def->opt, argv[i + 1]);
    return i + 1;
}

void printDump() {
    CHAR joined[kDumpArgvLen] = {};
    size_t used = 0;
    // snprintf returns the length it wanted to write, so used is clamped to the last byte and the
    // loop stops once the buffer is full.
    for (UINT32 i = 0; i < CLPi_info.argc && used + 1 < sizeof joined; ++i) {
        int n = std::snprintf(joined + used, sizeof joined - used, "%s ",
                              CLPi_info.argv[i] != nullptr ? CLPi_info.argv[i] : "");
        if (n < 0) break;
        used = std::min(used + static_cast<size_t>(n), sizeof joined - 1);
    }
    FILE *f = out();
    std::fprintf(f, "\nCLP Info:\n");
    std::fprintf(f, "  processName:  |%s|\n", CLPi_info.processName);
    std::fprintf(f, "  configFile:   |%s|\n", CLPi_info.configFile);
    std::fprintf(f, "  vwlFile:      |%s|\n", CLPi_info.vwlFile);
    std::fprintf(f, "  log:          |%d|\n", static_cast<int>(CLPi_info.log));
    std::fprintf(f, "  verbose:      |%d|\n", static_cast<int>(CLPi_info.verbose));
    std::fprintf(f, "  console:      |%d|\n", CLPi_info.console);
    std::fprintf(f, "  diag:         |%d|\n", CLPi_info.diag);
    std::fprintf(f, "  argc:         |%d|\n", static_cast<int>(CLPi_info.argc));
    std::fprintf(f, "  argv:         |%s|\n", joined);
    std::fprintf(f, "\n");
}

// The process ends with status 0 even when it ends because of a parameter error.
void endProcess() {
    std::fflush(out());
    if (CLPi_exit != nullptr) {
        CLPi_exit(0);
    } else {
        std::exit(0);
    }
}

}  // namespace

// Does not set CLPi_parsed; clp_info still refuses until clp_parse succeeds.
UINT32 clp_init(void) SYS_NOEXCEPT {
    setDefaults();
    CLPi_stat.init = 1;
    return 0;
}

UINT32 clp_parse(UINT32 argc, CHAR **argv, CLP_USAGE_FUNC_t usageFuncPtr,
                 CLP_INFO_t *clpInfo) SYS_NOEXCEPT {
    setDefaults();
    // Cleared first so a parse that fails leaves clp_info refusing rather than handing out the
    // new, partial record.
    CLPi_parsed = 0;
    const CHAR *arg0 = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : nullptr;
    ParseState st{arg0 != nullptr ? arg0 : "", usageFuncPtr};

    if (arg0 != nullptr) copyText(CLPi_info.processName, processNameOf(arg0));
    CLPi_info.argc = 0;
    handOn(CLPi_info.processName);

    for (UINT32 i = 1; argv != nullptr && i < argc; ++i) {
        // Null entries inside argv are skipped; parseArg's return value lets the loop's ++i step
        // past a consumed option value.
        if (argv[i] != nullptr) i = parseArg(st, argc, argv, i);
    }

    if (st.status == kClpFail) {
        std::fprintf(out(), "%s\n", CLPi_error.text());
        printUsage(st);
        st.exit = true;
    } else {
        CLPi_parsed = 1;
    }
    if (st.dump) printDump();
    // The record is copied out before any exit, so it also reaches the caller after a failed parse
    // or when the exit hook returns.
    if (clpInfo != nullptr) *clpInfo = CLPi_info;
    if (st.exit) endProcess();
    CLPi_error.setCode(st.status);
    return st.status;
}

// Requires a completed clp_parse without kClpFail; clp_init alone is not enough.
UINT32 clp_info(CLP_INFO_t *clpInfo) SYS_NOEXCEPT {
    if (CLPi_parsed != 1)
        return CLPi_error.fail(__LINE__, kClpFail, "'clp_parse' has not executed");
    if (clpInfo != nullptr) *clpInfo = CLPi_info;
    return 0;
}

UINT32 clp_stat(CLP_STAT_t *stat) SYS_NOEXCEPT {
    if (stat != nullptr) *stat = CLPi_stat;
    return 0;
}

UINT32 clp_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    CLPi_error.handOut(lastRetCode, lastErrorStr);
    return 0;
}

void clpi_setOutput(FILE *outStream) {
    CLPi_out = outStream;
}

void clpi_setExit(void (*exitFn)(int status)) {
    CLPi_exit = exitFn;
}

// Leaves the argv buffers, the output stream and the exit hook as they are.
void clpi_resetForTest() {
    CLPi_info = CLP_INFO_t{};
    CLPi_stat.init = 0;
    CLPi_parsed = 0;
    CLPi_error.reset();
}
