// Process start-up: sys_init's fixed order (versions, command line, configuration database,
// conduits, logging, timers, signals, exit hook, marker folder, optional facilities, threads),
// the exit hook, and the module's status and error operations.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "cons.h"
#include "diag.h"
#include "ipc.h"
#include "log.h"
#include "log_internal.h"
#include "mem.h"
#include "mmgr.h"
#include "smon.h"
#include "sys_internal.h"
#include "tmr.h"
#include "ver.h"
#include "vwl.h"

// The module's last-error record under the source name "sys": startFailed and sys_stat fill it,
// and sys_error hands it out.
constinit ModuleError SYSi_error{"sys"};
// The caller's file name, filled by sys_init only once tmr_init has succeeded, so an earlier
// failure leaves it empty; the exit hook and facility failures log under it, cut to 127 characters
// by snprintf.
CHAR SYSi_file[128] = {};
// The process name from the command line, copied right after parsing (cut to 79 characters) and
// before cfg_init, because ipc_init, mem_init and mmgr_debug take it from here.
CHAR SYSi_clpProcName[80] = {};

namespace {

constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;
// An ipc_open result that sys_init treats as success, the same as 0.
constexpr UINT32 kIpcAlreadyOpen = 0xbad00003;
// Used only when the command line gives an empty configFile.
constexpr const CHAR *kDefaultConfig = "olmo.cfg";
constexpr const CHAR *kLogRspConduit = "admxLogRspIn";

// Stays -1 until ipc_open fills it; sys_getLogRspIn hands out its address, so callers read the
// value as it is now, not a copy.
IPC_CONDUIT_t SYSi_logRspIn = -1;
// Set once the facilities have started but before the threads, so sys_stat reports 1 even when
// thread setup then fails.
bool SYSi_init = false;

// Logs a start-up failure under the caller's file and line and gives sys_init's result.
UINT32 startFailed(const CHAR *what) {
    SYSi_error.fail(__LINE__, SYS_ERROR, "%s", what);
    return SYS_ERROR;
}

// Registered with atexit only after SYSi_file is filled, so the "exit" line carries the caller's
// file name.
void exitHook() {
    log_print(0, SYSi_file, kAlways, "exit");
}

}  // namespace

// An existing folder counts as success; any other mkdir failure is only logged and start-up goes
// on.
void sysiMakeMarkerDir() {
    const CHAR *dir = sysiMarkerDir();
    if (mkdir(dir, 0744) != 0 && errno != EEXIST) {
        CHAR buf[kErrnoTextLen];
        SYS_LOG(kAlways, "mkdir call failed for \"%s\" dir [ %s ]", dir, errnoText(errno, buf));
    }
}

// Where the optional diagnostic facilities start, in this order, each only when its switch is
// set and each failure logged (under SYSi_file, line 0) without stopping start-up:
//   1. clp.console          ("-console")       cons_init()                 "cons_init failed"
//   2. clp.vwlFile not ""   ("-vwl filename")  vwl_init(argv0), vwl_start  "vwl_init failed" /
//                                                                          "vwl_start failed"
//   3. clp.diag             ("-diag")          diag_init(argv0)            "diag_init failed"
//   4. clp.smonFlag         ("-smon")          smon_init()                 "smon_init failed"
//   5. clp.memaTimeout > 0  ("-mema timeout")  mem_init(name, timeout)     "mem_init failed"
//   6. the same             mmgr_debug(name), whether or not 5 succeeded   "mem_debug failed"
void sysiStartFacilities(const CLP_INFO_t &clp, const CHAR *argv0) {
    const auto failed = [](const CHAR *text) { log_print(0, SYSi_file, kAlways, "%s", text); };
    // An empty name stands in for a missing argv[0], so vwl_init and diag_init never get a null.
    const CHAR *program = argv0 != nullptr ? argv0 : "";
    if (clp.console == 1 && cons_init() != CONS_OK) failed("cons_init failed");
    if (clp.vwlFile[0] != '\0') {
        if (vwl_init(program) != VWL_OK)
            failed("vwl_init failed");
        else if (vwl_start(clp.vwlFile) != VWL_OK)
            failed("vwl_start failed");
    }
    if (clp.diag == 1 && diag_init(program) != DIAG_OK) failed("diag_init failed");
    if (clp.smonFlag == 1 && smon_init() != SMON_OK) failed("smon_init failed");
    if (clp.memaTimeout > 0) {
        if (mem_init(SYSi_clpProcName, clp.memaTimeout) != 1) failed("mem_init failed");
        if (mmgr_debug(SYSi_clpProcName) != MMGR_OK) failed("mem_debug failed");
    }
}

