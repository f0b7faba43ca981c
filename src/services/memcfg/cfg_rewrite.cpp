// Rewriting one value of a read-write database file: the new values printed with the element's
// own format word, checked so that the file keeps its records and the value reads back, spliced
// into the old text, and the file replaced whole so that a crash or a full disk leaves the old
// text in place. Rewrites of the files of one folder hold a lock on that folder across
// processes, from reading the file until the new one is renamed over it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg_internal.h"

namespace {

void (*CFGi_beforeRename)(const CHAR *temp) = nullptr;  // test hook, set before threads start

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
    const CHAR *allowed = value.kind == CfgKind::f   ? "fFeEgGaA"
                          : value.kind == CfgKind::d ? "di"
                                                     : "ouxX";
    if (std::strchr(allowed, conv) == nullptr) return false;
    const std::string_view tail = word.substr(i + 1);
    if (tail.find('%') != std::string_view::npos) return false;
    std::snprintf(out, sizeof out, "%s%.*s%c%.*s", value.kind == CfgKind::x ? "0x" : "",
                  static_cast<int>(specEnd), word.data(), conv, static_cast<int>(tail.size()),
                  tail.data());
    return true;
}

// Whether each of `len` texts of an "%s" list reads back as the one value it is: not empty
// (":;" holds no value at all), and without the separators that would split it or the ";" that
// would end the list inside it.
bool textsFit(const void *pData, UINT32 len) {
    const auto *bytes = static_cast<const unsigned char *>(pData);
    for (UINT32 i = 0; i < len; ++i) {
        const CHAR *text = nullptr;
        std::memcpy(&text, bytes + static_cast<size_t>(i) * sizeof text, sizeof text);
        if (text == nullptr) return printError(__LINE__, "");
        if (text[0] == '\0') return printError(__LINE__, "empty text");
        if (std::strpbrk(text, " ,\t\n;") != nullptr)
            return printError(__LINE__, "separator or \";\" in text");
    }
    return true;
}

