// psdtool: a PSD source and inspector built on the public PSD message library. It builds, sends,
// saves, loads, shows and receives PSD messages.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "stationclient.h"

namespace {

using psdtool::Fields;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Where the tool writes what it produces: a message's bytes, the fields, JSON, help.
FILE *toolOut = stdout;

// The library's lower layers print their notes and refusals (a CRC mismatch, a PSD header
// extension) on standard output with printf. What the tool writes there is read by other
// programs, so the tool keeps standard output for itself and collects those texts in a
// temporary file; they join the error line of the failure they explain, or become notes on
// standard error. Without a temporary file they go to standard error as they come.
int notesFd = -1;

void captureLibraryOutput() {
    const int own = dup(STDOUT_FILENO);
    if (own < 0) return;
    FILE *out = fdopen(own, "w");
    if (out == nullptr) {
        close(own);
        return;
    }
    FILE *notes = std::tmpfile();
    const int target = notes != nullptr ? fileno(notes) : STDERR_FILENO;
    if (dup2(target, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return;
    }
    // Unbuffered: every note is in the file once the library call returns.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    toolOut = out;
    if (notes != nullptr) notesFd = STDOUT_FILENO;
}

// What the library printed since the last call, one trimmed line each, made safe for a terminal
// (it may quote what arrived from the network). At most 4 KiB of it.
std::vector<std::string> takeLibraryNotes() {
    std::vector<std::string> notes;
    if (notesFd < 0) return notes;
    char buf[4096];
    const ssize_t n = pread(notesFd, buf, sizeof buf, 0);
    if (ftruncate(notesFd, 0) != 0 || lseek(notesFd, 0, SEEK_SET) != 0) notesFd = -1;
    std::string line;
    for (ssize_t i = 0; i <= n; ++i) {
        if (i < n && buf[i] != '\n') {
            line.push_back(buf[i]);
            continue;
        }
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos) {
            line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
            notes.push_back(toolutil::escape(line));
        }
        line.clear();
    }
    return notes;
}

// Notes of a call that succeeded: on standard error, one line each.
void printLibraryNotes() {
    for (const std::string &note : takeLibraryNotes())
        std::cerr << "psdtool: note: " << note << "\n";
}

const char *const kToolHelp =
    "usage: psdtool COMMAND [options]\n"
    "\n"
    "A PSD source and inspector on the PSD message library.\n"
    "\n"
    "commands:\n"
    "  build [fields] [--content-id N] [--seq N] [-o FILE]\n"
    "                      write one transport message (one datagram's bytes)\n"
    "  send [fields] [--host H] [--port P] [--pcap FILE]\n"
    "                      build and send one message (default 127.0.0.1:11000)\n"
    "  save FILE [fields]  write a PSD file (the bare ID3 tag)\n"
    "  load FILE [--json]  read a PSD file and print its fields\n"
    "  show [FILE] [--json]\n"
    "                      take apart a transport message from FILE or standard input\n"
    "  recv [--port P] [--count N] [--json]\n"
    "                      receive messages and show them as they arrive\n"
    "\n"
    "`psdtool COMMAND --help` describes each command and the field options.\n"
    "\n"
    "Exit status: 0 on success, 1 when the command fails, 2 on a usage error; every error is one\n"
    "line on standard error.\n";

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
        "                   and ufid-owner) cannot hold is an error. With utf16, utf16be or utf8\n"
        "                   a text beyond ISO-8859-1 gets a warning: receivers take texts in\n"
        "                   ISO-8859-1 and show each such character as \xC2\xB7\n"
        "A unique file id needs both --ufid-owner and --ufid-id, at most 117 bytes together\n"
        "(the identifier at most 64). The whole tag holds at most 1024 bytes; a text that makes\n"
        "it longer is named.\n";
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
         "usage: psdtool send [fields] [--host H] [--port P] [--pcap FILE]\n"
         "Builds one message and sends it as one UDP datagram to H:P (default 127.0.0.1:11000).\n"
         "--pcap also writes the datagram, with the addresses it went between, to FILE as a pcap\n"
         "capture (raw IPv4) that Wireshark or tshark reads with the psdlink dissector.\n"},
        {"save",
         "usage: psdtool save FILE [fields]\n"
         "Writes a PSD file: the bare ID3 tag, without PSD or transport header.\n"},
        {"load",
         "usage: psdtool load FILE [--json]\n"
         "Reads a PSD file, validates its tag and prints its fields as show does.\n"},
        {"show",
         "usage: psdtool show [FILE] [--json]\n"
         "Takes a transport message from FILE (or standard input) through the library's receive\n"
         "and parse, and prints every field, one \"name: value\" line each: content-id and the\n"
         "field options' names, texts in UTF-8 with control characters shown as \\xNN (\\n, \\t,\n"
         "\\\\), ufid-id in lower-case hex; absent fields are left out. --json prints the same as\n"
         "one JSON object. Input larger than a datagram (65507 bytes) is refused; for a PSD file\n"
         "(a bare ID3 tag) use load. A message that fails prints \"error N: <report>\" on\n"
         "standard error and exits with 1.\n"},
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
            {"send", {{"host", "port", "pcap"}, {}}},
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
        if (!isField && withValue.count(name) == 0) {
            return "unknown option " + toolutil::escape(arg);
        }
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
    if (!toolutil::parseNumber(std::string_view(text), low, high, value)) return std::nullopt;
    return value;
}

