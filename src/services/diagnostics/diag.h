/* Diagnostic command thread: an optional thread that lets a diagnostic client on the same machine
 * (tools/diagctl) read and write the running program's own variables and change its variable
 * watch list. Commands arrive as conduit messages on the input conduit "<NAME>DiagCmdIn" (NAME:
 * the executable's file name cut before its first '.') and are answered on "diagxRspIn"; both are
 * defined in the configuration database.
 *
 *   if (diag_init(argv[0]) != DIAG_OK) ...;   // sys_init does this for "-diag"
 *
 * Safety rules, checked for every command:
 *   - a command is served only when it comes from this machine: the command conduit is a pipe,
 *     file, standard input or shared-memory conduit, or a udp conduit whose sender is a loopback
 *     address (127.0.0.0/8); tcp and serial command conduits are refused by diag_init;
 *   - every address touched (the variable, each pointer followed, the bytes copied) must lie in
 *     the program's own data as /proc/self/maps shows it at the time of the command: the
 *     executable's data and bss and the heap for reads, their writable part for writes;
 *   - a body must be exactly as long as its fields say (a WRITE carries bytesToWrite data bytes).
 * A refused command is answered with DIAG_ERROR and a text, and logged.
 *
 * Address forms: READ and WRITE carry a 32-bit address, which reaches a program linked at fixed
 * addresses (below 4 GiB). READ_WIDE and WRITE_WIDE carry it as 64 bits. A client sends INFO
 * first: its answer gives the process's pointer width (a width above 4 means the wide forms are
 * there for addresses above 4 GiB), its load bias (added to a symbol's value from the executable
 * file gives the variable's address), its process ID and executable path.
 *
 * All body numbers are little-endian (the host's order); texts are NUL-terminated. The answer to
 * a command has the command's id, `to` and `from` swapped, rsp 0, and desc cut to its first 27
 * characters followed by ":RSP". Operations return DIAG_OK (1) or DIAG_ERROR (2). */
#ifndef DIAG_H
#define DIAG_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_OK 1u
#define DIAG_ERROR 2u

/* Command identifiers (the message header's id). */
#define DIAG_VAR_READ_CMD_ID 0u
#define DIAG_VAR_WRITE_CMD_ID 1u
#define DIAG_VAR_LIST_CMD_ID 2u
#define DIAG_VAR_VWL_CMD_ID 3u
#define DIAG_VAR_INFO_CMD_ID 4u       /* empty body; answer DIAG_VAR_INFO_RSP_BODY_t */
#define DIAG_VAR_READ_WIDE_CMD_ID 5u  /* DIAG_VAR_READ_WIDE_CMD_BODY_t; answer as READ */
#define DIAG_VAR_WRITE_WIDE_CMD_ID 6u /* DIAG_VAR_WRITE_WIDE_CMD_BODY_t; answer as WRITE */

#define DIAG_DATA_LEN 31744u     /* data of a READ answer or a WRITE command; answer texts */
#define DIAG_EXE_NAME_LEN 150u   /* the executable path kept: 149 characters and a NUL */
#define DIAG_VWL_FILE_LEN 150u   /* watch-list file name of a VWL command */
#define DIAG_RSP_DESC_KEEP 27u   /* characters of a command's desc kept in its answer */
#define DIAG_MAX_CMD_BODY 31764u /* the largest command body (WRITE_WIDE) */

/* Thread and conduits. */
#define DIAG_THREAD_NAME "diagi_watchThread"
#define DIAG_CMD_CONDUIT_FORMAT "%sDiagCmdIn"
#define DIAG_RSP_CONDUIT "diagxRspIn"

/* Texts of the answers. */
#define DIAG_TEXT_UPDATED "successfully updated"
#define DIAG_TEXT_NULL_POINTER "<null pointer>"
#define DIAG_TEXT_BAD_COUNT "<invalid  no. of bytes value (%d) received >"
#define DIAG_TEXT_TOO_MANY "<no. of bytes value (%u) is more than %u>"
#define DIAG_TEXT_OUTSIDE "<address outside the program's data>"
#define DIAG_TEXT_NOT_WRITABLE "<address outside the program's writable data>"
#define DIAG_TEXT_BAD_LENGTH "<command body of %u bytes, expected %u>"
#define DIAG_TEXT_NOT_LOCAL "<commands are served only from this machine>"
#define DIAG_TEXT_VWL_OK "vwl_start successfully called for %s file"
#define DIAG_TEXT_VWL_FAILED "vwl_start failed for %s file"

