/* System control messages that every station process answers (conduit message ids
 * 0x80000000..0x80000004) and their bodies. Numbers are in the host's (little-endian) order; the
 * offsets and lengths below are the bodies as they travel.
 *
 *   id                              command body                      response body
 *   SYSMSG_CTRL_PING_ID             empty                             empty
 *   SYSMSG_CTRL_SHUTDOWN_ID         restart, reset, shutdown, console retCode (4 bytes)
 *   SYSMSG_CTRL_TBD_ID              reserved, answered as unknown     none
 *   SYSMSG_CTRL_GET_LOG_STATUS_ID   empty                             retCode, logDispLvl,
 *                                                                     logFileLvl, exclusive (16)
 *   SYSMSG_CTRL_SET_LOG_LEVELS_ID   logDispLvl, logFileLvl, exclusive retCode (4 bytes)
 *
 * A response keeps the request's id, swaps `to` and `from`, clears `rsp`, and carries the
 * request's desc cut to 27 characters followed by ":RSP". */
#ifndef SYSMSG_H
#define SYSMSG_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UINT32 SYSMSG_ID_t;

#define SYSMSG_CTRL_PING_ID 0x80000000u
#define SYSMSG_CTRL_SHUTDOWN_ID 0x80000001u
#define SYSMSG_CTRL_TBD_ID 0x80000002u
#define SYSMSG_CTRL_GET_LOG_STATUS_ID 0x80000003u
#define SYSMSG_CTRL_SET_LOG_LEVELS_ID 0x80000004u
/* The range sys_ctrlMsgHandler hands to sys_msgHandler. */
#define SYSMSG_CTRL_FIRST_ID SYSMSG_CTRL_PING_ID
#define SYSMSG_CTRL_LAST_ID SYSMSG_CTRL_SET_LOG_LEVELS_ID

/* The suffix of a response's desc and how much of the request's desc comes before it. */
#define SYSMSG_RSP_SUFFIX ":RSP"
#define SYSMSG_RSP_DESC_KEEP 27u

/* Ping: empty bodies (the member only makes the type a valid C structure). */
typedef struct {
    UINT8 unused;
} SYSMSG_CTRL_PING_BODY_CMD_t;
#define SYSMSG_CTRL_PING_CMD_LEN 0u
#define SYSMSG_CTRL_PING_RSP_LEN 0u

/* Shutdown. The command body is not examined. */
typedef struct {
    BOOL restart;
    BOOL reset;
    BOOL shutdown;
    BOOL console;
} SYSMSG_CTRL_SHUTDOWN_BODY_CMD_t;
#define SYSMSG_CTRL_SHUTDOWN_CMD_LEN 4u

typedef struct {
    UINT32 retCode; /* 1: response conduit opened, 2: not */
} SYSMSG_CTRL_SHUTDOWN_BODY_RSP_t;
#define SYSMSG_CTRL_SHUTDOWN_RSP_LEN 4u

/* Get log status: empty command; response offsets 0, 4, 8, 12. */
typedef struct {
    UINT32 retCode;
    UINT32 logDispLvl;
    UINT32 logFileLvl;
    BOOL exclusive;
} SYSMSG_CTRL_GET_LOG_STAT_RSP_BODY_t;
#define SYSMSG_CTRL_GET_LOG_STATUS_CMD_LEN 0u
#define SYSMSG_CTRL_GET_LOG_STAT_RSP_LEN 16u

/* Set log levels: command offsets 0, 4, 8 (9 bytes used). */
typedef struct {
    UINT32 logDispLvl;
    UINT32 logFileLvl;
    BOOL exclusive;
} SYSMSG_CTRL_SET_LOG_LVL_CMD_BODY_t;
#define SYSMSG_CTRL_SET_LOG_LVL_CMD_LEN 9u

typedef struct {
    UINT32 retCode;
} SYSMSG_CTRL_SET_LOG_LVL_RSP_BODY_t;
#define SYSMSG_CTRL_SET_LOG_LVL_RSP_LEN 4u

/* The largest response body; an output message handed to sys_msgHandler holds at least this. */
#define SYSMSG_CTRL_MAX_RSP_LEN 16u

#ifdef __cplusplus
}
#endif

#endif /* SYSMSG_H */
