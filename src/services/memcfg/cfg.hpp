// The configuration database's surface for the code above it: the layout of one value in a
// file's text (read by the conduit table's record check), the layout a rewrite would write
// (cfgtool set), and the check of a whole database (cfgtool check).
#ifndef CFG_HPP
#define CFG_HPP

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cfg.h"

// Kind of a value, from its layout and the first of "f", "d", "x", "s" in its format word.
enum class CfgKind { quoted, f, d, x, s };

// One value's layout in a file's text, as one lookup or rewrite reads it.
struct CFGi_VALUE_t {
    const CHAR *pValBegin = nullptr;    // first character of the value text
    const CHAR *pValEnd = nullptr;      // the ";" or the closing double quote behind it
    UINT32 maxNum = 0;                  // N: most values a lookup returns
    UINT32 size = 0;                    // bytes per value in a result block
    CHAR wFormat[CFG_FORMAT_LEN] = {};  // the format word; empty for quoted text
    CHAR rFormat[CFG_FORMAT_LEN] = {};  // "%f", "%d", "0x%x", "%s"; empty for quoted text
    CfgKind kind = CfgKind::quoted;
};

// How a search in one file ended. `absent` failed without an error line of its own (no such
// record, or no such element anywhere behind the key); `failed` left one in CFGi_error;
// `unclosed` is a failure because the record runs to the end of the text without the empty line
// that closes it (the element lies behind the key, but cannot be found there).
// `refused` (rewrites only): the element is there, well-formed, but could not be rewritten, so
// the search stops rather than write the value into a later file that lookups read after this
// one.
enum class CfgFound { yes, absent, failed, unclosed, refused };

// Finds element `element` of record `key` in `text`; on `yes`, *valuePos is the offset of the
// value (just behind the "=").
CfgFound cfgi_findElement(std::string_view text, std::string_view key, std::string_view element,
                          size_t *valuePos);

// Reads the layout of the value at `valuePos`; false with an error line when it is malformed.
// Records the format word as the module's last one.
bool cfgi_readValue(std::string_view text, size_t valuePos, CFGi_VALUE_t *value);

// The layout of the value that cfg_setVal would rewrite: searches the read-write files in its
// order. False with an error line when no file has the element in a form that reads.
bool cfgi_rewriteLayout(const CHAR *key, const CHAR *element, CfgKind *kind, UINT32 *maxNum);

// Checking a whole database (cfgtool check): every problem that a station process would meet.

// One problem: its file, its line (0 for the file as a whole) and what is wrong.
struct CfgProblem {
    std::string file;
    UINT32 line = 0;
    std::string text;
};

// One database file as a check sees it.
struct CfgCheckedFile {
    std::string name;
    std::string_view text;
    bool readOnly = false;  // a cached read-only include
};

// The line number (from 1) of offset `pos` of `text`.
UINT32 cfgi_lineOf(std::string_view text, size_t pos);

// A check of the records that belong to another module (conduit records, for one): it reads
// the file's text and adds a problem for each record it cannot use. The caller of cfgi_check
// hands in the checks of the modules it knows (cfgtool: the conduit table's).
using CfgRecordCheck = void (*)(const CfgCheckedFile &file, std::vector<CfgProblem> *problems);

// Opens the database whose main file is `mainFile` the way cfg_init does (main file, read-only
// and read-write includes) without stopping at the first problem, and checks every record of
// every file that opens: records closed by an empty line, found by their key, elements that
// lookups find and parse, then `recordChecks` on each file. Returns every problem in file order.
std::vector<CfgProblem> cfgi_check(const std::string &mainFile,
                                   std::span<const CfgRecordCheck> recordChecks = {});

#endif  // CFG_HPP