/* The bodies, field by field (the structs show the order; the wire has no padding). */
typedef struct {
    UINT32 varAddress;
    UINT32 byteOffset;
    UINT32 pointerLvl;
    UINT32 bytesToRead;
} DIAG_VAR_READ_CMD_BODY_t; /* 16 bytes */

typedef struct {
    UINT32 retCode;
    UINT8 data[DIAG_DATA_LEN]; /* bytesToRead bytes, or a NUL-terminated text on failure */
} DIAG_VAR_READ_RSP_BODY_t;

typedef struct {
    UINT32 varAddress;
    UINT32 byteOffset;
    UINT32 bytesToWrite;
    UINT32 pointerLvl;
    UINT8 data[DIAG_DATA_LEN]; /* bytesToWrite bytes travel */
} DIAG_VAR_WRITE_CMD_BODY_t;   /* 16 + bytesToWrite bytes */

typedef struct {
    UINT32 retCode;
    CHAR errMsg[DIAG_DATA_LEN];
} DIAG_VAR_WRITE_RSP_BODY_t;

typedef struct {
    UINT8 unused;
} DIAG_VAR_LIST_CMD_BODY_t; /* empty: no body bytes travel */

typedef struct {
    UINT32 retCode;
    CHAR exeName[DIAG_EXE_NAME_LEN]; /* 4 + name length bytes travel (no NUL) */
} DIAG_VAR_LIST_RSP_BODY_t;

typedef struct {
    CHAR vwlFile[DIAG_VWL_FILE_LEN]; /* NUL-terminated within its 150 bytes */
} DIAG_VAR_VWL_CMD_BODY_t;

typedef struct {
    UINT32 retCode;
    CHAR errMsg[DIAG_DATA_LEN];
} DIAG_VAR_VWL_RSP_BODY_t;

typedef struct {
    UINT32 retCode;
    UINT32 pointerWidth; /* bytes of a pointer in the process (4 or 8) */
    UINT32 pid;
    UINT32 maxData;  /* DIAG_DATA_LEN */
    UINT64 loadBias; /* where the executable was loaded less where it was linked for */
    CHAR exeName[DIAG_EXE_NAME_LEN]; /* NUL-terminated; 24 + length + 1 bytes travel */
} DIAG_VAR_INFO_RSP_BODY_t;

typedef struct {
    UINT64 varAddress;
    UINT32 byteOffset;
    UINT32 pointerLvl;
    UINT32 bytesToRead;
} DIAG_VAR_READ_WIDE_CMD_BODY_t; /* 20 bytes */

typedef struct {
    UINT64 varAddress;
    UINT32 byteOffset;
    UINT32 bytesToWrite;
    UINT32 pointerLvl;
    UINT8 data[DIAG_DATA_LEN];
} DIAG_VAR_WRITE_WIDE_CMD_BODY_t; /* 20 + bytesToWrite bytes */

typedef struct {
    BOOL init;       /* 1 once diag_init started the thread */
    UINT32 commands; /* commands answered */
    UINT32 refused;  /* commands refused by the safety rules */
} DIAG_STAT_t;

/* Keeps processName (the executable path, at most 149 characters), opens "<NAME>DiagCmdIn" and
 * "diagxRspIn" and starts the thread DIAG_THREAD_NAME. DIAG_ERROR when a conduit does not open or
 * is of a kind that can reach other machines (tcp, serial), or when the thread does not start; a
 * second call after success changes nothing and returns DIAG_OK. */
UINT32 diag_init(const CHAR *processName) SYS_NOEXCEPT;

/* Copies the module's status. */
UINT32 diag_stat(DIAG_STAT_t *stat) SYS_NOEXCEPT;

/* DIAG_OK; the module's last code (when lastRetCode is not null) and its last error line. */
UINT32 diag_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the diagnostic command module. */
extern const CHAR diag_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* DIAG_H */
