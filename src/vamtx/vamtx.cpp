/*
 * Filename: vamtx.cpp
 *
 * Description:  VAM Link
 *
 * The PSD link process: receives program service data from a PSD source on UDP port 11000 and
 * relays each message, re-rendered, to the local audio transmit process as an EL message; answers
 * the station's control messages on its control conduit.
 *
 */
#include "vamtx.h"

#include <cstdio>
#include <cstdlib>

#include "clp.h"
#include "eltchan.h"
#include "log.h"
#include "sys.h"
#include "vamtcm.h"
#include "vamtdi.h"

#define VAMTX_LOG(fileLvl, dispLvl, ...) \
    log_print(__LINE__, "vamtx", LOG_LEVELS(fileLvl, dispLvl), __VA_ARGS__)

namespace {

constexpr const CHAR *kSource = "vamtx";

// The process's one EL channel, created here and handed to the relay.
ELTCHAN_t VAMTXi_elChan = nullptr;

// The two threads; the list lives as long as they do.
CHAR kRelayName[] = "vamtdi_exec";
CHAR kCommandName[] = "vamtcm_exec";
CHAR kEndName[] = SYS_END_LIST_NAME;
SYS_THREAD_t VAMTXi_threadList[3];

// The parsed command line, kept for the life of the process.
CLP_INFO_t clpInfo;

void fillThreadList() {
    VAMTXi_threadList[0] = SYS_THREAD_t{};
    VAMTXi_threadList[0].name = kRelayName;
    VAMTXi_threadList[0].func = vamtdi_exec;
    VAMTXi_threadList[1] = SYS_THREAD_t{};
    VAMTXi_threadList[1].name = kCommandName;
    VAMTXi_threadList[1].func = vamtcm_exec;
    VAMTXi_threadList[2] = SYS_THREAD_t{};
    VAMTXi_threadList[2].name = kEndName;
}

}  // namespace

UINT32 vamti_sysInit(void) {
    if (eltchan_init(&VAMTXi_elChan) != 1) {
        VAMTX_LOG(255, 255, "eltchan_init failed Vam");
        return 2;
    }
    if (vamtdi_init(VAMTXi_elChan) != 1) {
        VAMTX_LOG(255, 255, "vamtx: DI init fail");
        return 2;
    }
    if (clpInfo.smonFlag == 1 && vamtdi_regMonitor(VAMTXi_elChan) != 1)
        VAMTX_LOG(255, 255, "the system monitor refused the EL channel or the relay counters");
    return 1;
}

UINT32 vamti_execInit(int argc, char **argv, char **) {
    fillThreadList();
    vamtdi_catchExitSignals();
    if (sys_init(kSource, __LINE__, argc, argv, &clpInfo, nullptr, 1, nullptr) != SYS_OK) {
        std::fprintf(stderr, "%s:%d: sys_init failed\n", kSource, __LINE__);
        return 2;
    }
    if (vamti_sysInit() != 1) {
        VAMTX_LOG(255, 255, "error on sysInit in the execInit function of vamtx");
        std::exit(1);
    }
    if (sys_setupThreads(VAMTXi_threadList) != SYS_OK) {
        VAMTX_LOG(255, 255, "error on setupThreads execInit function of vamtx");
        std::exit(1);
    }
    VAMTX_LOG(1, 1, "waiting for threads to join ");
    sys_joinThreads(VAMTXi_threadList);
    return 1;
}

int main(int argc, char **argv, char **envv) {
    vamti_execInit(argc, argv, envv);
    return 1;
}
