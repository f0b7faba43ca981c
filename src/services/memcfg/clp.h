/* Command-line parser: reads the process's command line once at start-up into one record, answers
 * the informational options itself (usage, build versions, descriptions) and hands options it
 * does not know on, in order, in the record's own argument list. */
#ifndef CLP_H
#define CLP_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of each text field and of each handed-on argument (79 characters and a NUL), and the
 * number of argv entries; longer texts are cut, further arguments dropped. */
#define CLP_STR_LEN 80
#define CLP_MAX_ARGS 80

typedef struct {
    CHAR processName[CLP_STR_LEN]; /* last "/"-separated part of argument 0; "??" by default */
    CHAR configFile[CLP_STR_LEN];  /* "-config filename" */
    CHAR vwlFile[CLP_STR_LEN];     /* "-vwl filename" */
    UINT32 log;                    /* "-log level": maximum file log level */
    UINT32 verbose;                /* "-verbose level": maximum display log level */
    FLOAT32 memaTimeout;           /* "-mema timeout", seconds */
    BOOL console;                  /* "-console" */
    BOOL diag;                     /* "-diag" */
    BOOL smonFlag;                 /* "-smon" */
    UINT32 argc;                   /* entries in argv */
    /* Entry 0: the process name; entries 1..argc-1: the arguments handed on. Buffers of
     * CLP_STR_LEN characters that the module owns and keeps for the life of the process. */
    CHAR *argv[CLP_MAX_ARGS];
} CLP_INFO_t;

typedef struct {
    BOOL init; /* 1 once clp_init has run */
} CLP_STAT_t;

/* Prints the program's own usage lines after the framework's; called with argument 0. */
typedef UINT32 (*CLP_USAGE_FUNC_t)(CHAR *argv0);

/* 0; sets the record to its defaults. */
UINT32 clp_init(void) SYS_NOEXCEPT;

/* Parses the command line into the module's record and copies it into *clpInfo; returns 0. After
 * "-help", "-h", "?", "-version", "-desc" or a value option without its value, it prints what
 * was asked for (and the usage on an error) and ends the process with exit status 0. */
UINT32 clp_parse(UINT32 argc, CHAR **argv, CLP_USAGE_FUNC_t usageFuncPtr,
                 CLP_INFO_t *clpInfo) SYS_NOEXCEPT;

/* 0 and a copy of the record once clp_parse has run; 0xbad00001 before. */
UINT32 clp_info(CLP_INFO_t *clpInfo) SYS_NOEXCEPT;

UINT32 clp_stat(CLP_STAT_t *stat) SYS_NOEXCEPT;

/* 0; the module's last code (when lastRetCode is not null) and its last-error text. */
UINT32 clp_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Build-information block of the command-line module. */
extern const CHAR clp_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* CLP_H */
