/*
 * Filename: vamtx.h
 *
 * Description: VAM Tx
 *
 * The messages through which the command processor communicates with the PSD link process
 * vamtx: requests sent to its conduit "vamtxCtrlIn", answered on "cmdxRspIn". Besides the
 * system control messages every station process answers (sysmsg.h), vamtx knows these ids; it
 * answers each of them, when the request asks for a response, with the generic response.
 *
 */
#ifndef VAMTX_H
#define VAMTX_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { VAMTX_CTRL_START_MON_ID = 0, VAMTX_CTRL_STOP_MON_ID = 1 } VAMTX_CTRL_ID_t;

typedef struct {
    UINT32 retCode;
} VAMTX_CTRL_START_MON_RSP_t;

typedef struct {
    UINT8 unused; /* the command has no body */
} VAMTX_CTRL_STOP_MON_CMD_t;

typedef struct {
    UINT32 retCode;
} VAMTX_CTRL_STOP_MON_RSP_t;

/* The start-up of vamtx: framework, EL channel, relay, threads; returns once both threads
 * ended (2 when start-up failed). */
UINT32 vamti_execInit(int argc, char **argv, char **envv);

/* Creates the EL channel and initialises the PSD relay. 1 or 2. */
UINT32 vamti_sysInit(void);

/* Build-information block of the program. */
extern const CHAR vamtx_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* VAMTX_H */
