// Lookups in the read-write files of the configuration database: each lookup reads the file
// afresh under the module mutex and parses it outside the mutex.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cfg_internal.h"

namespace {

// Records the error line with the errno text and returns false, so callers can return its result
// directly.
bool systemError(UINT32 line, const CHAR *format, const std::string &file, int err) {
    CHAR buf[kErrnoTextLen];
    CFGi_error.fail(line, CFG_ERROR, format, file.c_str(), errnoText(err, buf));
    return false;
}

// Reads `file` under the module mutex into a new buffer of `bufSize` bytes.
bool readFile(const std::string &file, UINT32 bufSize, CfgOwnedBlock *data, UINT32 *size) {
    CHAR *buf = nullptr;
    CfgLock lock;
    // A failed lock or read leaves its own error line; on success the buffer passes to `data`,
    // which the caller owns even when the unlock then fails.
    if (!lock.held() || !cfgi_readFileLocked(file, bufSize, &buf, size)) return false;
    data->reset(buf);
    return lock.release();
}

}  // namespace

// cfgi_open returns -1 on failure, so a descriptor that never opened is not closed.
CfgFd::~CfgFd() {
    if (fd_ >= 0) ::close(fd_);
}

int cfgi_open(const std::string &file) {
    // Without O_NONBLOCK, opening a FIFO or a terminal could wait for a peer; it changes nothing
    // for a regular file.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        systemError(__LINE__, "file open failed for %s [%s]", file, errno);
        return -1;
    }
    struct stat st {};
    // fstat on the open descriptor checks the very file that was opened, not whatever the name
    // names by now.
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        systemError(__LINE__, "file open failed for %s [%s]", file, err);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        CFGi_error.fail(__LINE__, CFG_ERROR, "file open failed for %s [%s]", file.c_str(),
                        "not a regular file");
        return -1;
    }
    return fd;
}

long cfgi_readUpTo(int fd, CHAR *buf, size_t most) {
    size_t total = 0;
    // Short reads go on until `most` bytes or end of file; EINTR retries the read instead of
    // failing.
    while (total < most) {
        const ssize_t n = ::read(fd, buf + total, most - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<long>(total);
}

bool cfgi_readFileLocked(const std::string &file, UINT32 bufSize, CHAR **buf, UINT32 *size) {
    CfgOwnedBlock data(static_cast<CHAR *>(CFGI_GET(bufSize)));
    if (!data) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failed");
        return false;
    }
    if (!cfgi_readFileInto(file, data.get(), size)) return false;
    *buf = data.release();
    return true;
}

bool cfgi_readFileInto(const std::string &file, CHAR *data, UINT32 *size) {
    // Opened for writing too, as every database file must be writable.
    CfgFd fd(cfgi_open(file));
    if (fd.get() < 0) return false;
    // A file that fills all CFG_MAX_FILE_SIZE bytes is refused below, so a file that reads has n
    // at most CFG_MAX_FILE_SIZE - 1 and data[n] stays in the buffer.
    const long n = cfgi_readUpTo(fd.get(), data, CFG_MAX_FILE_SIZE);
    if (n < 0) return systemError(__LINE__, "file read failed for %s [%s]", file, errno);
    // An empty file fails with "empty buffer", the message cfgi_check matches to accept an empty
    // read-only include.
    if (n == 0) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "empty buffer");
        return false;
    }
    // With a limit of 4096, a 4095-byte file reads, while a 4096-byte or larger one stops at 4096
    // and is refused here.
    if (static_cast<size_t>(n) >= CFG_MAX_FILE_SIZE) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error \"%s\" file size >= %d", file.c_str(),
                        static_cast<int>(CFG_MAX_FILE_SIZE));
        return false;
    }
    data[n] = '\0';
    *size = static_cast<UINT32>(n);
    return true;
}

CfgFound cfgi_lookupFile(const std::string &file, const CHAR *key, const CHAR *element, void *pData,
                         UINT32 *pLen) {
    CfgOwnedBlock data;
    UINT32 size = 0;
    // The mutex is already released here, so the lookup parses its own copy of the file outside
    // it.
    if (!readFile(file, CFG_MAX_FILE_SIZE, &data, &size)) return CfgFound::failed;
    return cfgi_lookupText(cfgi_text(data.get(), size), key, element, pData, pLen);
}

CfgFound cfgi_lookupQuoted(std::string_view text, const CHAR *key, const CHAR *element,
                           std::string *out) {
    size_t pos = 0;
    const CfgFound found = cfgi_findElement(text, key, element, &pos);
    // absent, unclosed and failed pass through unchanged to the caller's search of the next file.
    if (found != CfgFound::yes) return found;
    CFGi_VALUE_t value;
    if (!cfgi_readValue(text, pos, &value)) {
        // The value's own error line is wrapped into the lookup's.
        CFGi_error.fail(__LINE__, CFG_ERROR, "error getting values [%s]", CFGi_error.text());
        return CfgFound::failed;
    }
    // A value of another form counts as absent and leaves no error line.
    if (value.kind != CfgKind::quoted) return CfgFound::absent;
    out->assign(value.pValBegin, value.pValEnd);
    return CfgFound::yes;
}

CfgFound cfgi_layoutFile(const std::string &file, const CHAR *key, const CHAR *element,
                         CfgKind *kind, UINT32 *maxNum) {
    CfgOwnedBlock data;
    UINT32 size = 0;
    if (!readFile(file, CFG_MAX_FILE_SIZE, &data, &size)) return CfgFound::failed;
    const std::string_view text = cfgi_text(data.get(), size);
    size_t pos = 0;
    const CfgFound found =
        cfgi_findElement(text, key != nullptr ? key : "", element != nullptr ? element : "", &pos);
    if (found != CfgFound::yes) return found;
    CFGi_VALUE_t value;
    // A malformed value fails with readValue's own error line, without wrapping.
    if (!cfgi_readValue(text, pos, &value)) return CfgFound::failed;
    *kind = value.kind;
    *maxNum = value.maxNum;
    return CfgFound::yes;
}
