// diagctl: the diagnostic client of a station process started with "-diag". It sends commands on
// the process's command conduit "<NAME>DiagCmdIn" and reads the answers on "diagxRspIn", both
// from the configuration database, as the process --process of that database. Variables are
// named as in the program's symbol table (read from the executable the process reports) or
// given as an address.
//
//   diagctl --config station.cfg --target vamtx info
//   diagctl --config station.cfg --target vamtx read vamtdi_count -t u32
//   diagctl --config station.cfg --target vamtx write vamtdi_debug -t u8 1
//   diagctl --json --config station.cfg --target vamtx watch /opt/station/vwl/tx.cfg
//
// Exit status: 0 done, 1 a failure (one line on standard error), 2 usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfg.h"
#include "diag.hpp"
#include "diagctl_elf.h"
#include "diagctl_value.h"
#include "ipc.h"
#include "err.hpp"
#include "stationclient.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Each send waits at most this long for room on the command conduit; the wait for the answer is
// bounded separately by --timeout.
constexpr UINT32 kSendTimeoutMs = 1000;
// The largest answer body accepted: DIAG_DATA_LEN bytes of data plus four more; longer answers are
// cut to this size when received.
constexpr UINT32 kMaxAnswer = 4 + DIAG_DATA_LEN;

const char *kUsageText =
    "usage: diagctl [--json] [--timeout MS] --config FILE [--process NAME] --target PROGRAM\n"
    "               COMMAND ...\n"
    "\n"
    "Commands to the diagnostic thread of the running PROGRAM (started with -diag):\n"
    "  info                            process ID, pointer width, load bias, executable\n"
    "  list                            the executable path the process reports\n"
    "  read VAR [-t TYPE] [-n BYTES] [-o OFFSET] [-p LEVELS]\n"
    "  write VAR VALUE... [-t TYPE] [-o OFFSET] [-p LEVELS]\n"
    "  watch FILE                      hand a new watch-list configuration to the process\n"
    "\n"
    "VAR is a data symbol of the program's executable or an address (0x...). TYPE is hex (the\n"
    "default), text, u8, s8, u16, s16, u32, s32, u64, s64, f32 or f64; a read takes the symbol's\n"
    "size unless -n says otherwise. -p follows that many pointers first, -o adds an offset after\n"
    "them. NAME (default diagctl) is the process this client is in the configuration database,\n"
    "the reader of its conduit diagxRspIn. --timeout (default 5000) bounds each answer's wait.\n"
    "The process serves commands from this machine only, inside its own data only.\n";

// The parsed command line, shared by reference with Client and Session, so it must outlive both;
// main's local does.
struct Options {
    bool json = false;
    long timeoutMs = 5000;
    std::string config, process = "diagctl", target;
    std::vector<std::string> words;  // the command and its operands
    std::string type = "hex";
    // length -1 means -n was not given, so a read takes its size from the symbol or the type.
    long length = -1, offset = 0, pointer = 0;
};

int fail(const std::string &line) { return toolutil::fail("diagctl", line); }

// Numbers on the command line may be given in hex (0x) or octal (0) too.
bool readNumber(const char *text, long max, long &out) {
    // Base 0 lets strtol-style prefixes decide: "0x10" and "16" both give 16, while "010" gives 8;
    // values above max are refused.
    return toolutil::parseLong(text, 0, max, out);
}

// 0 parsed, kUsage on a bad command line, -1 for --help.
int parse(int argc, char **argv, Options &o) {
    // Options and command words may come in any order; every option except --json and --help takes
    // the next argument as its value.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return -1;
        if (a == "--json") {
            o.json = true;
            continue;
        }
        // A dash followed by a digit counts as a word, so negative values such as "-5" reach write
        // as values instead of being refused as unknown options.
        const bool option = a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
        if (!option) {
            o.words.push_back(a);
            continue;
        }
        // An option given as the last argument has no value and makes the whole command line a
        // usage error.
        if (i + 1 >= argc) return kUsage;
        const char *v = argv[++i];
        if (a == "--timeout") {
            if (!readNumber(v, 600000, o.timeoutMs)) return kUsage;
        } else if (a == "--config") {
            o.config = v;
        } else if (a == "--process") {
            o.process = v;
        } else if (a == "--target") {
            o.target = v;
        } else if (a == "-t") {
            if (!valueTypeOf(v)) return kUsage;
            o.type = v;
        } else if (a == "-n") {
            // 0 is refused because a zero-byte read transfers nothing, and -1 is kept as the mark
            // for "not given".
            if (!readNumber(v, DIAG_DATA_LEN, o.length) || o.length == 0) return kUsage;
        } else if (a == "-o") {
            // The offset is later narrowed to the UINT32 byteOffset, hence this upper bound.
            if (!readNumber(v, UINT32_MAX, o.offset)) return kUsage;
        } else if (a == "-p") {
            if (!readNumber(v, kDiagMaxPointerLvl, o.pointer)) return kUsage;
        } else {
            return kUsage;
        }
    }
    // --config, --target and a command are required; the rest have defaults.
    if (o.config.empty() || o.target.empty() || o.words.empty()) return kUsage;
    const std::string &c = o.words[0];
    const size_t n = o.words.size();
    // Operand counts per command: read takes exactly VAR, write takes VAR and at least one value,
    // watch takes exactly the file.
    const bool ok = ((c == "info" || c == "list") && n == 1) || (c == "read" && n == 2) ||
                    (c == "write" && n >= 3) || (c == "watch" && n == 2);
    return ok ? 0 : kUsage;
}

