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
#include "err_internal.h"
#include "mem.h"

#define CFGI_GET(n) mem_get(__LINE__, "cfg", (n))
#define CFGI_RELEASE(p) mem_release(__LINE__, "cfg", (p))

// A buffer from mem_get, released on every path.
struct CfgiReleaser {
    void operator()(CHAR *p) const { CFGI_RELEASE(p); }
};
using CfgiBlock = std::unique_ptr<CHAR, CfgiReleaser>;

// The module's last-error record (source name "cfg", initially empty).
extern ModuleError CFGi_error;

// Kind of a value, from its layout and the first of "f", "d", "x", "s" in its format word.
enum class CfgiKind { quoted, f, d, x, s };

// One value's layout in a file's text, as one lookup or rewrite reads it.
struct CFGi_VALUE_t {
    const CHAR *pValBegin = nullptr;    // first character of the value text
    const CHAR *pValEnd = nullptr;      // the ";" or the closing double quote behind it
    UINT32 maxNum = 0;                  // N: most values a lookup returns
    UINT32 size = 0;                    // bytes per value in a result block
    CHAR wFormat[CFG_FORMAT_LEN] = {};  // the format word; empty for quoted text
    CHAR rFormat[CFG_FORMAT_LEN] = {};  // "%f", "%d", "0x%x", "%s"; empty for quoted text
    CfgiKind kind = CfgiKind::quoted;
};

// How a search in one file ended. `absent` failed without an error line of its own (no such
// record, or no such element anywhere behind the key); `failed` left one in CFGi_error;
// `unclosed` is a failure because the record runs to the end of the text without the empty line
// that closes it (the element lies behind the key, but cannot be found there).
// `refused` (rewrites only): the element is there, well-formed, but could not be rewritten, so
// the search stops rather than write the value into a later file that lookups read after this
// one.
enum class CfgiFound { yes, absent, failed, unclosed, refused };

// What a lookup that found no file with the element adds to its error line when some file had
// the record without its closing empty line.
constexpr const CHAR *kCfgiUnclosedNote = " (record not closed by an empty line)";

// The text of a file as the searches see it: up to its first NUL.
inline std::string_view cfgiText(const CHAR *data, size_t size) {
    const void *nul = std::memchr(data, '\0', size);
    return {data,
            nul != nullptr ? static_cast<size_t>(static_cast<const CHAR *>(nul) - data) : size};
}

// Finds element `element` of record `key` in `text`; on `yes`, *valuePos is the offset of the
// value (just behind the "=").
CfgiFound cfgi_findElement(std::string_view text, std::string_view key, std::string_view element,
                           size_t *valuePos);

// Reads the layout of the value at `valuePos`; false with an error line when it is malformed.
// Records the format word as the module's last one.
bool cfgi_readValue(std::string_view text, size_t valuePos, CFGi_VALUE_t *value);

// Parses the value into the caller's block or a new block (see cfg_getVal for pData and pLen).
bool cfgi_parseValues(const CFGi_VALUE_t &value, void *pData, UINT32 *pLen);

// Lookup of one element in one text, with the error wrapping of a lookup in one file.
CfgiFound cfgi_lookupText(std::string_view text, const CHAR *key, const CHAR *element, void *pData,
                          UINT32 *pLen);

// Lookup of a quoted text (the include names), without counting a block. Other value forms
// count as absent.
CfgiFound cfgi_lookupQuoted(std::string_view text, const CHAR *key, const CHAR *element,
                            std::string *out);

