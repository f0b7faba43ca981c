// Process start-up below the facilities: sys_init's fixed order from the versions to the marker
// folder (sysi_startServices), the exit hook, and the module's status and error operations.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "ipc.h"
#include "ipc.hpp"
#include "log.h"
#include "sys_internal.h"
#include "threadname.hpp"
#include "tmr.h"
#include "ver.h"

constinit ModuleError SYSi_error{"sys"};
// Filled by sysi_startServices with the caller's file name (up to 127 characters); exitHook logs
// under it.
CHAR SYSi_file[128] = {};
// The -processName value, cut to 79 characters; ipc_init is given this copy.
CHAR SYSi_clpProcName[80] = {};

namespace {

constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;
// An ipc_open result that start-up accepts, as it does 0.
constexpr UINT32 kIpcAlreadyOpen = 0xbad00003;
constexpr const CHAR *kDefaultConfig = "olmo.cfg";
constexpr const CHAR *kLogRspConduit = "admxLogRspIn";

// Stays -1 until ipc_open fills it; sys_getLogRspIn hands out its address.
IPC_CONDUIT_t SYSi_logRspIn = -1;
// Set only by sysi_markStarted; sys_stat reports it.
bool SYSi_init = false;

// Logs a start-up failure under the caller's file and line and gives sys_init's result.
UINT32 startFailed(const CHAR *what) {
    SYSi_error.fail(__LINE__, SYS_ERROR, "%s", what);
    return SYS_ERROR;
}

void exitHook() {
    log_print(0, SYSi_file, kAlways, "exit");
}

}  // namespace

void sysi_makeMarkerDir() {
    const CHAR *dir = sysi_markerDir();
    // EEXIST is accepted, so a folder left from an earlier run passes. Other failures are only
    // logged, and start-up goes on.
    if (mkdir(dir, 0744) != 0 && errno != EEXIST) {
        CHAR buf[kErrnoTextLen];
        SYS_LOG(kAlways, "mkdir call failed for \"%s\" dir [ %s ]", dir, errnoText(errno, buf));
    }
}

// The steps run in order because each one needs an earlier one: cfg_init needs the -config value
// from clp_parse, and ipc_init needs the process name. The first failure returns SYS_ERROR and
// leaves the earlier steps in place.
UINT32 sysi_startServices(const CHAR *fileName, UINT32 lineNum, SINT32 argc, CHAR **argv,
                          CLP_INFO_t *clp, CLP_USAGE_FUNC_t usageFuncPtr, BOOL initLogCsu) {
    // A NULL caller name becomes "" in the failure lines and in SYSi_file.
    const CHAR *caller = fileName != nullptr ? fileName : "";
    const int line = static_cast<int>(lineNum);

    if (ver_init() != 0) {
        SYS_LOG(kAlways, "%s:%d: ver_init failed", caller, line);
        return startFailed("ver_init failed");
    }
    if (clp_init() != 0) {
        SYS_LOG(kAlways, "%s:%d: clp_init failed", caller, line);
        return startFailed("clp_init failed");
    }
    // A negative argc counts as 0 arguments.
    if (clp_parse(static_cast<UINT32>(argc < 0 ? 0 : argc), argv, usageFuncPtr, clp) != 0) {
        SYS_LOG(kAlways, "%s:%d: clp_parse failed: %s", caller, line, errorTextOf(clp_error));
        return startFailed("clp_parse failed");
    }
    std::snprintf(SYSi_clpProcName, sizeof SYSi_clpProcName, "%s", clp->processName);

    // An empty -config falls back to "olmo.cfg".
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
    // log_init runs only when initLogCsu is exactly 1. Its failure goes to stderr instead of
    // through SYS_LOG.
    if (initLogCsu == 1 && log_init(clp->log, clp->verbose, nullptr) != LOG_OK) {
        std::fprintf(stderr, "%s:%d:%s:%d: log_init failed - %s\n", caller, line, "sys", __LINE__,
                     errorTextOf(log_error));
        return startFailed("log_init failed");
    }
    if (tmr_init() != 1) {
        SYS_LOG(kAlways, "%s:%d: tmr_init failed: %s", caller, line, errorTextOf(tmr_error));
        return startFailed("tmr_init failed");
    }
    // Filled before atexit registers exitHook, so the exit line names this caller.
    std::snprintf(SYSi_file, sizeof SYSi_file, "%s", caller);
    if (sysi_installSignals(caller, lineNum) != SYS_OK) return startFailed("signal failed");
    if (std::atexit(exitHook) != 0) {
        SYS_LOG(kAlways, "%s:%d: atexit function failed", caller, line);
        return startFailed("atexit function failed");
    }
    sysi_makeMarkerDir();
    // The layers below the thread framework start their threads and name them through it.
    ipci_setThreadStart(sys_setupThreads);
    threadNameSet(sys_getThreadName);
    return SYS_OK;
}

void sysi_markStarted() {
    SYSi_init = true;
}

IPC_CONDUIT_t *sys_getLogRspIn(void) SYS_NOEXCEPT {
    return &SYSi_logRspIn;
}

UINT32 sys_stat(SYS_STAT_t *stat) SYS_NOEXCEPT {
    // A NULL stat is recorded as an error and refused with SYS_ERROR.
    if (stat == nullptr) return SYSi_error.fail(__LINE__, SYS_ERROR, "sys_stat called with NULL");
    stat->init = SYSi_init ? 1 : 0;
    stat->threadCount = sysi_threadCount();
    return SYS_OK;
}

UINT32 sys_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    SYSi_error.handOut(lastRetCode, lastErrorStr);
    return SYS_OK;
}
