// Rewriting one value of a read-write database file: the new values printed with the element's
// own format word, spliced into the old text, and the file replaced whole so that a crash or a
// full disk leaves the old text in place.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfg_internal.h"

namespace {

// The new file text, in a buffer of CFG_MAX_FILE_SIZE + 1 bytes. Appends stop at the end of the
// buffer and mark the text as too long.
class OutText {
  public:
    explicit OutText(CHAR *buf) : buf_(buf) { buf_[0] = '\0'; }
    void append(std::string_view s) {
        if (full_) return;
        if (s.size() > room()) {
            full_ = true;
            return;
        }
        s.copy(buf_ + len_, s.size());
        len_ += s.size();
        buf_[len_] = '\0';
    }
    void appendf(const CHAR *format, ...) __attribute__((format(printf, 2, 3))) {
        if (full_) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf_ + len_, room() + 1, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) > room()) {
            full_ = true;
            buf_[len_] = '\0';
            return;
        }
        len_ += static_cast<size_t>(n);
    }
    // A text that a lookup could read back: smaller than CFG_MAX_FILE_SIZE.
    bool fits() const { return !full_ && len_ < CFG_MAX_FILE_SIZE; }
    std::string_view view() const { return {buf_, len_}; }

  private:
    size_t room() const { return CFG_MAX_FILE_SIZE - len_; }
    CHAR *buf_;
    size_t len_ = 0;
    bool full_ = false;
};

bool printError(UINT32 line, const CHAR *what) {
    CFGi_error.fail(line, CFG_ERROR, "error printing output values: \"%s\"", what);
    return false;
}

// The printf format of one value, from the element's format word: its flags, width and
// precision, a conversion that suits the value's type, and any plain text behind it. Length
// modifiers are dropped, as the values are printed as int, unsigned and double. A word that
// cannot print one such value safely ("%n", "%*d", a second "%") is refused.
bool valueFormat(const CFGi_VALUE_t &value, CHAR (&out)[2 * CFG_FORMAT_LEN]) {
    const std::string_view word = value.wFormat;
    size_t i = 1;
    while (i < word.size() && std::strchr("-+ #0", word[i]) != nullptr) ++i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    if (i < word.size() && word[i] == '.') {
        ++i;
        while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    }
    const size_t specEnd = i;
    while (i < word.size() && std::strchr("hlLqjzt", word[i]) != nullptr) ++i;
    if (i >= word.size()) return false;
    const CHAR conv = word[i];
    const CHAR *allowed = value.kind == CfgiKind::f   ? "fFeEgGaA"
                          : value.kind == CfgiKind::d ? "di"
                                                      : "ouxX";
    if (std::strchr(allowed, conv) == nullptr) return false;
    const std::string_view tail = word.substr(i + 1);
    if (tail.find('%') != std::string_view::npos) return false;
    std::snprintf(out, sizeof out, "%s%.*s%c%.*s", value.kind == CfgiKind::x ? "0x" : "",
                  static_cast<int>(specEnd), word.data(), conv, static_cast<int>(tail.size()),
                  tail.data());
    return true;
}

// The new values, separated by ",", with the element's format word.
bool printValues(const CFGi_VALUE_t &value, const void *pData, UINT32 len, OutText *out) {
    if (len == 0) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "print values length = 0");
        return false;
    }
    if (pData == nullptr) return printError(__LINE__, "");
    if (value.kind == CfgiKind::quoted) {
        const CHAR *text = static_cast<const CHAR *>(pData);
        if (text[0] == '\0') return printError(__LINE__, "");
        out->append(text);
        return true;
    }
    CHAR format[2 * CFG_FORMAT_LEN];
    if (value.kind != CfgiKind::s && !valueFormat(value, format))
        return printError(__LINE__, value.wFormat);
    const auto *bytes = static_cast<const unsigned char *>(pData);
    for (UINT32 i = 0; i < len && out->fits(); ++i) {
        if (i > 0) out->append(",");
        if (value.kind == CfgiKind::s) {
            const CHAR *text = nullptr;
            std::memcpy(&text, bytes + static_cast<size_t>(i) * sizeof text, sizeof text);
            if (text == nullptr) return printError(__LINE__, "");
            out->append(text);
            continue;
        }
        const unsigned char *slot = bytes + static_cast<size_t>(i) * CFG_NUM_VALUE_SIZE;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (value.kind == CfgiKind::f) {
            FLOAT32 v;
            std::memcpy(&v, slot, sizeof v);
            out->appendf(format, static_cast<double>(v));
        } else if (value.kind == CfgiKind::d) {
            SINT32 v;
            std::memcpy(&v, slot, sizeof v);
            out->appendf(format, static_cast<int>(v));
        } else {
            UINT32 v;
            std::memcpy(&v, slot, sizeof v);
            out->appendf(format, static_cast<unsigned>(v));
        }
#pragma GCC diagnostic pop
    }
    return true;
}

