/* Variable watch list: an optional diagnostic thread that shows, at a configured rate, the
 * current values of chosen global and static variables of the running process. The variables are
 * named in the configuration database; their addresses come from the program's own symbol table
 * (read from the executable once, at vwl_init) plus the place where the program was loaded. Each
 * cycle builds one text listing and writes it to the terminal, to a log file and/or to a display
 * conduit that a viewer (vwlview) reads.
 *
 *   if (vwl_init(argv[0]) == VWL_OK) vwl_start("/opt/station/vwl/rxwatch.cfg");
 *   ...
 *   vwl_start("txwatch");   // later, from the diagnostic thread: watch something else
 *
 * vwl_start("dir/NAME.ext") reads the keys "VWL/NAME/..." through cfg_getValF with the
 * read-only include "NAME.cfg" first (see docs/diagnostics.md for the keys).
 *
 * Before any read, every address range is checked to lie inside the program's own data (the
 * executable's data and bss, and the heap); a variable outside them shows
 * VWL_TEXT_OUTSIDE instead of its value, and nothing is read there.
 *
 * Operations return VWL_OK (1) on success and VWL_ERROR (2) on failure. */
#ifndef VWL_H
#define VWL_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VWL_OK 1u
#define VWL_ERROR 2u

#define VWL_MAX_VARS 50         /* configuration entries var0 .. var49 */
#define VWL_MAX_SYMBOLS 5000    /* data symbols kept from the executable */
#define VWL_NAME_LEN 80         /* names: 79 characters and a NUL */
#define VWL_PNAME_LEN 150       /* the executable path: 149 characters and a NUL */
#define VWL_COLOR_LEN 8         /* a colour sequence and its NUL */
#define VWL_VALUE_TEXT_LEN 1024 /* one element's value text, NUL included */
#define VWL_MAX_POINTER_LVL 8   /* pointer levels a variable may follow */
/* Elements shown per variable: as many as the shortest values ("%c ") fill a full listing. */
#define VWL_MAX_ELEMENTS 15872

/* The thread's name (also the element of its scheduling attributes, "LOAD/PROCESS%d"). */
#define VWL_THREAD_NAME "vwli_watchThread"

/* Texts shown in place of a value. */
#define VWL_TEXT_NOT_FOUND "<variable not found>"
#define VWL_TEXT_NULL_POINTER "<null pointer>"
#define VWL_TEXT_UNKNOWN_FORMAT "<unknown format>"
#define VWL_TEXT_OUTSIDE "<outside the program's data>"

typedef struct {
    BOOL init;          /* 1 once vwl_init has loaded the symbol table */
    BOOL threadStarted; /* 1 once the watch thread runs */
    UINT32 symbolCount; /* data symbols kept from the executable */
    UINT32 varCount;    /* variables of the configuration the last vwl_start handed over */
    UINT64 loadBias;    /* added to every symbol's value: where the program was loaded */
    UINT32 cycles;      /* listings built since the thread started */
} VWL_STAT_t;

/* Reads the data symbols of processName, which must be the running program's executable (argv[0]
 * or "/proc/self/exe"), and starts the thread VWL_THREAD_NAME through sys_setupThreads. The
 * thread waits for the first configuration of vwl_start. VWL_ERROR when the symbol table cannot
 * be read or the thread does not start; a second call reloads the table and starts no second
 * thread. */
UINT32 vwl_init(const CHAR *processName) SYS_NOEXCEPT;

/* Reads the watch-list configuration NAME ("dir/NAME.ext" cut to NAME) and hands it to the watch
 * thread, which takes it at the start of its next cycle. VWL_ERROR when a required display
 * setting is missing or unusable or a conduit or the log file cannot be opened; a configuration
 * without variables changes nothing and returns VWL_OK. */
UINT32 vwl_start(const CHAR *vwlCfgFileName) SYS_NOEXCEPT;

/* Copies the module's status. */
UINT32 vwl_stat(VWL_STAT_t *stat) SYS_NOEXCEPT;

/* VWL_OK; the module's last code (when lastRetCode is not null) and its last error line. */
UINT32 vwl_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the watch-list module. */
extern const CHAR vwl_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* VWL_H */