// Every step before the marker folder is fatal: the first failure logs the caller's file and line,
// sets SYSi_error and returns SYS_ERROR. Steps that already succeeded are not undone.
UINT32 sys_init(const CHAR *fileName, UINT32 lineNum, SINT32 argc, CHAR **argv, CLP_INFO_t *clpInfo,
                CLP_USAGE_FUNC_t usageFuncPtr, BOOL initLogCsu, SYS_THREAD_t *list) SYS_NOEXCEPT {
    const CHAR *caller = fileName != nullptr ? fileName : "";
    const int line = static_cast<int>(lineNum);
    CLP_INFO_t localClp;
    // With a null clpInfo the parse results live only for this call; the process name survives
    // because it is copied into SYSi_clpProcName.
    CLP_INFO_t *clp = clpInfo != nullptr ? clpInfo : &localClp;

    if (ver_init() != 0) {
        SYS_LOG(kAlways, "%s:%d: ver_init failed", caller, line);
        return startFailed("ver_init failed");
    }
    if (clp_init() != 0) {
        SYS_LOG(kAlways, "%s:%d: clp_init failed", caller, line);
        return startFailed("clp_init failed");
    }
    // A negative argc is parsed as no arguments at all.
    if (clp_parse(static_cast<UINT32>(argc < 0 ? 0 : argc), argv, usageFuncPtr, clp) != 0) {
        SYS_LOG(kAlways, "%s:%d: clp_parse failed: %s", caller, line, errorTextOf(clp_error));
        return startFailed("clp_parse failed");
    }
    std::snprintf(SYSi_clpProcName, sizeof SYSi_clpProcName, "%s", clp->processName);

    if (cfg_init(clp->configFile[0] != '\0' ? clp->configFile : kDefaultConfig) != CFG_OK) {
        SYS_LOG(kAlways, "%s:%d: cfg_init failed: %s", caller, line, errorTextOf(cfg_error));
        return startFailed("cfg_init failed");
    }
    if (ipc_init(SYSi_clpProcName) != 0) {
        SYS_LOG(kAlways, "%s:%d: ipc_init failed: %s", caller, line, errorTextOf(ipc_error));
        return startFailed("ipc_init failed");
    }
    const UINT32 opened = ipc_open(const_cast<CHAR *>(kLogRspConduit), &SYSi_logRspIn);
    if (opened != 0 && opened != kIpcAlreadyOpen) {
        SYS_LOG(kAlways, "%s:%d: ipc_open failed: %s", caller, line, errorTextOf(ipc_error));
        return startFailed("ipc_open failed");
    }
    // Logging comes up only when initLogCsu is 1. Its own failure is written to stderr, since the
    // log cannot be relied on at that point.
    if (initLogCsu == 1 && log_init(clp->log, clp->verbose, nullptr) != LOG_OK) {
        std::fprintf(stderr, "%s:%d:%s:%d: log_init failed - %s\n", caller, line, "sys", __LINE__,
                     errorTextOf(log_error));
        return startFailed("log_init failed");
    }
    if (tmr_init() != 1) {
        SYS_LOG(kAlways, "%s:%d: tmr_init failed: %s", caller, line, errorTextOf(tmr_error));
        return startFailed("tmr_init failed");
    }
    std::snprintf(SYSi_file, sizeof SYSi_file, "%s", caller);
    if (sysiInstallSignals(caller, lineNum) != SYS_OK) return startFailed("signal failed");
    if (std::atexit(exitHook) != 0) {
        SYS_LOG(kAlways, "%s:%d: atexit function failed", caller, line);
        return startFailed("atexit function failed");
    }
    sysiMakeMarkerDir();
    sysiStartFacilities(*clp, argc > 0 && argv != nullptr ? argv[0] : nullptr);
    SYSi_init = true;
    // A thread setup failure returns SYS_ERROR even though SYSi_init is already true.
    if (list != nullptr && sys_setupThreads(list) != SYS_OK) return SYS_ERROR;
    return SYS_OK;
}

IPC_CONDUIT_t *sys_getLogRspIn(void) SYS_NOEXCEPT {
    return &SYSi_logRspIn;
}

UINT32 sys_stat(SYS_STAT_t *stat) SYS_NOEXCEPT {
    // A null stat leaves an error line and returns what fail gives for SYS_ERROR.
    if (stat == nullptr) return SYSi_error.fail(__LINE__, SYS_ERROR, "sys_stat called with NULL");
    stat->init = SYSi_init ? 1 : 0;
    stat->threadCount = sysiThreadCount();
    return SYS_OK;
}

// Always SYS_OK; the last code and its text come from SYSi_error.
UINT32 sys_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    SYSi_error.handOut(lastRetCode, lastErrorStr);
    return SYS_OK;
}
