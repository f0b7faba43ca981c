/* Configuration database: every setting of a station process, found by a record key and an
 * element name in plain text files (a main file and the files it includes), parsed into typed
 * values, and rewritten in place.
 *
 *   SINT32 *ports = NULL;
 *   UINT32 n = 0;
 *   if (cfg_getVal("NET/PORTS", "list", &ports, &n) == CFG_OK) {
 *       ... ports[0] .. ports[n - 1] ...
 *       cfg_free(&ports);
 *   }
 *
 * Every operation returns CFG_OK (1) on success and CFG_ERROR (0xbad00002) on any failure, with
 * the error line available through cfg_error. */
#ifndef CFG_H
#define CFG_H

#include <pthread.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CFG_OK 1u
#define CFG_ERROR 0xbad00002u

/* A database file must be smaller than this many bytes. */
#define CFG_MAX_FILE_SIZE 65536u
/* Largest count N a value list may declare in "(N)". */
#define CFG_MAX_COUNT 65536u
/* Longest file name the status record keeps, NUL included. */
#define CFG_NAME_LEN 1024u
/* Longest format word, NUL included. */
#define CFG_FORMAT_LEN 8u
/* One text area of an "%s" list; longer texts are cut to CFG_TEXT_LEN - 1 characters. */
#define CFG_TEXT_LEN 500u
/* Bytes per value in a result block: numbers ("%f", "%d", "0x%x") and "%s" list texts (a text
 * pointer plus its text area). A caller's block holds N such values; quoted text needs its
 * length plus one. */
#define CFG_NUM_VALUE_SIZE 4u
#define CFG_TEXT_VALUE_SIZE (sizeof(CHAR *) + CFG_TEXT_LEN)

typedef struct {
    BOOL init;                   /* 1 once cfg_init has succeeded */
    UINT32 allocCount;           /* result blocks the module allocated since cfg_init */
    CHAR fileName[CFG_NAME_LEN]; /* the main file's name */
    CHAR format[CFG_FORMAT_LEN]; /* format word of the last value parsed; "%s" for quoted text */
    pthread_mutex_t open;        /* copy of the module's file mutex */
} CFG_STAT_t;

/* Opens the database whose main file is pFileName: checks that the file opens for reading and
 * writing, loads the read-only includes listed in "INCLUDES/RD" into memory, and builds the list
 * of read-write files (the main file, then the includes of "INCLUDES/RW" under the folder of
 * "INCLUDE/PARAMS" "base"). Runs once, before other threads read settings. */
UINT32 cfg_init(const CHAR *pFileName) SYS_NOEXCEPT;

/* Finds element pElement of record pKey, searching the read-only includes first, then the main
 * file and the read-write includes, and parses its value. pData is the address of a block
 * pointer: when that pointer is not NULL the values are written into the caller's block (which
 * must be large enough, see the value sizes above); when it is NULL the module allocates the
 * block, stores its address there, and the caller releases it with cfg_free. pLen, when not
 * NULL, receives the number of values parsed (0 for quoted text). On failure neither is
 * written. */
UINT32 cfg_getVal(const CHAR *pKey, const CHAR *pElement, void *pData, UINT32 *pLen) SYS_NOEXCEPT;

/* As cfg_getVal, but looks first in the read-only include whose base name (the part of its name
 * after the last "/") is `file`, then in the read-write files only. */
UINT32 cfg_getValF(const CHAR *file, const CHAR *pKey, const CHAR *pElement, void *pData,
                   UINT32 *pLen) SYS_NOEXCEPT;

/* Rewrites the value of element pElement of record pKey in the first read-write file that has
 * it, printed with the element's own format word. pData holds `len` values: 4-byte numbers
 * (FLOAT32, SINT32, UINT32) for "%f", "%d" and "%x" values, text pointers for "%s" lists, or one
 * text for quoted text. The file is replaced whole (a new file in the same folder renamed over
 * it, through a symbolic link to the file it names), so that a reader sees the old or the new
 * text, never a part; rewrites from several processes hold a lock on the folder from the read to
 * the rename, so none is lost. A rewrite that would make the file CFG_MAX_FILE_SIZE bytes or
 * larger, or a value that would change the file's records or not read back as given (a line
 * feed in quoted text, an empty "%s" text or one holding a separator), is refused and leaves the
 * file unchanged. */
UINT32 cfg_setVal(const CHAR *pKey, const CHAR *pElement, const void *pData,
                  UINT32 len) SYS_NOEXCEPT;

/* Releases a block that a lookup allocated; pData is the address of the block pointer, which is
 * set to NULL. A NULL block pointer is an error. */
UINT32 cfg_free(void *pData) SYS_NOEXCEPT;

/* Points *pFormat at the format word of the last value parsed (a module buffer that the next
 * parse in any thread overwrites). */
UINT32 cfg_getFormat(CHAR **pFormat) SYS_NOEXCEPT;

/* Copies the module's status record. */
UINT32 cfg_stat(CFG_STAT_t *pStat) SYS_NOEXCEPT;

/* Always CFG_OK: the module's last code (when pCode is not NULL) and its last error line. */
UINT32 cfg_error(UINT32 *pCode, CHAR **pText) SYS_NOEXCEPT;

/* Build-information block of the configuration module. */
extern const CHAR cfg_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* CFG_H */