int usageError(const std::string &message) {
    return toolutil::usageError("psdtool", message);
}

int failure(const std::string &message) {
    return toolutil::fail("psdtool", message);
}

// "error N: <report> (<the lower layers' notes>)": the handle's last error on one line, and the
// failure exit status. The report may quote received texts, so it is escaped too.
int libraryError(KURO_VAM_HANDLE_t handle) {
    const KURO_CHAR *report = kuro_vam_getPsdErrorStr(handle);
    std::string text = toolutil::escape(report != nullptr ? report : "");
    text.erase(text.find_last_not_of(' ') + 1);
    std::string notes;
    for (const std::string &note : takeLibraryNotes()) notes += (notes.empty() ? "" : "; ") + note;
    if (!notes.empty()) text += " (" + notes + ")";
    std::cerr << "error " << kuro_vam_getErrorNum(handle) << ": " << text << "\n";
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
        std::fputs(psdtool::contentText(h, contentId).c_str(), toolOut);
    }
    std::fflush(toolOut);
}

// Fills a handle from the field options and checks that it makes a tag that can go out: the
// exit status of the failure, or nothing. Each error names the option at fault; a text that the
// receiving side will not see whole is named in a warning.
std::optional<int> fill(KURO_VAM_HANDLE_t h, const Options &options, const std::string &command) {
    if (options.fields.given.empty()) {
        return usageError(command + ": nothing to send: give at least one field, such as --title");
    }
    if (const auto error = psdtool::applyFields(h, options.fields)) return failure(*error);
    for (const std::string &warning : psdtool::foldWarnings(options.fields)) {
        std::cerr << "psdtool: warning: " << warning << "\n";
    }
    // Validation renders the tag; one that comes out longer than a PSD message may carry is
    // reported as "too long", and the tool names the text that weighs most.
    int length = 0;
    if (kuro_vam_validatePsdMsg(h) != 1 || kuro_vam_getPsdMsgLength(h, &length) != 1) {
        const auto [option, size] = psdtool::largestText(options.fields);
        const KURO_CHAR *report = kuro_vam_getPsdErrorStr(h);
        if (kuro_vam_getErrorNum(h) != KURO_VAM_PSD_FORMAT_ERROR || option == nullptr ||
            report == nullptr || std::strstr(report, "too long") == nullptr) {
            return libraryError(h);
        }
        takeLibraryNotes();
        return failure(std::string("--") + option->name + ": too long: the tag would exceed " +
                       std::to_string(psdtool::kMaxTagBytes) +
                       " bytes, the most a PSD message carries, and this text alone takes " +
                       std::to_string(size));
    }
    if (length == 0) return failure(command + ": nothing to send: the tag would be empty");
    return std::nullopt;
}

bool writeAll(FILE *fp, const std::vector<KURO_UINT8> &bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size() && std::fflush(fp) == 0;
}

// The largest UDP payload over IPv4: no PSD message is larger.
constexpr size_t kMaxDatagram = 65507;

