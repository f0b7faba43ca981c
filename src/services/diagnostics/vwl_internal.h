// Inside the variable watch list: the configuration records, the symbol table, the listing and
// the value texts, shared by its source files (vwl.cpp, vwl_symtab.cpp, vwl_cfg.cpp,
// vwl_value.cpp, vwl_listing.cpp, vwl_thread.cpp) and the tests.
#ifndef VWL_INTERNAL_H
#define VWL_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.hpp"
#include "ipc.h"
#include "procmaps.hpp"
#include "vwl.h"
#include "vwl.hpp"
#include "vwlx.h"

#define VWL_LOG(levels, ...) log_print(__LINE__, "vwl", (levels), __VA_ARGS__)

extern ModuleError VWLi_error;

// Display formats: the text of a variable's "format" element.
typedef enum {
    VWLi_DATA_TYPE_INVALID = 0,
    VWLi_DATA_TYPE_CHAR = 1,
    VWLi_DATA_TYPE_BOOL = 2,
    VWLi_DATA_TYPE_STRING = 3,
    VWLi_DATA_TYPE_SINT8 = 4,
    VWLi_DATA_TYPE_UINT8 = 5,
    VWLi_DATA_TYPE_SINT16 = 6,
    VWLi_DATA_TYPE_UINT16 = 7,
    VWLi_DATA_TYPE_SINT32 = 8,
    VWLi_DATA_TYPE_UINT32 = 9,
    VWLi_DATA_TYPE_SINT64 = 10,
    VWLi_DATA_TYPE_UINT64 = 11,
    VWLi_DATA_TYPE_HEX8 = 12,
    VWLi_DATA_TYPE_HEX16 = 13,
    VWLi_DATA_TYPE_HEX32 = 14,
    VWLi_DATA_TYPE_FLOAT32 = 15,
    VWLi_DATA_TYPE_FLOAT64 = 16
} VWLi_DATA_TYPE_t;

// The format of a configuration text; VWLi_DATA_TYPE_INVALID for any other text.
VWLi_DATA_TYPE_t vwli_dataType(std::string_view text);
// Bytes of one element (1 for STRING: element k starts k bytes further).
size_t vwli_elementSize(VWLi_DATA_TYPE_t type);
// The colour sequence of a configuration text; "" for any other text.
const CHAR *vwli_colorCode(std::string_view text);

// One watched variable.
typedef struct {
    UINT32 init;                       // 1 when the symbol was found and address is valid
    CHAR name[VWL_NAME_LEN];           // the name as configured (shown)
    CHAR actualVarName[VWL_NAME_LEN];  // name cut before its first '.', then its first '-'
    UINT32 byteOffset;                 // added after the pointers are followed
    UINT32 arrayLen;                   // elements shown (at least one)
    UINT32 dataType;                   // a VWLi_DATA_TYPE_t
    UINT32 pointerLvl;                 // pointer levels followed (host pointer width)
    uintptr_t address;                 // symbol value plus the load bias
    CHAR colorCode[VWL_COLOR_LEN];     // colour sequence, "" for none
} VWLi_VAR_INFO_t;

// A whole configuration.
typedef struct {
    BOOL init;  // 1: a new configuration is ready for the watch thread
    UINT32 columnMode;
    UINT32 sampleRate;  // microseconds
    UINT32 isScreenOut;
    UINT32 isTimeDisp;
    UINT32 isColorEnabled;
    IPC_CONDUIT_t inCond;  // display conduit, 0 for none
    UINT32 varCount;
    UINT32 formatLen;  // longest configured name
    FILE *fd;          // the log file, or NULL
    VWLi_VAR_INFO_t varList[VWL_MAX_VARS];
} VWLi_VAR_LIST_INFO_t;

// One data symbol of the executable: its value (without the load bias) and its name cut before
// its first '.'.
typedef struct {
    uintptr_t address;
    CHAR name[VWL_NAME_LEN];
} VWLi_SYM_TABLE_t;

// ---- Symbol table (vwl_symtab.cpp) -------------------------------------------------------

// Reads the data symbols of `path` into `table` (at most VWL_MAX_SYMBOLS), with the message texts
// logged; the load bias of the running executable into `bias`. False on failure.
bool vwli_getSymTable(const CHAR *path, std::vector<VWLi_SYM_TABLE_t> &table, uintptr_t &bias);

// ---- Value texts (vwl_value.cpp) -----------------------------------------------------------

// The value text of element k of `var`, reading only inside `mem`; at most
// VWL_VALUE_TEXT_LEN - 1 characters.
std::string vwli_getVal(const VWLi_VAR_INFO_t &var, UINT32 k, const ProgramMemory &mem);

// ---- The listing (vwl_listing.cpp) ---------------------------------------------------------

// A listing that never grows past VWLX_DATA_DISP_LEN - 1 characters: the first piece that does
// not fit and every later one are left out.
class VwlListing {
  public:
    void append(std::string_view piece);
    void clear() {
        text_.clear();
        full_ = false;
    }
    const std::string &text() const { return text_; }
    bool full() const { return full_; }

  private:
    std::string text_;
    bool full_ = false;
};

// "MM-DD-YY HH:MM:SS:mmm\n\r" in local time.
std::string vwli_getDateTime();

// One cycle's output: the listing, and what goes to the log file.
struct VwlCycle {
    VwlListing listing;
    std::string file;
};
// The column mode header row ("TimeStamp" and the names, "%-25s " each, and a line end).
std::string vwli_columnHeader(const VWLi_VAR_LIST_INFO_t &cfg);
// Builds one cycle (steps b to e, f's row end) with `now` as the date and time text.
void vwli_buildCycle(const VWLi_VAR_LIST_INFO_t &cfg, const ProgramMemory &mem,
                     std::string_view now, VwlCycle &out);

// ---- The thread (vwl_thread.cpp) and the configuration (vwl_cfg.cpp) -------------------------

void *vwli_watchThread(void *arg);
// Hands a new configuration and its control conduit to the watch thread (init set last, under
// the hand-over lock); the thread owns cfg.fd from here on.
void vwli_handOver(const VWLi_VAR_LIST_INFO_t &cfg, IPC_CONDUIT_t ctrl);
// The symbol table and load bias loaded by vwl_init (under the hand-over lock).
bool vwli_resolve(VWLi_VAR_INFO_t &var);
// Listings built so far.
UINT32 vwli_cycles();

#endif  // VWL_INTERNAL_H
