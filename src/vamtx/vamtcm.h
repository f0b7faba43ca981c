/*
 * Filename: vamtcm.h
 *
 * Description: VAM Tx command manager
 *
 * The control port of vamtx: a thread that receives the station administrator's requests on the
 * conduit "vamtxCtrlIn", hands the system control messages (ping, shutdown, log status, log
 * levels) to the framework, and answers every request that still asks for a response on
 * "cmdxRspIn" with the generic response: the request's header and a zero-filled body of the
 * request's length (at most the response buffer's VAMTCM_RSP_BODY_LEN bytes).
 */
#ifndef VAMTCM_H
#define VAMTCM_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VAMTCM_CTRL_IN "vamtxCtrlIn"
#define VAMTCM_RSP_OUT "cmdxRspIn"
#define VAMTCM_RECV_TIMEOUT_MS 2000u
/* Body of the response message: the largest contiguous conduit body. */
#define VAMTCM_RSP_BODY_LEN 32592u

/* The thread's body; args is not used. Does not return; ends the process with status 1 when a
 * conduit cannot be opened. */
void *vamtcm_exec(void *args);

/* Build-information block of the command manager module. */
extern const CHAR vamtcm_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* VAMTCM_H */