// At most kMaxDatagram + 1 bytes, so that a larger input is seen without reading all of it.
std::optional<std::vector<KURO_UINT8>> readMessage(FILE *fp) {
    std::vector<KURO_UINT8> bytes(kMaxDatagram + 1);
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), fp);
    if (std::ferror(fp)) return std::nullopt;
    bytes.resize(n);
    return bytes;
}

// The start of an ID3v2 tag: "ID3", a major version 2 to 4, a revision byte.
bool startsWithId3Tag(const std::vector<KURO_UINT8> &bytes) {
    return bytes.size() >= 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3' &&
           bytes[3] >= 2 && bytes[3] <= 4 && bytes[4] != 0xFF;
}

// Commands that take no FILE refuse stray words, which would otherwise be ignored.
std::optional<int> refuseExtra(const std::string &command, const Options &options, size_t allowed) {
    if (options.positional.size() <= allowed) return std::nullopt;
    return usageError(command + ": unexpected argument '" +
                      toolutil::escape(options.positional[allowed]) + "'");
}

// ---- commands ----

int build(const Options &options) {
    if (const auto refused = refuseExtra("build", options, 0)) return *refused;
    const auto contentId = number<KURO_UINT16>(
        options.values.count("content-id") ? options.values.at("content-id") : "0", 0, 0xFFFF);
    if (!contentId) return usageError("--content-id: a number from 0 to 65535");
    const auto seq = number<KURO_UINT32>(
        options.values.count("seq") ? options.values.at("seq") : "0", 0, 0xFFFFFFFF);
    if (!seq) return usageError("--seq: a number from 0 to 4294967295");
    Handle h;
    if (const auto failed = fill(h, options, "build")) return *failed;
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
            takeLibraryNotes();
            return failure("the transport header could not be rebuilt");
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
        return failure("cannot write '" + toolutil::escape(out->second) +
                       "': " + std::strerror(errno));
    }
    const bool ok = writeAll(fp, bytes);
    if (std::fclose(fp) != 0 || !ok) {
        return failure("cannot write '" + toolutil::escape(out->second) + "'");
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

// Sends the message the way the library would (one datagram of the transport message) from a
// socket of the tool's own, so that the capture record holds the addresses it really went
// between.
int sendRecorded(KURO_VAM_HANDLE_t h, const std::string &host, unsigned port,
                 pcapfile::Writer &pcap) {
    if (kuro_vam_createPsdMsg(h, 0) != 1) return libraryError(h);
    KURO_UINT8 *message = nullptr;
    KURO_UINT32 length = 0;
    if (kuro_vam_sendPsdMsgToBuffer(h, &message, &length) != 1) return libraryError(h);
    const std::vector<KURO_UINT8> bytes(message, message + length);
    kuro_rtp_freeMsg(message);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const std::string where = toolutil::escape(host) + ":" + std::to_string(port);
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return failure("cannot resolve host '" + toolutil::escape(host) + "'");
    }
    sockaddr_in to{};
    std::memcpy(&to, found->ai_addr, sizeof to);
    freeaddrinfo(found);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return failure(std::string("socket: ") + std::strerror(errno));
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const bool sent =
        ::connect(sock, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr *>(&from), &fromLen) == 0 &&
        ::send(sock, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    const int sendErrno = errno;
    ::close(sock);
    if (!sent) return failure("cannot send to " + where + ": " + std::strerror(sendErrno));
    std::string error;
    if (!pcap.udp(from, to, bytes.data(), bytes.size(), error)) {
        return failure(toolutil::escape(error));
    }
    return kExitOk;
}

int send(const Options &options) {
    if (const auto refused = refuseExtra("send", options, 0)) return *refused;
    const std::string host = options.values.count("host") ? options.values.at("host") : "127.0.0.1";
    const auto port = number<KURO_SINT32>(
        options.values.count("port") ? options.values.at("port") : "11000", 1, 65535);
    if (!port) return usageError("--port: a number from 1 to 65535");
    // The library sends without telling whether the datagram went out; a host that does not
    // resolve is caught here.
    if (!resolvable(host)) return failure("cannot resolve host '" + toolutil::escape(host) + "'");
    Handle h;
    if (const auto failed = fill(h, options, "send")) return *failed;
    const auto pcapPath = options.values.find("pcap");
    if (pcapPath != options.values.end()) {
        pcapfile::Writer pcap;
        std::string error;
        if (!pcap.open(pcapPath->second, error)) return failure(toolutil::escape(error));
        return sendRecorded(h, host, static_cast<unsigned>(*port), pcap);
    }
    if (kuro_vam_createPsdMsg(h, 0) != 1) return libraryError(h);
    if (kuro_vam_sendPsdMsg(h, reinterpret_cast<const KURO_SINT8 *>(host.c_str()), *port) != 1) {
        return libraryError(h);
    }
    return kExitOk;
}

int save(const Options &options) {
    if (options.positional.empty()) return usageError("save takes one FILE");
    if (const auto refused = refuseExtra("save", options, 1)) return *refused;
    Handle h;
    if (const auto failed = fill(h, options, "save")) return *failed;
    const std::string &file = options.positional[0];
    if (kuro_vam_saveId3PsdFile(h, reinterpret_cast<const KURO_SINT8 *>(file.c_str())) != 1) {
        return libraryError(h);
    }
    return kExitOk;
}

int load(const Options &options) {
    if (options.positional.empty()) return usageError("load takes one FILE");
    if (const auto refused = refuseExtra("load", options, 1)) return *refused;
    const std::string &file = options.positional[0];
    // The library reads the whole file at once: something that is not a file, or a file larger
    // than any PSD message, is refused before it starts.
    struct stat info {};
    if (stat(file.c_str(), &info) == 0 &&
        (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > kMaxDatagram)) {
        return failure("'" + toolutil::escape(file) + "' is " +
                       (S_ISREG(info.st_mode) ? "larger than any PSD file" : "not a regular file"));
    }
    Handle h;
    enableAll(h);
    if (kuro_vam_loadId3PsdFile(h, reinterpret_cast<const KURO_SINT8 *>(file.c_str())) != 1) {
        return libraryError(h);
    }
    printLibraryNotes();
    printContent(h, std::nullopt, options.flags.count("json") != 0);
    return kExitOk;
}

int show(const Options &options) {
    if (const auto refused = refuseExtra("show", options, 1)) return *refused;
    const bool fromStdin = options.positional.empty() || options.positional[0] == "-";
    const std::string name =
        fromStdin ? "standard input" : "'" + toolutil::escape(options.positional[0]) + "'";
    std::optional<std::vector<KURO_UINT8>> bytes;
    if (fromStdin) {
        bytes = readMessage(stdin);
    } else {
        FILE *fp = std::fopen(options.positional[0].c_str(), "rb");
        if (fp == nullptr) return failure("cannot read " + name + ": " + std::strerror(errno));
        bytes = readMessage(fp);
        std::fclose(fp);
    }
    if (!bytes) return failure("cannot read " + name);
    if (bytes->empty()) return failure(name + " is empty: no PSD message");
    if (bytes->size() > kMaxDatagram) {
        return failure(name + " is larger than a datagram (" + std::to_string(kMaxDatagram) +
                       " bytes), so it is no PSD message");
    }
    if (startsWithId3Tag(*bytes)) {
        return failure(name + " holds a bare ID3 tag (a PSD file), not a transport message: " +
                       "use psdtool load FILE");
    }
    Handle h;
    enableAll(h);
    KURO_UINT16 contentId = 0;
    if (kuro_vam_recvPsdMsgFromBuffer(h, bytes->data(), static_cast<KURO_UINT32>(bytes->size())) !=
            1 ||
        kuro_vam_parsePsdMsg(h, &contentId) != 1) {
        return libraryError(h);
    }
    printLibraryNotes();
    printContent(h, contentId, options.flags.count("json") != 0);
    return kExitOk;
}

int recv(const Options &options) {
    if (const auto refused = refuseExtra("recv", options, 0)) return *refused;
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
        printLibraryNotes();
        printContent(h, contentId, json);
        if (!json) std::fputs("\n", toolOut);
        std::fflush(toolOut);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    captureLibraryOutput();
    if (argc < 2) return usageError("a command is needed: build, send, save, load, show or recv");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kToolHelp, toolOut);
        return kExitOk;
    }
    if (ownOptions().count(command) == 0) {
        return usageError("unknown command '" + toolutil::escape(command) + "'");
    }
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
