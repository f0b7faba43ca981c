// Private pieces of the configuration database shared by its sources: the value found in a
// file's text, the lookup and rewrite steps on one text or one file, and the module's state.
#ifndef CFG_INTERNAL_H
#define CFG_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfg.h"
#include "cfg.hpp"
#include "err.hpp"
#include "mem.h"

#define CFGI_GET(n) mem_get(__LINE__, "cfg", (n))
#define CFGI_RELEASE(p) mem_release(__LINE__, "cfg", (p))

// A buffer from mem_get, released on every path.
struct CfgReleaser {
    void operator()(CHAR *p) const { CFGI_RELEASE(p); }
};
using CfgOwnedBlock = std::unique_ptr<CHAR, CfgReleaser>;

// The module's last-error record (source name "cfg", initially empty).
extern ModuleError CFGi_error;

// What a lookup that found no file with the element adds to its error line when some file had
// the record without its closing empty line.
constexpr const CHAR *kCfgUnclosedNote = " (record not closed by an empty line)";

// The text of a file as the searches see it: up to its first NUL.
inline std::string_view cfgi_text(const CHAR *data, size_t size) {
    const void *nul = std::memchr(data, '\0', size);
    return {data,
            nul != nullptr ? static_cast<size_t>(static_cast<const CHAR *>(nul) - data) : size};
}

// Parses the value into the caller's block or a new block (see cfg_getVal for pData and pLen).
bool cfgi_parseValues(const CFGi_VALUE_t &value, void *pData, UINT32 *pLen);

// Lookup of one element in one text, with the error wrapping of a lookup in one file.
CfgFound cfgi_lookupText(std::string_view text, const CHAR *key, const CHAR *element, void *pData,
                         UINT32 *pLen);

// Lookup of a quoted text (the include names), without counting a block. Other value forms
// count as absent.
CfgFound cfgi_lookupQuoted(std::string_view text, const CHAR *key, const CHAR *element,
                           std::string *out);

// A descriptor closed on every path.
class CfgFd {
  public:
    explicit CfgFd(int fd) : fd_(fd) {}
    ~CfgFd();
    CfgFd(const CfgFd &) = delete;
    CfgFd &operator=(const CfgFd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens a database file for reading and writing. Only a regular file is a database file: a FIFO,
// a device or a folder is refused (a FIFO opened for writing too would make the process its own
// writer and hang every read). On failure: -1 with the open error line.
int cfgi_open(const std::string &file);

// Reads up to `most` bytes, fewer only at the end of the file; -1 on a read error.
long cfgi_readUpTo(int fd, CHAR *buf, size_t most);

// Reads a whole file (opened for reading and writing) into a new buffer of `bufSize` bytes
// (at least CFG_MAX_FILE_SIZE), NUL-terminated; the caller releases it with CFGI_RELEASE. The
// caller holds the module mutex.
bool cfgi_readFileLocked(const std::string &file, UINT32 bufSize, CHAR **buf, UINT32 *size);

// The same into the caller's buffer of at least CFG_MAX_FILE_SIZE + 1 bytes.
bool cfgi_readFileInto(const std::string &file, CHAR *buf, UINT32 *size);

// Lookup in one read-write file: the file is read under the module mutex, parsed outside it.
CfgFound cfgi_lookupFile(const std::string &file, const CHAR *key, const CHAR *element, void *pData,
                         UINT32 *pLen);

// The layout of element `element` of record `key` in one read-write file (kind and N).
CfgFound cfgi_layoutFile(const std::string &file, const CHAR *key, const CHAR *element,
                         CfgKind *kind, UINT32 *maxNum);

// Rewrite of one element's value in one read-write file, under the module mutex throughout.
CfgFound cfgi_rewriteFile(const std::string &file, const CHAR *key, const CHAR *element,
                          const void *pData, UINT32 len);

// Holds the module mutex (the `open` of the status record), which serialises file reads and
// rewrites. A failed lock or unlock leaves its error line.
class CfgLock {
  public:
    CfgLock();
    ~CfgLock() { release(); }
    CfgLock(const CfgLock &) = delete;
    CfgLock &operator=(const CfgLock &) = delete;
    bool held() const { return held_; }
    // Unlocks early; false when the unlock fails.
    bool release();

  private:
    bool held_;
};

// The element name of include index `index` ("fn1" .. "fn128") and the number of indices.
constexpr UINT32 kCfgIncludeIndices = 128;
std::string cfgi_includeElement(UINT32 index);

// The folder put in front of read-write include names, from "INCLUDE/PARAMS" "base" of the main
// file's text.
std::string cfgi_includeFolder(const std::string &mainFile, std::string_view mainText);

// Test hook: called in a rewrite between writing the new file (named `temp`) and renaming it
// over the old one; null (the default) for none.
void cfgi_setBeforeRename(void (*hook)(const CHAR *temp));

// Status record updates; safe from any thread.
void cfgi_setFormat(std::string_view word);
void cfgi_countAlloc();

#endif  // CFG_INTERNAL_H