// A descriptor closed on every path.
class CfgiFd {
  public:
    explicit CfgiFd(int fd) : fd_(fd) {}
    ~CfgiFd();
    CfgiFd(const CfgiFd &) = delete;
    CfgiFd &operator=(const CfgiFd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens a database file for reading. Only a regular file is a database file: a FIFO, a device or
// a folder is refused. On failure: -1 with the open error line (a permission refused names the
// group or owner that may read it).
int cfgi_open(const std::string &file);
// Why this process may not read (write false) or write (write true) path when its mode is the
// reason: the group that may and that this process is not in, or the owner alone. "" when the
// mode is not the reason (or the process is root).
std::string cfgi_permissionHint(const std::string &path, bool write);

// Reads up to `most` bytes, fewer only at the end of the file; -1 on a read error.
long cfgi_readUpTo(int fd, CHAR *buf, size_t most);

// Reads a whole file (opened for reading and writing) into a new buffer of `bufSize` bytes
// (at least CFG_MAX_FILE_SIZE), NUL-terminated; the caller releases it with CFGI_RELEASE. The
// caller holds the module mutex.
bool cfgi_readFileLocked(const std::string &file, UINT32 bufSize, CHAR **buf, UINT32 *size);

// The same into the caller's buffer of at least CFG_MAX_FILE_SIZE + 1 bytes.
bool cfgi_readFileInto(const std::string &file, CHAR *buf, UINT32 *size);

// Lookup in one read-write file: the file is read under the module mutex, parsed outside it.
CfgiFound cfgi_lookupFile(const std::string &file, const CHAR *key, const CHAR *element,
                          void *pData, UINT32 *pLen);

// The layout of element `element` of record `key` in one read-write file (kind and N).
CfgiFound cfgi_layoutFile(const std::string &file, const CHAR *key, const CHAR *element,
                          CfgiKind *kind, UINT32 *maxNum);

// Rewrite of one element's value in one read-write file, under the module mutex throughout.
CfgiFound cfgi_rewriteFile(const std::string &file, const CHAR *key, const CHAR *element,
                           const void *pData, UINT32 len);

// Holds the module mutex (the `open` of the status record), which serialises file reads and
// rewrites. A failed lock or unlock leaves its error line.
class CfgiLock {
  public:
    CfgiLock();
    ~CfgiLock() { release(); }
    CfgiLock(const CfgiLock &) = delete;
    CfgiLock &operator=(const CfgiLock &) = delete;
    bool held() const { return held_; }
    // Unlocks early; false when the unlock fails.
    bool release();

  private:
    bool held_;
};

// The element name of include index `index` ("fn1" .. "fn128") and the number of indices.
constexpr UINT32 kCfgiIncludeIndices = 128;
std::string cfgi_includeElement(UINT32 index);

// The folder put in front of read-write include names, from "INCLUDE/PARAMS" "base" of the main
// file's text.
std::string cfgi_includeFolder(const std::string &mainFile, std::string_view mainText);

// The layout of the value that cfg_setVal would rewrite: searches the read-write files in its
// order. False with an error line when no file has the element in a form that reads.
bool cfgi_rewriteLayout(const CHAR *key, const CHAR *element, CfgiKind *kind, UINT32 *maxNum);

// Checking a whole database (cfgtool check): every problem that a station process would meet.

// One problem: its file, its line (0 for the file as a whole) and what is wrong.
struct CfgiProblem {
    std::string file;
    UINT32 line = 0;
    std::string text;
};

// One database file as a check sees it.
struct CfgiCheckedFile {
    std::string name;
    std::string_view text;
    bool readOnly = false;  // a cached read-only include
};

// The line number (from 1) of offset `pos` of `text`.
UINT32 cfgi_lineOf(std::string_view text, size_t pos);

// A check of the records that belong to another module (conduit records, for one): it reads
// the file's text and adds a problem for each record it cannot use. A module plugs its check
// into the table in cfg_check.cpp.
using CfgiRecordCheck = void (*)(const CfgiCheckedFile &file, std::vector<CfgiProblem> *problems);

// The conduit records' check (src/services/conduits/ipc_check.cpp).
void ipci_checkConduitRecords(const CfgiCheckedFile &file, std::vector<CfgiProblem> *problems);

// Opens the database whose main file is `mainFile` the way cfg_init does (main file, read-only
// and read-write includes) without stopping at the first problem, and checks every record of
// every file that opens: records closed by an empty line, found by their key, elements that
// lookups find and parse, then the other modules' record checks. Returns every problem in file
// order.
std::vector<CfgiProblem> cfgi_check(const std::string &mainFile);

// Test hook: called in a rewrite between writing the new file (named `temp`) and renaming it
// over the old one; null (the default) for none.
void cfgiSetBeforeRename(void (*hook)(const CHAR *temp));

// Status record updates; safe from any thread.
void cfgi_setFormat(std::string_view word);
void cfgi_countAlloc();

#endif  // CFG_INTERNAL_H
