// psdtool: a PSD source and inspector built on the public PSD message library. It builds, sends,
// saves, loads, shows and receives PSD messages.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kuro_rtp.h"
#include "kuro_vam.h"
#include "psdtool_fields.h"

namespace {

using psdtool::Fields;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Where the tool writes what it produces: a message's bytes, the fields, JSON, help.
FILE *toolOut = stdout;

// The library's lower layers print their notes and refusals (a CRC mismatch, a PSD header
// extension) on standard output with printf. What the tool writes there is read by other
// programs, so the tool keeps standard output for itself and lets those texts go to standard
// error. Without a spare descriptor everything stays on standard output.
void separateLibraryOutput() {
    const int own = dup(STDOUT_FILENO);
    if (own < 0) return;
    FILE *out = fdopen(own, "w");
    if (out == nullptr) {
        close(own);
        return;
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return;
    }
    // Unbuffered, as standard error is: a note appears before the error line that follows it.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    toolOut = out;
}

const char *const kToolHelp =
    "usage: psdtool COMMAND [options]\n"
    "\n"
    "A PSD source and inspector on the PSD message library.\n"
    "\n"
    "commands:\n"
    "  build [fields] [--content-id N] [--seq N] [-o FILE]\n"
    "                      write one transport message (one datagram's bytes)\n"
    "  send [fields] [--host H] [--port P]\n"
    "                      build and send one message (default 127.0.0.1:11000)\n"
    "  save FILE [fields]  write a PSD file (the bare ID3 tag)\n"
    "  load FILE [--json]  read a PSD file and print its fields\n"
    "  show [FILE] [--json]\n"
    "                      take apart a transport message from FILE or standard input\n"
    "  recv [--port P] [--count N] [--json]\n"
    "                      receive messages and show them as they arrive\n"
    "\n"
    "`psdtool COMMAND --help` describes each command and the field options.\n";

std::string fieldHelp() {
    std::string out =
        "field options (texts are UTF-8; a group goes into the tag when one of its options is "
        "given):\n";
    for (const psdtool::FieldOption &o : psdtool::fieldOptions()) {
        char line[128];
        std::snprintf(
            line, sizeof line, "  --%-14s %s\n",
            (std::string(o.name) + (o.kind == psdtool::Kind::kHex ? " HEX" : " T")).c_str(),
            o.help);
        out += line;
    }
    out +=
        "  --encoding E     text encoding of the frames: latin1 (default), utf16, utf16be, utf8;\n"
        "                   a text that E (or ISO-8859-1, for price, valid-until, contact-url\n"
        "                   and ufid-owner) cannot hold is an error\n";
    return out;
}

const std::map<std::string, std::string> &commandHelp() {
    static const std::map<std::string, std::string> help = {
        {"build",
         "usage: psdtool build [fields] [--content-id N] [--seq N] [-o FILE]\n"
         "Writes one complete transport message (transport header, PSD header, ID3 tag) to FILE\n"
         "or standard output. --content-id (0..65535, default 0) goes into the PSD header,\n"
         "--seq (default 0) into the transport header.\n"},
        {"send",
         "usage: psdtool send [fields] [--host H] [--port P]\n"
         "Builds one message and sends it as one UDP datagram to H:P (default 127.0.0.1:11000).\n"},
        {"save",
         "usage: psdtool save FILE [fields]\n"
         "Writes a PSD file: the bare ID3 tag, without PSD or transport header.\n"},
        {"load",
         "usage: psdtool load FILE [--json]\n"
         "Reads a PSD file, validates its tag and prints its fields.\n"},
        {"show",
         "usage: psdtool show [FILE] [--json]\n"
         "Takes a transport message from FILE (or standard input) through the library's receive\n"
         "and parse, and prints every field. --json prints one JSON object: content-id and the\n"
         "field options' names as keys, texts in UTF-8, ufid-id in lower-case hex; absent fields\n"
         "are left out. A message that fails prints \"error N: <report>\" on standard error and\n"
         "exits with 1.\n"},
        {"recv",
         "usage: psdtool recv [--port P] [--count N] [--json]\n"
         "Receives PSD messages on UDP port P (default 11000) and shows each as it arrives, as\n"
         "show does; stops after N messages (default: never). A message that fails is reported\n"
         "on standard error and receiving goes on.\n"},
    };
    return help;
}

bool takesFields(const std::string &command) {
    return command == "build" || command == "send" || command == "save";
}

// Options of a command: fields (for those that take them) and the command's own.
struct Options {
    Fields fields;
    std::map<std::string, std::string> values;  // own options with a value
    std::set<std::string> flags;                // own options without a value
    std::vector<std::string> positional;
};

const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> &ownOptions() {
    // command -> (options with a value, flags)
    static const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>>
        own = {
            {"build", {{"content-id", "seq", "o"}, {}}},
            {"send", {{"host", "port"}, {}}},
            {"save", {{}, {}}},
            {"load", {{}, {"json"}}},
            {"show", {{}, {"json"}}},
            {"recv", {{"port", "count"}, {"json"}}},
        };
    return own;
}

// Parses the command's arguments; an error text for the user on failure.
std::optional<std::string> parseOptions(const std::string &command, int argc, char **argv,
                                        Options *out) {
    const auto &[withValue, flags] = ownOptions().at(command);
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            out->positional.push_back(arg);
            continue;
        }
        std::string name = arg[1] == '-' ? arg.substr(2) : arg.substr(1);
        std::optional<std::string> value;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const bool isField = takesFields(command) &&
                             (psdtool::findFieldOption(name) != nullptr || name == "encoding");
        if (flags.count(name) != 0) {
            if (value) return "--" + name + " takes no value";
            out->flags.insert(name);
            continue;
        }
        if (!isField && withValue.count(name) == 0) return "unknown option " + arg;
        if (!value) {
            if (i + 1 >= argc) return arg + " needs a value";
            value = argv[++i];
        }
        if (name == "encoding") {
            if (!out->fields.setEncoding(*value)) {
                return "--encoding: '" + *value + "' is not latin1, utf16, utf16be or utf8";
            }
        } else if (isField) {
            out->fields.take(name, *value);
        } else {
            out->values[name] = *value;
        }
    }
    return std::nullopt;
}

