// The logging module's surface for the code above it: the log record as it travels (decoded
// by the log collector's stand-in logsink, encoded by the tests and the fuzz target) and the
// signal handler's print, which the process layer's signal handling calls.
#ifndef LOG_HPP
#define LOG_HPP

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "systypes.h"

// Size of the conduit message image that travels ahead of every body.
constexpr size_t kLogImageLen = 176;

// A log record as it travelled: its kind, the header's from and to, and the body's fields.
struct LogRecord {
    UINT32 kind = 0;
    std::string from;
    std::string to;
    UINT32 guiErrDisp = 0;
    bool userFileOnOff = false;
    std::string tag;
    std::string text;  // text and event records: the line up to its NUL
    std::string data;  // data records: the caller's bytes
};

// Reads one record from a message image followed by its body (`bytes`, at most what was
// received). False, with a reason, for anything that is not a complete record of a known kind.
bool logi_decodeRecord(std::span<const UINT8> bytes, LogRecord &out, std::string &why);

// The message image and body of a record (the inverse of logi_decodeRecord): texts are cut to their
// fields, to and from fill their 16 bytes without a NUL when they are that long.
std::vector<UINT8> logi_encodeRecord(const LogRecord &rec);

// log_print for a signal handler: the levels rule, the record line on standard output with one
// write, and the record on the UDP log conduit with one sendto. No system-log fall-back (syslog is
// not safe there).
void logi_signalPrint(const CHAR *file, UINT32 line, UINT32 levels, const CHAR *msg);

#endif  // LOG_HPP
