/* Messages between a process's variable watch list and its viewer (vwlview): a registration on
 * the viewer's control conduit, then one display message per cycle on the display conduit.
 * Both are conduit messages (ipc.h); their bodies are in the host's byte order.
 *
 *   registration: head.id VWLX_CTRL_REG_ID, head.desc "VWLX_CTRL_REG_ID", head.len 4,
 *                 body VWLX_CTRL_REGID_CMD_BODY_t (the sender's process ID)
 *   display:      head.id VWLX_DATA_DISP_ID, head.desc "VWLX_DATA_DISP_ID",
 *                 head.len 4 + text length + 1, body VWLX_DATA_DISP_BODY_CMD_t (process ID and
 *                 the NUL-terminated listing)
 *
 * The listing is the text the process prints on its terminal: ESC "[2J" ESC "[0;0H", an optional
 * line "Time = MM-DD-YY HH:MM:SS:mmm", then one line per variable, "name = value value ...",
 * names right-aligned, each line ending in "\n\r" (ESC "[1m" with a colour before the name and
 * ESC "[0m" after the values when colours are on). */
#ifndef VWLX_H
#define VWLX_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control conduit identifiers (head.id). Only the registration is ever sent by a process. */
#define VWLX_CTRL_REG_ID 0u
#define VWLX_CTRL_STAT_ID 1u
#define VWLX_CTRL_SET_IP_ADDR_ID 2u
/* Display conduit identifier (head.id). */
#define VWLX_DATA_DISP_ID 0u

#define VWLX_CTRL_REG_DESC "VWLX_CTRL_REG_ID"
#define VWLX_DATA_DISP_DESC "VWLX_DATA_DISP_ID"

/* The listing's room in a display body, NUL included. */
#define VWLX_DATA_DISP_LEN 31744u

typedef struct {
    UINT32 vwlxMsgId; /* the sending process's ID */
} VWLX_CTRL_REGID_CMD_BODY_t;

typedef struct {
    UINT32 vwlxMsgId;              /* the sending process's ID */
    CHAR data[VWLX_DATA_DISP_LEN]; /* the listing, NUL-terminated */
} VWLX_DATA_DISP_BODY_CMD_t;

#ifdef __cplusplus
}
#endif

#endif /* VWLX_H */
