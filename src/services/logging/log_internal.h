// Internal seams of the logging module, shared by its source files (log.cpp, log_tag.cpp,
// log_data.cpp, log_record.cpp) and by its tests.
#ifndef LOG_INTERNAL_H
#define LOG_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.hpp"
#include "ipc.h"
#include "log.h"
#include "log.hpp"
#include "logx.h"

// The module's settings and counters. Levels and switches are read by every logging thread
// without a lock and changed at any time through log_ctrl: each is an atomic of its own, and a
// reader sees the old or the new value.
struct LogState {
    std::atomic<UINT32> maxFileLvl{0};
    std::atomic<UINT32> maxDispLvl{0};
    std::atomic<bool> exclusive{false};
    std::atomic<bool> userFileOnOff{false};
    std::atomic<bool> doNothing{false};
    std::atomic<bool> singleSender{false};
    std::atomic<bool> init{false};
    std::atomic<UINT32> printFailCount{0};
    std::atomic<UINT32> eventFailCount{0};
    std::atomic<UINT32> dataFailCount{0};
    std::atomic<UINT32> mutexFailCount{0};
    std::atomic<UINT32> mutexRetryCount{0};
    std::atomic<UINT32> mutexRetryTimeout{0};
    // The last result of a logging operation, handed out by log_error (the error line is
    // LOGi_error's). Atomic: every thread logs.
    std::atomic<UINT32> lastCode{0};
    // Written by log_init before other threads log, read-only afterwards.
    IPC_CONDUIT_t udpConduit = 0;  // 0 names no opened conduit
    bool udpEnabled = false;
    UINT32 smSwitch = 0;  // 1: data records allowed
    CHAR smName[24] = {};
    UINT32 tagPollCount = 0;
};

extern LogState LOGi_stat;

extern ModuleError LOGi_error;

// Remembers `code` as the module's last result and returns it.
inline UINT32 logi_done(UINT32 code) {
    LOGi_stat.lastCode.store(code, std::memory_order_relaxed);
    return code;
}

// Whether a level passes an output with maximum `max`.
bool logi_levelPasses(UINT32 level, UINT32 max, bool exclusive);

// Formats into `out` (LOG_LINE_LEN bytes): the message, cut to LOG_LINE_LEN - 1 characters.
void logi_format(CHAR (&out)[LOG_LINE_LEN], const CHAR *format, va_list args);

// The record line "%10.10s: %04d: [message]" into `out`, cut so that it always ends with "]".
// Returns its length.
size_t logi_recordLine(CHAR (&out)[LOG_LINE_LEN], const CHAR *file, UINT32 line, const CHAR *msg);

// Fills the header of a record message (id, desc padded with NUL, empty to/from, rsp 0, len).
void logi_fillHeader(IPC_MSG_t *msg, UINT32 kind, UINT32 bodyLen);

// Sends a text or event record on the UDP log conduit under the log mutex. On failure the error
// line is stored and `line` goes to the system log when the send itself failed. LOG_OK or
// LOG_ERROR.
UINT32 logi_handleText(IPC_MSG_t *msg, const CHAR *line);

// Writes a line to the system log (or to the sink a test installed).
void logi_syslog(int priority, const CHAR *format, ...) __attribute__((format(printf, 2, 3)));
using LogSyslogSink = void (*)(int priority, const CHAR *line);
LogSyslogSink logi_setSyslogSink(LogSyslogSink sink);

// The log mutex itself, so that a test can hold it.
pthread_mutex_t *logi_mutex();

// Copies the module's current error line, so that a wrapping message can quote it.
void logi_copyError(CHAR (&out)[ERR_STR_LEN]);

// Tag table. logi_findTag looks the name up; when it is found and enabled it marks the tag busy
// and returns its index, else -1. logi_releaseTag lowers the mark.
int logi_findTag(const CHAR *tagName);
void logi_releaseTag(int index);
void logi_resetTags();
// Adds a tag (enabled or not); false when the table is full. Callers serialise additions.
bool logi_addTag(const CHAR *tagName, bool enabled);
// The bucket of a name in the 128-bucket table.
UINT32 logi_tagBucket(std::string_view name);
UINT32 logi_tagControl(const CHAR *tagName, bool enable);

// log_init starts the data path afresh: the conduit is opened again by the next data record
// and the single-sender path reserves a new slot.
void logi_resetData();

// Called by sys's signal handler: builds a LOGX_PRINT_ID record around `line` and sends it with
// one sendto on the UDP log conduit, without the log mutex, allocation or stdio. Safe in a
// signal handler. Does nothing when the conduit is not open.
void logi_signalRecord(const CHAR *line, size_t lineLen, UINT32 guiErrDisp);
// Remembers the UDP log conduit's socket and destination for logi_signalRecord (log_init).
void logi_prepareSignalRecord();

#endif  // LOG_INTERNAL_H