const char *ipcText() {
    return errorTextOf(ipc_error);
}

// The conduits and the exchange of one command and its answer.
class Client {
  public:
    explicit Client(const Options &o) : o_(o) {}

    // Returns an empty string on success, else the reason; cfg_init must come first because
    // ipc_init and ipc_open find the process and conduits in that database.
    std::string open() {
        if (cfg_init(o_.config.c_str()) != CFG_OK)
            return std::string("cfg_init: ") + errorTextOf(cfg_error);
        // A copy, because .data() on a non-const string gives the writable CHAR pointer ipc_init
        // takes.
        std::string process = o_.process;
        if (ipc_init(process.data()) != IPC_OK) return std::string("ipc_init: ") + ipcText();
        // The command conduit is named after the program's file name, cut before its first '.'.
        std::string name = o_.target.substr(o_.target.rfind('/') + 1);
        name = name.substr(0, name.find('.'));
        // For example, --target /opt/station/bin/vamtx.x gives "vamtx" and so the conduit
        // "vamtxDiagCmdIn".
        std::string cmdName = name + "DiagCmdIn";
        std::string rspName = DIAG_RSP_CONDUIT;
        if (ipc_open(cmdName.data(), &cmd_) != IPC_OK)
            return "ipc_open " + cmdName + ": " + ipcText();
        if (ipc_open(rspName.data(), &rsp_) != IPC_OK)
            return "ipc_open " + rspName + ": " + ipcText();
        ipc_ctrl(&rsp_, IPC_CONTROL_FLUSH);  // answers a client before us did not wait for
        return "";
    }

    // Sends the command and waits for its answer (the same id and this command's desc); the
    // answer's body, or nothing with the reason in `why`.
    std::optional<std::vector<UINT8>> exchange(UINT32 id, const std::vector<UINT8> &body,
                                               std::string &why) {
        // Zeroed so that copying all IPC_DESC_LEN bytes into the header sends no stray bytes after
        // the text; seq_ makes each command's desc distinct, e.g. "diagctl 4242.1" then "diagctl
        // 4242.2".
        CHAR desc[IPC_DESC_LEN] = {};
        std::snprintf(desc, sizeof desc, "diagctl %d.%u", static_cast<int>(getpid()), ++seq_);
        IPC_MSG_t msg;
        std::memset(static_cast<void *>(&msg), 0, sizeof msg);
        msg.head.id = id;
        std::memcpy(msg.head.desc, desc, sizeof desc);
        msg.head.rsp = 1;
        msg.head.len = static_cast<UINT32>(body.size());
        msg.body = const_cast<UINT8 *>(body.data());
        if (ipc_send(&cmd_, &msg, kSendTimeoutMs) != IPC_OK)
            return why = std::string("ipc_send: ") + ipcText(), std::nullopt;
        CHAR wanted[IPC_DESC_LEN];
        // wanted is the desc a matching answer must carry, derived from ours, so answers to other
        // clients or earlier commands can be told apart.
        diagi_answerDesc(desc, wanted);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(o_.timeoutMs);
        std::vector<UINT8> answer(kMaxAnswer);
        for (;;) {
            // The remaining time is recomputed every round, so skipped messages never stretch the
            // total wait past timeoutMs.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            IPC_MSG_t in;
            std::memset(static_cast<void *>(&in), 0, sizeof in);
            in.body = answer.data();
            in.head.len = kMaxAnswer;
            const UINT32 rc = ipc_recv(&rsp_, &in, static_cast<UINT32>(left));
            if (rc == IPC_TIMEOUT) break;
            if (rc != IPC_OK) return why = std::string("ipc_recv: ") + ipcText(), std::nullopt;
            // Bounded by IPC_DESC_LEN since a desc that fills the buffer need not end in a NUL.
            if (in.head.id != id || std::strncmp(in.head.desc, wanted, IPC_DESC_LEN) != 0)
                continue;  // another client's answer, or one of an earlier command
            // The answer shrinks to the length the sender reported, capped at the buffer size.
            answer.resize(std::min(in.head.len, kMaxAnswer));
            return answer;
        }
        why = "no answer within " + std::to_string(o_.timeoutMs) +
              " ms (is the program running with -diag?)";
        return std::nullopt;
    }