template <typename T>
std::optional<T> number(const std::string &text, T low, T high) {
    T value{};
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
    return value;
}

int usageError(const std::string &message) {
    std::cerr << "psdtool: " << message << "\n(psdtool --help for usage)\n";
    return kExitUsage;
}

// "error N: <report>" of the handle's last error, and the failure exit status.
int libraryError(KURO_VAM_HANDLE_t handle) {
    std::fflush(stdout);  // the lower layers' notes come before the error line
    const KURO_CHAR *report = kuro_vam_getPsdErrorStr(handle);
    std::cerr << "error " << kuro_vam_getErrorNum(handle) << ": " << (report ? report : "") << "\n";
    return kExitFailed;
}

class Handle {
  public:
    Handle() {
        if (kuro_vam_allocPsdMsg(&h_) != 1) h_ = 0;
    }
    ~Handle() {
        if (h_ != 0) kuro_vam_deletePsdMsg(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator KURO_VAM_HANDLE_t() const { return h_; }

  private:
    KURO_VAM_HANDLE_t h_ = 0;
};

// A receiving handle takes every group of what arrives.
void enableAll(KURO_VAM_HANDLE_t h) {
    kuro_vam_enablePsdCore(h, 1);
    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_enablePsdCommercial(h, 1);
    kuro_vam_enablePsdUfid(h, 1);
}

void printContent(KURO_VAM_HANDLE_t h, std::optional<KURO_UINT16> contentId, bool json) {
    if (json) {
        std::fprintf(toolOut, "%s\n", psdtool::contentJson(h, contentId).c_str());
    } else {
        KURO_CHAR *text = kuro_vam_sprintPsdMsg(h, 0);
        std::fputs(text != nullptr ? text : "", toolOut);
        std::free(text);
    }
    std::fflush(toolOut);
}

// Fills a handle from the field options; an error names the option.
bool fill(KURO_VAM_HANDLE_t h, const Options &options) {
    if (const auto error = psdtool::applyFields(h, options.fields)) {
        std::cerr << "psdtool: " << *error << "\n";
        return false;
    }
    return true;
}

bool writeAll(FILE *fp, const std::vector<KURO_UINT8> &bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size() && std::fflush(fp) == 0;
}

std::optional<std::vector<KURO_UINT8>> readAll(FILE *fp) {
    std::vector<KURO_UINT8> bytes;
    KURO_UINT8 buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    if (std::ferror(fp)) return std::nullopt;
    return bytes;
}

// ---- commands ----

int build(const Options &options) {
    const auto contentId = number<KURO_UINT16>(
        options.values.count("content-id") ? options.values.at("content-id") : "0", 0, 0xFFFF);
    if (!contentId) return usageError("--content-id: a number from 0 to 65535");
    const auto seq = number<KURO_UINT32>(
        options.values.count("seq") ? options.values.at("seq") : "0", 0, 0xFFFFFFFF);
    if (!seq) return usageError("--seq: a number from 0 to 4294967295");
    Handle h;
    if (!fill(h, options)) return kExitFailed;
    if (kuro_vam_createPsdMsg(h, *contentId) != 1) return libraryError(h);
    KURO_UINT8 *message = nullptr;
    KURO_UINT32 length = 0;
    if (kuro_vam_sendPsdMsgToBuffer(h, &message, &length) != 1) return libraryError(h);
    std::vector<KURO_UINT8> bytes(message, message + length);
    kuro_rtp_freeMsg(message);

    if (*seq != 0) {
        // The handle numbers its messages from 0; another sequence number means wrapping the
        // same PSD message again.
        KURO_UINT8 *body = nullptr;
        KURO_UINT32 ext = 0, crcInd = 0, tbd = 0, bodySize = 0, oldSeq = 0, crc = 0;
        KURO_RTP_MSGID_ID_t msgId{};
        KURO_UINT32 hdrSize = 0, sequence = *seq;
        if (kuro_rtp_parseMsgLen(bytes.data(), length, &body, &ext, &crcInd, &tbd, &msgId,
                                 &bodySize, &oldSeq, &crc, nullptr) != 1 ||
            kuro_rtp_createMsg(&message, body, 0, crcInd, tbd, msgId, &hdrSize, &bodySize,
                               &sequence, nullptr) != 1) {
            std::cerr << "psdtool: the transport header could not be rebuilt\n";
            return kExitFailed;
        }
        bytes.assign(message, message + bodySize);
        kuro_rtp_freeMsg(message);
    }

    const auto out = options.values.find("o");
    if (out == options.values.end() || out->second == "-") {
        return writeAll(toolOut, bytes) ? kExitOk : kExitFailed;
    }
    FILE *fp = std::fopen(out->second.c_str(), "wb");
    if (fp == nullptr) {
        std::cerr << "psdtool: cannot write '" << out->second << "': " << std::strerror(errno)
                  << "\n";
        return kExitFailed;
    }
    const bool ok = writeAll(fp, bytes);
    if (std::fclose(fp) != 0 || !ok) {
        std::cerr << "psdtool: cannot write '" << out->second << "'\n";
        return kExitFailed;
    }
    return kExitOk;
}

bool resolvable(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found != nullptr) freeaddrinfo(found);
    return ok;
}

int send(const Options &options) {
    const std::string host = options.values.count("host") ? options.values.at("host") : "127.0.0.1";
    const auto port = number<KURO_SINT32>(
        options.values.count("port") ? options.values.at("port") : "11000", 1, 65535);
    if (!port) return usageError("--port: a number from 1 to 65535");
    // The library sends without telling whether the datagram went out; a host that does not
    // resolve is caught here.
    if (!resolvable(host)) {
        std::cerr << "psdtool: cannot resolve host '" << host << "'\n";
        return kExitFailed;
    }
    Handle h;
    if (!fill(h, options)) return kExitFailed;
    if (kuro_vam_createPsdMsg(h, 0) != 1) return libraryError(h);
    if (kuro_vam_sendPsdMsg(h, reinterpret_cast<const KURO_SINT8 *>(host.c_str()), *port) != 1) {
        return libraryError(h);
    }
    return kExitOk;
}

int save(const Options &options) {
    if (options.positional.size() != 1) return usageError("save takes one FILE");
    Handle h;
    if (!fill(h, options)) return kExitFailed;
    const std::string &file = options.positional[0];
    if (kuro_vam_saveId3PsdFile(h, reinterpret_cast<const KURO_SINT8 *>(file.c_str())) != 1) {
        return libraryError(h);
    }
    return kExitOk;
}

int load(const Options &options) {
    if (options.positional.size() != 1) return usageError("load takes one FILE");
    Handle h;
    enableAll(h);
    const std::string &file = options.positional[0];
    if (kuro_vam_loadId3PsdFile(h, reinterpret_cast<const KURO_SINT8 *>(file.c_str())) != 1) {
        return libraryError(h);
    }
    printContent(h, std::nullopt, options.flags.count("json") != 0);
    return kExitOk;
}

int show(const Options &options) {
    if (options.positional.size() > 1) return usageError("show takes at most one FILE");
    std::optional<std::vector<KURO_UINT8>> bytes;
    if (options.positional.empty() || options.positional[0] == "-") {
        bytes = readAll(stdin);
    } else {
        FILE *fp = std::fopen(options.positional[0].c_str(), "rb");
        if (fp == nullptr) {
            std::cerr << "psdtool: cannot read '" << options.positional[0]
                      << "': " << std::strerror(errno) << "\n";
            return kExitFailed;
        }
        bytes = readAll(fp);
        std::fclose(fp);
    }
    if (!bytes) {
        std::cerr << "psdtool: reading the message failed\n";
        return kExitFailed;
    }
    Handle h;
    enableAll(h);
    KURO_UINT16 contentId = 0;
    if (kuro_vam_recvPsdMsgFromBuffer(h, bytes->data(), static_cast<KURO_UINT32>(bytes->size())) !=
            1 ||
        kuro_vam_parsePsdMsg(h, &contentId) != 1) {
        return libraryError(h);
    }
    printContent(h, contentId, options.flags.count("json") != 0);
    return kExitOk;
}

int recv(const Options &options) {
    const auto port = number<KURO_SINT32>(
        options.values.count("port") ? options.values.at("port") : "11000", 1, 65535);
    if (!port) return usageError("--port: a number from 1 to 65535");
    const auto count = number<unsigned long>(
        options.values.count("count") ? options.values.at("count") : "0", 0, ~0UL);
    if (!count) return usageError("--count: a number, 0 for no limit");
    const bool json = options.flags.count("json") != 0;
    Handle h;
    enableAll(h);
    for (unsigned long received = 0; *count == 0 || received < *count; ++received) {
        if (kuro_vam_recvPsdMsg(h, *port) != 1) {
            libraryError(h);
            // The endpoint itself failing will not mend by trying again.
            if (kuro_vam_getErrorNum(h) == KURO_VAM_PSD_XFER_RX_ERROR) return kExitFailed;
            continue;
        }
        KURO_UINT16 contentId = 0;
        if (kuro_vam_parsePsdMsg(h, &contentId) != 1) {
            libraryError(h);
            continue;
        }
        printContent(h, contentId, json);
        if (!json) std::fputs("\n", toolOut);
        std::fflush(toolOut);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    separateLibraryOutput();
    if (argc < 2) {
        std::fputs(kToolHelp, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kToolHelp, toolOut);
        return kExitOk;
    }
    if (ownOptions().count(command) == 0) return usageError("unknown command '" + command + "'");
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::string help = commandHelp().at(command);
            if (takesFields(command)) help += "\n" + fieldHelp();
            std::fputs(help.c_str(), toolOut);
            return kExitOk;
        }
    }
    Options options;
    if (const auto error = parseOptions(command, argc - 2, argv + 2, &options)) {
        return usageError(*error);
    }
    if (command == "build") return build(options);
    if (command == "send") return send(options);
    if (command == "save") return save(options);
    if (command == "load") return load(options);
    if (command == "show") return show(options);
    return recv(options);
}
