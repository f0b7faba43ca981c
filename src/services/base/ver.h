/* Version registry: the build-information blocks of the program's modules and the program's
 * description lines, printed by the command-line options "-version" and "-desc". */
#ifndef VER_H
#define VER_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries a registry list can hold; element 0 of each list is its count as decimal text. */
#define VER_MAX_ENTRIES 1000

typedef struct {
    BOOL init; /* 1 once ver_init has run */
} VER_STAT_t;

/* The caller's copy of one registry list: entries 1..numElements (entry 0 is not written). The
 * texts are the registry's own constant texts, not copies. */
typedef struct {
    const CHAR *list[VER_MAX_ENTRIES + 1];
    UINT32 numElements;
} VER_INFO_t;

/* The three registry lists. A program defines them in the source the build generates for it
 * (psdlink_program_verinfo in cmake/VerInfo.cmake); a program that does not gets empty lists. */
extern const CHAR *ver_list[VER_MAX_ENTRIES + 1];
extern const CHAR *ver_headerDesc[VER_MAX_ENTRIES + 1];
extern const CHAR *ver_sourceDesc[VER_MAX_ENTRIES + 1];

/* Build-information block of the version module itself. */
extern const CHAR ver_verInfo[];

/* Counts the three lists and clears the entries past each count. Returns 0. */
UINT32 ver_init(void) SYS_NOEXCEPT;

/* 0 and a copy of ver_list; 0xbad00001 if ver_init has not run. */
UINT32 ver_info(VER_INFO_t *info) SYS_NOEXCEPT;

/* 0 and copies of ver_headerDesc and ver_sourceDesc; 0xbad00001 if ver_init has not run. */
UINT32 ver_descInfo(VER_INFO_t *headerDesc, VER_INFO_t *sourceDesc) SYS_NOEXCEPT;

UINT32 ver_stat(VER_STAT_t *stat) SYS_NOEXCEPT;

/* 0; the module's last code (when lastRetCode is not null) and its last-error text. */
UINT32 ver_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VER_H */
