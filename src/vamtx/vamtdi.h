/*
 * Filename: vamtdi.h
 *
 * Description: PSD relay
 *
 * The data path of vamtx: a thread that receives PSD messages on UDP port 11000 through the PSD
 * message library, checks and re-renders them, and sends each one to the audio transmit process
 * at 127.0.0.1:10000 as an EL message (two datagrams, see elmsg.h). It counts what it relays for
 * operators: a summary line every minute and at exit, and optionally a Prometheus text file.
 *
 * Settings (all optional), record "VAMTX/STATS":
 *   summarySeconds = %d : 60;          period of the summary line, 0 for none but the last
 *   prometheusFile = "/path/vamtx.prom"  rewritten atomically every prometheusSeconds
 *   prometheusSeconds = %d : 5;
 *   monitorMilliseconds = %d : 5000;   period of the system monitor's records (-smon)
 */
#ifndef VAMTDI_H
#define VAMTDI_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed endpoints of the relay. */
#define VAMTDI_PSD_PORT 11000
#define VAMTDI_EL_HOST "127.0.0.1"
#define VAMTDI_EL_PORT 10000
#define VAMTDI_EL_DEPTH 20

/* Opens the EL channel pVamChan (an ELTCHAN_t) with depth 20, the sending endpoint towards the
 * audio transmit process and the PSD receive port, and prepares the relay's records. Called once
 * before the thread starts; a second call does nothing. 1 or 2. */
UINT32 vamtdi_init(void *pVamChan);

/* The relay thread's body: loops for ever. args is not read. */
void *vamtdi_exec(void *args);

/* Lets SIGINT and SIGTERM end the process cleanly once the relay runs: the relay logs its last
 * summary and the process exits with status 0 (before the relay runs, or on a second signal,
 * the signal's default action). Called once, before sys_init, which keeps this handler as the
 * one it hands the signals on to. 1 or 2. */
UINT32 vamtdi_catchExitSignals(void);

/* Registers the EL channel pVamChan's queue and the relay's counters with the system monitor
 * (-smon), each with the period "monitorMilliseconds". 1, or 2 when the monitor refused one. */
UINT32 vamtdi_regMonitor(void *pVamChan);

/* Build-information block of the relay module. */
extern const CHAR vamtdi_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* VAMTDI_H */