// The new values, separated by ",", with the element's format word.
bool printValues(const CFGi_VALUE_t &value, const void *pData, UINT32 len, OutText *out) {
    if (len == 0) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "print values length = 0");
        return false;
    }
    if (pData == nullptr) return printError(__LINE__, "");
    if (value.kind == CfgKind::quoted) {
        const CHAR *text = static_cast<const CHAR *>(pData);
        if (text[0] == '\0') return printError(__LINE__, "");
        // Quoted text is one line: a line feed would end it early and put the rest of the text
        // into the file as records and elements of its own.
        if (std::strchr(text, '\n') != nullptr) return printError(__LINE__, "line feed in text");
        out->append(text);
        return true;
    }
    CHAR format[2 * CFG_FORMAT_LEN];
    if (value.kind == CfgKind::s && !textsFit(pData, len)) return false;
    if (value.kind != CfgKind::s && !valueFormat(value, format))
        return printError(__LINE__, value.wFormat);
    const auto *bytes = static_cast<const unsigned char *>(pData);
    for (UINT32 i = 0; i < len && out->fits(); ++i) {
        if (i > 0) out->append(",");
        if (value.kind == CfgKind::s) {
            const CHAR *text = nullptr;
            std::memcpy(&text, bytes + static_cast<size_t>(i) * sizeof text, sizeof text);
            if (text == nullptr) return printError(__LINE__, "");
            out->append(text);
            continue;
        }
        const unsigned char *slot = bytes + static_cast<size_t>(i) * CFG_NUM_VALUE_SIZE;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (value.kind == CfgKind::f) {
            FLOAT32 v;
            std::memcpy(&v, slot, sizeof v);
            out->appendf(format, static_cast<double>(v));
        } else if (value.kind == CfgKind::d) {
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

// Where a rewrite of one database file happens: the file the name finally names (a symbolic link
// stays a link to the rewritten file), its folder and its base name.
struct Target {
    CHAR path[PATH_MAX];
    std::string_view dir;   // without the closing "/" ("" for the root folder)
    std::string_view base;  // the name within the folder
};

bool resolve(const std::string &file, Target *t) {
    if (::realpath(file.c_str(), t->path) == nullptr)
        return writeError(__LINE__, "file open failed for %s [%s]", file.c_str(), errno);
    const std::string_view path = t->path;  // realpath gives an absolute name
    const size_t slash = path.rfind('/');
    t->dir = path.substr(0, slash);
    t->base = path.substr(slash + 1);
    return true;
}

// The lock that serialises rewrites of the files of one folder across processes: an exclusive
// flock on the folder. The file cannot carry it (every rewrite replaces it), the folder stays;
// a process that dies loses its lock with its descriptors. Threads of one process are already
// serialised by the module mutex.
class FolderLock {
  public:
    FolderLock() = default;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    bool take(const Target &t) {
        const std::string dir = t.dir.empty() ? std::string("/") : std::string(t.dir);
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            return writeError(__LINE__, "file open failed for %s [%s]", dir.c_str(), errno);
        int rc;
        while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0)
            return writeError(__LINE__, "file lock failed for %s [%s]", dir.c_str(), errno);
        return true;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

constexpr size_t kTempSuffix = 6;  // the "XXXXXX" of the temporary files' names

// Whether `name` is the name of a temporary file of a rewrite of `base`: "." base "." and six
// letters or digits.
bool isTempOf(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + 2 + kTempSuffix || name[0] != '.' ||
        name.substr(1, base.size()) != base || name[base.size() + 1] != '.')
        return false;
    for (const CHAR c : name.substr(base.size() + 2))
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// Removes the temporary files of rewrites of t.base that died before their rename. Called under
// the folder lock: every rewrite of this file holds it while its own temporary file exists, so
// any such file found now belongs to no live writer. Best effort: a file that stays is only
// clutter.
void removeDeadTemps(const FolderLock &lock, const Target &t) {
    const int dirFd = ::dup(lock.fd());
    if (dirFd < 0) return;
    DIR *dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    while (const struct dirent *entry = ::readdir(dir)) {
        if (isTempOf(entry->d_name, t.base)) ::unlinkat(lock.fd(), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Writes `text` to a new file beside the target and renames it over the target.
bool replaceFile(const Target &t, std::string_view text) {
    struct stat old {};
    if (::stat(t.path, &old) != 0)
        return writeError(__LINE__, "file open failed for %s [%s]", t.path, errno);
    CHAR temp[PATH_MAX + 16];
    std::snprintf(temp, sizeof temp, "%.*s/.%.*s.XXXXXX", static_cast<int>(t.dir.size()),
                  t.dir.data(), static_cast<int>(t.base.size()), t.base.data());
    const int fd = ::mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return writeError(__LINE__, "file open failed for %s [%s]", temp, errno);
    if (!fillTemp(fd, temp, old, text)) {
        ::unlink(temp);
        return false;
    }
    if (CFGi_beforeRename != nullptr) CFGi_beforeRename(temp);
    if (::rename(temp, t.path) != 0) {
        const int err = errno;
        ::unlink(temp);
        return writeError(__LINE__, "file write failed for %s [%s]", t.path, err);
    }
    // The rename itself reaches the disk with the folder.
    const std::string dir = t.dir.empty() ? std::string("/") : std::string(t.dir);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Whether the value text [from, to) holds a bracketed key "[" X "]" that lookups would find
// there rather than further on (or find at all). A key already written before the value is
// found there first and keeps its record.
bool holdsNewKey(std::string_view text, size_t from, size_t to) {
    for (size_t open = text.find('[', from); open != std::string_view::npos && open < to;
         open = text.find('[', open + 1)) {
        // A key that would run past the value holds its closing quote or ";" and a line feed,
        // which no key that a caller asks for does.
        const size_t close = text.find(']', open + 1);
        if (close == std::string_view::npos || close >= to) return false;
        if (text.substr(0, from).find(text.substr(open, close - open + 1)) ==
            std::string_view::npos)
            return true;
    }
    return false;
}

// Whether the value text [from, to) holds "E=" for an element E written later in the same
// record (which ends at recordEnd): the lookups of E would find the value instead.
bool hidesElement(std::string_view text, size_t from, size_t to, size_t recordEnd) {
    const std::string_view value = text.substr(from, to - from);
    if (value.find('=') == std::string_view::npos) return false;
    for (size_t line = text.find('\n', to); line != std::string_view::npos && line < recordEnd;
         line = text.find('\n', line + 1)) {
        const size_t eq = text.find('=', line + 1);
        const size_t next = text.find('\n', line + 1);
        if (eq == std::string_view::npos || eq > next || eq == line + 1) continue;
        if (value.find(text.substr(line + 1, eq - line)) != std::string_view::npos) return true;
    }
    return false;
}

// Whether the new text keeps its records and elements and the rewritten value reads back: the
// value holds no key and no later element's name that lookups would find in it, and the element
// is found where it was, with the values written (the first N of them).
bool readsBack(std::string_view text, const CHAR *key, const CHAR *element, size_t valuePos,
               const CFGi_VALUE_t &old, size_t valueEnd, const void *pData, UINT32 len) {
    const size_t from = static_cast<size_t>(valuePos);
    const size_t behindKey = text.find(std::string("[") + key + "]") + std::strlen(key) + 2;
    const size_t recordEnd = text.find("\n\n", behindKey);
    if (holdsNewKey(text, from, valueEnd)) return printError(__LINE__, "key in text");
    if (recordEnd != std::string_view::npos && hidesElement(text, from, valueEnd, recordEnd))
        return printError(__LINE__, "element name in text");

    size_t pos = 0;
    CFGi_VALUE_t value;
    if (cfgi_findElement(text, key, element, &pos) != CfgFound::yes ||
        !cfgi_readValue(text, pos, &value) || value.kind != old.kind ||
        static_cast<size_t>(value.pValBegin - text.data()) != from)
        return printError(__LINE__, "value does not read back");
    const UINT32 expect = old.kind == CfgKind::quoted ? 0 : (len < old.maxNum ? len : old.maxNum);
    const UINT32 bytes = old.kind == CfgKind::quoted ? value.size : value.size * value.maxNum;
    CfgOwnedBlock block(static_cast<CHAR *>(CFGI_GET(bytes)));
    if (!block) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failed");
        return false;
    }
    std::memset(block.get(), 0, bytes);
    CHAR *slot = block.get();
    UINT32 count = 0;
    if (!cfgi_parseValues(value, &slot, &count) || count != expect)
        return printError(__LINE__, "value does not read back");
    bool same = true;
    if (old.kind == CfgKind::quoted) {
        same = std::strcmp(block.get(), static_cast<const CHAR *>(pData)) == 0;
    } else if (old.kind == CfgKind::s) {
        for (UINT32 i = 0; i < count && same; ++i) {
            const CHAR *want = nullptr;
            std::memcpy(&want, static_cast<const CHAR *>(pData) + i * sizeof want, sizeof want);
            same = std::strncmp(block.get() + static_cast<size_t>(value.maxNum) * sizeof(CHAR *) +
                                    static_cast<size_t>(i) * CFG_TEXT_LEN,
                                want, CFG_TEXT_LEN - 1) == 0;
        }
    } else if (old.kind != CfgKind::f) {
        // Integers read back exactly; a float's format word may round it.
        same =
            std::memcmp(block.get(), pData, static_cast<size_t>(count) * CFG_NUM_VALUE_SIZE) == 0;
    }
    return same || printError(__LINE__, "value does not read back");
}

}  // namespace

void cfgi_setBeforeRename(void (*hook)(const CHAR *temp)) {
    CFGi_beforeRename = hook;
}

CfgFound cfgi_rewriteFile(const std::string &file, const CHAR *key, const CHAR *element,
                          const void *pData, UINT32 len) {
    CfgLock lock;
    if (!lock.held()) return CfgFound::refused;
    Target target;
    if (!resolve(file, &target)) return CfgFound::failed;
    FolderLock folderLock;
    if (!folderLock.take(target)) return CfgFound::refused;
    removeDeadTemps(folderLock, target);

    CHAR *buf = nullptr;
    UINT32 size = 0;
    if (!cfgi_readFileLocked(target.path, CFG_MAX_FILE_SIZE + 1, &buf, &size))
        return CfgFound::failed;
    CfgOwnedBlock data(buf);
    const std::string_view text = cfgi_text(buf, size);
    key = key != nullptr ? key : "";
    element = element != nullptr ? element : "";

    size_t pos = 0;
    const CfgFound found = cfgi_findElement(text, key, element, &pos);
    if (found != CfgFound::yes) return found;
    // A malformed value is one that lookups pass over for the next file's, so the search goes on
    // to that file too.
    CFGi_VALUE_t value;
    if (!cfgi_readValue(text, pos, &value)) return CfgFound::failed;

    CfgOwnedBlock outBuf(static_cast<CHAR *>(CFGI_GET(CFG_MAX_FILE_SIZE + 1)));
    if (!outBuf) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failed");
        return CfgFound::refused;
    }
    OutText out(outBuf.get());
    const size_t valuePos = static_cast<size_t>(value.pValBegin - text.data());
    out.append(text.substr(0, valuePos));
    if (!printValues(value, pData, len, &out)) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error setting values [%s]", CFGi_error.text());
        return CfgFound::refused;
    }
    const size_t valueEnd = out.view().size();
    // The rest of the file, also what lies behind a stray NUL that the searches stop at.
    out.append(std::string_view(buf, size).substr(static_cast<size_t>(value.pValEnd - buf)));
    if (!out.fits()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error could not build output string");
        return CfgFound::refused;
    }
    if (out.view().empty()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "empty buffer");
        return CfgFound::refused;
    }
    if (!readsBack(cfgi_text(out.view().data(), out.view().size()), key, element, valuePos, value,
                   valueEnd, pData, len)) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error setting values [%s]", CFGi_error.text());
        return CfgFound::refused;
    }
    if (!replaceFile(target, out.view())) return CfgFound::refused;
    return lock.release() ? CfgFound::yes : CfgFound::refused;
}
