// How logsink shows one log record: a line of words for people, or one JSON object. Texts from
// the network are escaped (printable ASCII stays, everything else becomes \xNN or \u00NN), so
// nothing received reaches a terminal raw.
#ifndef LOGSINK_FORMAT_H
#define LOGSINK_FORMAT_H

#include <string>

#include "log.hpp"
#include "logx.h"

// At most this many data bytes are shown (in hexadecimal) per data record.
constexpr size_t kLogsinkHexBytes = 64;

std::string logsinkLine(const LogRecord &rec);
std::string logsinkJson(const LogRecord &rec);

#endif  // LOGSINK_FORMAT_H
