/* Logging: text records shown on standard output and sent to the station's log collector,
 * event records for named tags, and binary data records over a shared-memory log conduit.
 *
 *   log_print(__LINE__, "vamtdi", LOG_LEVELS(1, 1), "received %u bytes", n);
 *   log_print(__LINE__, "vamtdi", LOG_LEVEL_ALWAYS, "cannot open port %d", port);
 *   log_event(__LINE__, "vamtdi", "PSD_RX", "message %u", seq);  (only while tag PSD_RX is on)
 *   log_data("PSD_RAW", bytes, len);
 *
 * The levels word packs the file level (bits 0-7), the display level (bits 8-15) and a value for
 * the collector (bits 16-23). A level of 0 keeps the record off that output; a level L passes
 * when L <= the output's maximum (exclusive mode off), when L equals the maximum (exclusive mode
 * on), or when L is 255. Records the collector cannot be reached with go to the system log.
 *
 * Every operation returns LOG_OK (0) on success and LOG_ERROR (0xbad00001) on failure, with the
 * error line available through log_error, except log_isTagEnabled and log_dumpTags. */
#ifndef LOG_H
#define LOG_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_OK 0u
#define LOG_ERROR 0xbad00001u

/* The levels word of log_print from a file level and a display level (0..255 each). */
#define LOG_LEVELS(fileLvl, dispLvl) ((UINT32)(((fileLvl)&0xffu) | (((dispLvl)&0xffu) << 8)))
/* Shown and sent whatever the maxima. */
#define LOG_LEVEL_ALWAYS 0xffffu

/* Longest formatted message and record line, terminating NUL included (longer ones are cut). */
#define LOG_LINE_LEN 1024u
/* Longest tag name, NUL included, and the number of tags the table holds. */
#define LOG_TAG_NAME_LEN 32u
#define LOG_MAX_TAGS 128u
/* Entries a tag list of log_eventL / log_dataL may hold before its terminating NULL. */
#define LOG_MAX_TAG_LIST 128u

typedef struct {
    BOOL userFileOnOff;       /* the user-file switch, copied into every record */
    BOOL doNothingFlag;       /* while 1, every logging call returns 0 at once */
    BOOL enableSingleSender;  /* data records use the single-sender (zero-copy) path */
    BOOL init;                /* 1 once log_init has succeeded */
    UINT32 maxFileLvl;        /* maximum file level */
    UINT32 maxDispLvl;        /* maximum display level */
    BOOL exclusiveFlag;       /* a level passes only when equal to the maximum */
    UINT32 logPrintFailCount; /* failed log_print calls */
    UINT32 logEventFailCount; /* failed log_event / log_eventL calls */
    UINT32 logDataFailCount;  /* failed data sends */
} LOG_STAT_t;

/* Controls of log_ctrl; where a value is taken, arg points at a UINT32 (a tag name for the tag
 * controls). */
typedef enum {
    LOG_SET_MAX_FILE_LVL = 0,
    LOG_SET_MAX_DISP_LVL = 1,
    LOG_SET_USER_FILE_LOG_ON = 2,
    LOG_SET_USER_FILE_LOG_OFF = 3,
    LOG_ENABLE_TAG = 4,
    LOG_DISABLE_TAG = 5,
    LOG_SET_DO_NOTHING_ON = 6,
    LOG_SET_DO_NOTHING_OFF = 7,
    LOG_SET_SINGLE_SENDER_ON = 8,
    LOG_SET_SINGLE_SENDER_OFF = 9,
    LOG_ENABLE_EXCLUSIVE_LOG = 10,
    LOG_DISABLE_EXCLUSIVE_LOG = 11,
    LOG_SET_MUTEX_RETRY_TIMEOUT = 12,
    LOG_SET_MUTEX_RETRY_COUNT = 13,
    LOG_C64_GET_CIR_BUFF_STAT = 14 /* not served: refused like an unknown control */
} LOG_CTRL_t;

/* Sets the maxima, reads "LOG/MUTEX", "LOG/UDP/CONDUIT", "LOG/SM/CONDUIT", "LOG" and the tags
 * "LOG/TAG/info0".."LOG/TAG/info127" from the configuration database and opens the UDP log
 * conduit when it is enabled. modelConfigName is not used (pass NULL). Runs once, at start-up,
 * before other threads log. */
UINT32 log_init(UINT32 maxFileLvl, UINT32 maxDispLvl, const CHAR *modelConfigName) SYS_NOEXCEPT;

/* A text record from source `file` (its name without extension) at `line`. */
UINT32 log_print(UINT32 line, const CHAR *file, UINT32 levels, const CHAR *format, ...) SYS_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/* An event record for one tag: sent to the collector only, and only while the tag is enabled
 * (0 and nothing done otherwise). */
UINT32 log_event(UINT32 line, const CHAR *file, const CHAR *tagName, const CHAR *format,
                 ...) SYS_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/* The same event record for each tag of a NULL-terminated list (at most LOG_MAX_TAG_LIST);
 * stops at the first failure. */
UINT32 log_eventL(UINT32 line, const CHAR *file, const CHAR *const *tagNames, const CHAR *format,
                  ...) SYS_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/* A data record of buffLen bytes for one tag over the shared-memory log conduit. LOG_ERROR
 * without an error line while data records are switched off ("LOG/SM/CONDUIT" "isEnabled"). */
UINT32 log_data(const CHAR *tagName, const void *buff, UINT32 buffLen) SYS_NOEXCEPT;

/* log_data for each tag of a NULL-terminated list (at most LOG_MAX_TAG_LIST); stops at the
 * first failure. */
UINT32 log_dataL(const CHAR *const *tagNames, const void *buff, UINT32 buffLen) SYS_NOEXCEPT;

/* 1 when the tag is known and enabled, else 0. */
BOOL log_isTagEnabled(const CHAR *tagName) SYS_NOEXCEPT;

/* Changes a setting (LOG_CTRL_t). */
UINT32 log_ctrl(LOG_CTRL_t ctrl, void *arg) SYS_NOEXCEPT;

/* Copies the status (nothing while the do-nothing switch is on). */
UINT32 log_stat(LOG_STAT_t *stat) SYS_NOEXCEPT;

/* The module's last code (when lastRetCode is not null) and the address of its last error line
 * (nothing while the do-nothing switch is on). */
UINT32 log_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT;

/* Prints the tag table to standard output, bucket by bucket. The result carries no meaning. */
UINT32 log_dumpTags(void) SYS_NOEXCEPT;

/* Build-information block of the logging module. */
extern const CHAR log_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* LOG_H */