  private:
    const Options &o_;
    // -1 until open() fills them; exchange() must only be called after open() succeeded.
    IPC_CONDUIT_t cmd_ = -1, rsp_ = -1;
    unsigned seq_ = 0;
};

// Lower-case hex with a 0x prefix and no padding, e.g. 4096 gives "0x1000"; used in both the text
// and the JSON output.
std::string hex(UINT64 v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Each value is quoted through jsonString and joined by bare commas, e.g. {"1","2"} gives
// ["1","2"].
std::string jsonList(const std::vector<std::string> &values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i)
        s += (i > 0 ? "," : "") + toolutil::jsonString(values[i]);
    return s + "]";
}

void printLine(const std::string &s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

class Session {
  public:
    explicit Session(const Options &o) : o_(o), client_(o) {}

    int run() {
        if (std::string why = client_.open(); !why.empty()) return fail(why);
        const std::string &c = o_.words[0];
        if (c == "list") return list();
        if (c == "watch") return watch();
        // list and watch need nothing from the process beforehand, but info, read and write do:
        // the pid, load bias and pointer width from the info answer are used by locate and access.
        if (!info()) return kFailed;
        if (c == "info") return showInfo();
        return access(c == "write");
    }

  private:
    // The answer text is the executable path; JSON output carries it raw through jsonString, text
    // output escapes it.
    int list() {
        std::string why;
        const auto body = client_.exchange(DIAG_VAR_LIST_CMD_ID, {}, why);
        if (!body) return fail("list: " + why);
        const auto a = diagi_decodeAnswer(*body);
        if (!a || a->retCode != DIAG_OK)
            return fail("list: " + (a ? toolutil::escape(a->text()) : "malformed answer"));
        const std::string name = toolutil::escape(a->text());
        printLine(o_.json ? "{\"executable\":" + toolutil::jsonString(a->text()) + "}" : name);
        return 0;
    }

    int watch() {
        std::vector<UINT8> body(o_.words[1].begin(), o_.words[1].end());
        // Checked before the NUL is appended, so the name plus its terminator fits in
        // DIAG_VWL_FILE_LEN bytes.
        if (body.size() >= DIAG_VWL_FILE_LEN) return fail("watch: file name longer than 149");
        body.push_back(0);
        std::string why;
        const auto answer = client_.exchange(DIAG_VAR_VWL_CMD_ID, body, why);
        if (!answer) return fail("watch: " + why);
        const auto a = diagi_decodeAnswer(*answer);
        if (!a) return fail("watch: malformed answer");
        if (a->retCode != DIAG_OK) return fail("watch: " + toolutil::escape(a->text()));
        printLine(o_.json ? "{\"watch\":" + toolutil::jsonString(o_.words[1]) +
                                ",\"answer\":" + toolutil::jsonString(a->text()) + "}"
                          : toolutil::escape(a->text()));
        return 0;
    }

    // On failure the process answers with a plain answer instead of an info block, so decoding
    // falls back to that to report its text; on success info_ is kept for later steps.
    bool info() {
        std::string why;
        const auto body = client_.exchange(DIAG_VAR_INFO_CMD_ID, {}, why);
        if (!body) return fail("info: " + why), false;
        const auto i = diagi_decodeInfo(*body);
        if (!i) {
            const auto a = diagi_decodeAnswer(*body);
            return fail("info: " + (a ? toolutil::escape(a->text()) : "malformed answer")), false;
        }
        info_ = *i;
        return true;
    }

    int showInfo() {
        if (o_.json)
            printLine("{\"pid\":" + std::to_string(info_.pid) + ",\"pointerWidth\":" +
                      std::to_string(info_.pointerWidth) + ",\"loadBias\":\"" +
                      hex(info_.loadBias) + "\",\"maxData\":" + std::to_string(info_.maxData) +
                      ",\"executable\":" + toolutil::jsonString(info_.exeName) + "}");
        else
            printLine("pid " + std::to_string(info_.pid) + "\npointer width " +
                      std::to_string(info_.pointerWidth) + "\nload bias " + hex(info_.loadBias) +
                      "\nlargest transfer " + std::to_string(info_.maxData) + "\nexecutable " +
                      toolutil::escape(info_.exeName));
        return 0;
    }

    // The variable's address and the bytes it has (0 when the symbol table does not say).
    bool locate(const std::string &var, UINT64 &addr, UINT64 &size) {
        // A leading digit marks an address; base 0 takes 0x as hex, a leading 0 as octal, else
        // decimal, and size 0 tells access the size is unknown.
        if (!var.empty() && var[0] >= '0' && var[0] <= '9') {
            char *end = nullptr;
            errno = 0;
            addr = std::strtoull(var.c_str(), &end, 0);
            size = 0;
            if (errno != 0 || *end != '\0')
                return fail("not an address: " + toolutil::escape(var)), false;
            return true;
        }
        // The executable the process runs: through /proc when this user may look, else the
        // path it was started with.
        std::string why;
        auto sym = elfFindSymbol("/proc/" + std::to_string(info_.pid) + "/exe", var, why);
        if (!sym) sym = elfFindSymbol(info_.exeName, var, why);
        // When both lookups fail, why holds the reason from the second one.
        if (!sym) return fail(toolutil::escape(why)), false;
        // The symbol's value is relative to the executable's load address, so the process's load
        // bias is added, e.g. value 0x4010 and bias 0x555500000000 give 0x555500004010.
        addr = sym->value + info_.loadBias;
        size = sym->size;
        return true;
    }

    int access(bool write) {
        const std::string &var = o_.words[1];
        const ValueType type = *valueTypeOf(o_.type);
        UINT64 addr = 0, size = 0;
        if (!locate(var, addr, size)) return kFailed;
        DiagAccess a;
        a.write = write;
        a.varAddress = addr;
        a.byteOffset = static_cast<UINT32>(o_.offset);
        a.pointerLvl = static_cast<UINT32>(o_.pointer);
        if (write) {
            std::string why;
            const auto bytes = valueBytes(
                type, std::vector<std::string>(o_.words.begin() + 2, o_.words.end()), why);
            if (!bytes) return fail("write " + var + ": " + why);
            // Refused here rather than by the process, since a body longer than DIAG_DATA_LEN does
            // not fit one transfer.
            if (bytes->size() > DIAG_DATA_LEN) return fail("write " + var + ": value too long");
            a.data = *bytes;
            a.count = static_cast<UINT32>(bytes->size());
        } else if (o_.length > 0) {
            a.count = static_cast<UINT32>(o_.length);
        } else if (o_.pointer == 0 && o_.offset == 0 && size > 0) {
            a.count = static_cast<UINT32>(std::min<UINT64>(size, DIAG_DATA_LEN));
        } else if (type != ValueType::Hex && type != ValueType::Text) {
            a.count = static_cast<UINT32>(valueSize(type));
        } else {
            return fail("read " + var + ": give the bytes to read with -n");
        }
        // The 32-bit form reaches addresses below 4 GiB; the wide one the rest, where the
        // process's pointers are wider.
        if (addr > UINT32_MAX) {
            if (info_.pointerWidth <= 4)
                return fail("address " + hex(addr) + " beyond the process's pointers");
            a.wide = true;
        }
        std::string why;
        const auto body = client_.exchange(diagi_accessId(a), diagi_encodeAccess(a), why);
        const std::string what = (write ? "write " : "read ") + var;
        if (!body) return fail(what + ": " + why);
        const auto answer = diagi_decodeAnswer(*body);
        if (!answer) return fail(what + ": malformed answer");
        if (answer->retCode != DIAG_OK) return fail(what + ": " + toolutil::escape(answer->text()));
        if (write) {
            printLine(o_.json ? "{\"name\":" + toolutil::jsonString(var) + ",\"address\":\"" +
                                    hex(addr) + "\",\"written\":" + std::to_string(a.count) + "}"
                              : var + ": " + toolutil::escape(answer->text()));
            return 0;
        }
        // The data is converted only when exactly the requested number of bytes came back, so
        // valueTexts never sees a short or padded value.
        if (answer->rest.size() != a.count) return fail(what + ": answer of the wrong length");
        const auto values = valueTexts(type, answer->rest);
        if (o_.json) {
            printLine("{\"name\":" + toolutil::jsonString(var) + ",\"address\":\"" + hex(addr) +
                      "\",\"length\":" + std::to_string(a.count) + ",\"type\":\"" + o_.type +
                      "\",\"values\":" + jsonList(values) + "}");
        } else {
            std::string line = toolutil::escape(var) + " =";
            for (const std::string &v : values) line += " " + v;
            printLine(line);
        }
        return 0;
    }

    const Options &o_;
    Client client_;
    DiagInfo info_;
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const int parsed = parse(argc, argv, o);
    // parse returns -1 for --help, which prints the full text to standard output and succeeds,
    // unlike a bad command line.
    if (parsed == -1) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (parsed != 0) {
        std::fputs("diagctl: bad command line (diagctl --help shows the usage)\n", stderr);
        return kUsage;
    }
    // The Session and its Client hold references to o, which lives until run returns.
    return Session(o).run();
}