bool writeError(UINT32 line, const CHAR *format, const CHAR *file, int err) {
    CHAR buf[kErrnoTextLen];
    CFGi_error.fail(line, CFG_ERROR, format, file, errnoText(err, buf));
    return false;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes `text` to the new file `fd` (named `temp`) with the old file's owner and mode, and
// syncs it. The descriptor is closed.
bool fillTemp(int fd, const CHAR *temp, const struct stat &old, std::string_view text) {
    // Keeping the owner matters when a privileged process rewrites another account's file; it
    // is refused to others, who keep their own.
    [[maybe_unused]] const int owned = ::fchown(fd, old.st_uid, old.st_gid);
    bool ok = ::fchmod(fd, old.st_mode & 07777) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 && ok)
        return writeError(__LINE__, "file write failed for %s [%s]", temp, errno);
    if (!ok) return writeError(__LINE__, "file write failed for %s [%s]", temp, err);
    return true;
}

}  // namespace

bool cfgi_writeFile(const std::string &file, std::string_view text) {
    // The file the name finally names: a symbolic link stays a link to the rewritten file.
    CHAR target[PATH_MAX];
    if (::realpath(file.c_str(), target) == nullptr)
        return writeError(__LINE__, "file open failed for %s [%s]", file.c_str(), errno);
    struct stat old {};
    if (::stat(target, &old) != 0)
        return writeError(__LINE__, "file open failed for %s [%s]", target, errno);

    const CHAR *slash = std::strrchr(target, '/');  // realpath gives an absolute name
    const int dirLen = static_cast<int>(slash - target);
    CHAR temp[PATH_MAX + 16];
    std::snprintf(temp, sizeof temp, "%.*s/.%s.XXXXXX", dirLen, target, slash + 1);
    const int fd = ::mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return writeError(__LINE__, "file open failed for %s [%s]", temp, errno);
    if (!fillTemp(fd, temp, old, text)) {
        ::unlink(temp);
        return false;
    }
    if (::rename(temp, target) != 0) {
        const int err = errno;
        ::unlink(temp);
        return writeError(__LINE__, "file write failed for %s [%s]", target, err);
    }
    // The rename itself reaches the disk with the folder.
    CHAR dir[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%.*s", dirLen > 0 ? dirLen : 1, target);
    const int dirFd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

CfgiFound cfgi_rewriteFile(const std::string &file, const CHAR *key, const CHAR *element,
                           const void *pData, UINT32 len) {
    CfgiLock lock;
    if (!lock.held()) return CfgiFound::refused;
    CHAR *buf = nullptr;
    UINT32 size = 0;
    if (!cfgi_readFileLocked(file, CFG_MAX_FILE_SIZE + 1, &buf, &size)) return CfgiFound::failed;
    CfgiBlock data(buf);
    const std::string_view text = cfgiText(buf, size);

    size_t pos = 0;
    const CfgiFound found =
        cfgi_findElement(text, key != nullptr ? key : "", element != nullptr ? element : "", &pos);
    if (found != CfgiFound::yes) return found;
    // A malformed value is one that lookups pass over for the next file's, so the search goes on
    // to that file too.
    CFGi_VALUE_t value;
    if (!cfgi_readValue(text, pos, &value)) return CfgiFound::failed;

    CfgiBlock outBuf(static_cast<CHAR *>(CFGI_GET(CFG_MAX_FILE_SIZE + 1)));
    if (!outBuf) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failed");
        return CfgiFound::refused;
    }
    OutText out(outBuf.get());
    out.append(text.substr(0, static_cast<size_t>(value.pValBegin - text.data())));
    if (!printValues(value, pData, len, &out)) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error setting values [%s]", CFGi_error.text());
        return CfgiFound::refused;
    }
    // The rest of the file, also what lies behind a stray NUL that the searches stop at.
    out.append(std::string_view(buf, size).substr(static_cast<size_t>(value.pValEnd - buf)));
    if (!out.fits()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error could not build output string");
        return CfgiFound::refused;
    }
    if (out.view().empty()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "empty buffer");
        return CfgiFound::refused;
    }
    if (!cfgi_writeFile(file, out.view())) return CfgiFound::refused;
    return lock.release() ? CfgiFound::yes : CfgiFound::refused;
}
