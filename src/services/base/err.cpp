// Error store: the error line's format, the shared last-error record of the services modules and
// the err module's own init, status and error operations.
#include "err.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constinit ERR_STAT_t ERRi_stat{};
constinit ModuleError ERRi_error{"err", "NULL"};

}  // namespace

void errStoreV(UINT32 line, const CHAR *file, CHAR *errorStr, const CHAR *format, va_list args) {
    // The message goes to a scratch buffer first: its arguments may point into errorStr itself.
    CHAR scratch[ERR_STR_LEN] = {};
    // The analyser loses track of va_start through the va_list parameter on x86-64.
    std::vsnprintf(scratch, sizeof scratch, format, args);  // NOLINT(clang-analyzer-valist.*)

    CHAR prefix[ERR_STR_LEN];
    int plen = std::snprintf(prefix, sizeof prefix, "%s:%u: [", file != nullptr ? file : "",
                             static_cast<unsigned>(line));
    size_t prefixLen = std::min(static_cast<size_t>(std::max(plen, 0)), sizeof prefix - 1);
    // Room for the prefix, the message, "]" and the NUL; the message is cut first.
    prefixLen = std::min(prefixLen, static_cast<size_t>(ERR_STR_LEN - 2));
    size_t msgLen = std::min(std::strlen(scratch), ERR_STR_LEN - 2 - prefixLen);

    std::memcpy(errorStr, prefix, prefixLen);
    std::memcpy(errorStr + prefixLen, scratch, msgLen);
    errorStr[prefixLen + msgLen] = ']';
    errorStr[prefixLen + msgLen + 1] = '\0';
}

const CHAR *errnoText(int err, CHAR (&buf)[kErrnoTextLen]) {
    buf[0] = '\0';
    // The GNU strerror_r: returns either a static text or buf.
    return strerror_r(err, buf, kErrnoTextLen);
}

UINT32 err_store(UINT32 line, const CHAR *file, CHAR *errorStr, const CHAR *format,
                 ...) SYS_NOEXCEPT {
    va_list args;
    va_start(args, format);
    errStoreV(line, file, errorStr, format, args);
    va_end(args);
    return 0;
}

void ModuleError::writeLine(UINT32 line, const CHAR *format, va_list args,
                            const UINT32 *code) noexcept {
    const bool locked = pthread_mutex_lock(&writeMutex_) == 0;
    errStoreV(line, source_, text_, format, args);
    if (code != nullptr) code_ = *code;
    if (locked) pthread_mutex_unlock(&writeMutex_);
}

UINT32 ModuleError::fail(UINT32 line, UINT32 code, const CHAR *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    writeLine(line, format, args, &code);
    va_end(args);
    return code;
}

void ModuleError::note(UINT32 line, const CHAR *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    writeLine(line, format, args, nullptr);
    va_end(args);
}

void ModuleError::reset() noexcept {
    const bool locked = pthread_mutex_lock(&writeMutex_) == 0;
    copyInitial();
    code_ = 0;
    if (locked) pthread_mutex_unlock(&writeMutex_);
}

UINT32 err_init(void) SYS_NOEXCEPT {
    ERRi_stat.init = 1;
    return 0;
}

UINT32 err_stat(ERR_STAT_t *stat) SYS_NOEXCEPT {
    if (stat != nullptr) *stat = ERRi_stat;
    return 0;
}

UINT32 err_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    ERRi_error.handOut(lastRetCode, lastErrorStr);
    return 0;
}
