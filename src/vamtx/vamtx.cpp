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
#include <string>
#include <string_view>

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

constexpr const char *kHelp =
    "usage: vamtx [-config FILE] [-verbose LEVEL] [-log LEVEL] [-smon] [-mema SECONDS]\n"
    "             [-diag] [-vwl FILE] [-console] [-clp] [-desc] [-version]\n"
    "       vamtx --help | --version\n"
    "\n"
    "The PSD link: receives PSD messages on UDP port 11000, checks them, and relays each to the\n"
    "audio transmit process at 127.0.0.1:10000 as an EL message; answers control messages on\n"
    "the conduit vamtxCtrlIn of the configuration database FILE (default olmo.cfg in the working\n"
    "folder; the service runs it with /etc/psdlink/olmo.cfg). Under systemd (NOTIFY_SOCKET) it\n"
    "reports readiness, its counters and watchdog pings.\n"
    "\n"
    "  -config FILE     the configuration database\n"
    "  -verbose LEVEL   records up to LEVEL on standard output\n"
    "  -log LEVEL       records up to LEVEL to the log collector\n"
    "  -smon            the system monitor's records\n"
    "  -mema SECONDS    memory records after SECONDS\n"
    "  -diag, -vwl FILE, -console   the diagnostic thread, a watch list, single keys\n"
    "  -clp, -desc, -version        the parsed command line, descriptions, build blocks\n"
    "  --help, --version            this text, or one line with the version\n"
    "An argument vamtx does not know is reported on start-up, one line each, and ignored.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM (and after the informational options); 1 when\n"
    "start-up fails (the reason is logged).\n";

// --help and --version, answered before anything starts. True when argv[1] was one of them.
bool answeredBeforeStartUp(int argc, char **argv) {
    if (argc < 2) return false;
    const std::string_view arg = argv[1];
    if (arg == "--help") {
        std::fputs(kHelp, stdout);
        return true;
    }
    if (arg == "--version") {
        std::printf("vamtx (psdlink) %s\n", PSDLINK_VERSION);
        return true;
    }
    return false;
}

// Arguments the command line handed on are not used by vamtx: each is named, so that a typo
// does not pass unseen. Bytes outside printable ASCII are shown as '?'.
void warnUnused() {
    for (UINT32 i = 1; i < clpInfo.argc && i < CLP_MAX_ARGS; ++i) {
        if (clpInfo.argv[i] == nullptr) continue;
        std::string shown = clpInfo.argv[i];
        for (char &c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                c = '?';
        VAMTX_LOG(255, 255, "warning: argument '%s' is not a switch of vamtx and is ignored",
                  shown.c_str());
    }
}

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
    warnUnused();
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
    if (answeredBeforeStartUp(argc, argv)) return 0;
    vamti_execInit(argc, argv, envv);
    return 1;
}
