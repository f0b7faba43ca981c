// sys_init, on top of every layer of the services: the services in their fixed order
// (sysi_startServices), then the optional diagnostic facilities that the command line asks for,
// then the caller's threads.
#include "cons.h"
#include "diag.h"
#include "log.h"
#include "mem.h"
#include "mmgr.h"
#include "smon.h"
#include "sys.h"
#include "sys.hpp"
#include "vwl.h"

namespace {

constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;

// Where the optional diagnostic facilities start, in this order, each only when its switch is
// set and each failure logged (under SYSi_file, line 0) without stopping start-up:
//   1. clp.console          ("-console")       cons_init()                 "cons_init failed"
//   2. clp.vwlFile not ""   ("-vwl filename")  vwl_init(argv0), vwl_start  "vwl_init failed" /
//                                                                          "vwl_start failed"
//   3. clp.diag             ("-diag")          diag_init(argv0)            "diag_init failed"
//   4. clp.smonFlag         ("-smon")          smon_init()                 "smon_init failed"
//   5. clp.memaTimeout > 0  ("-mema timeout")  mem_init(name, timeout)     "mem_init failed"
//   6. the same             mmgr_debug(name), whether or not 5 succeeded   "mem_debug failed"
void startFacilities(const CLP_INFO_t &clp, const CHAR *argv0) {
    const auto failed = [](const CHAR *text) { log_print(0, SYSi_file, kAlways, "%s", text); };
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

}  // namespace

UINT32 sys_init(const CHAR *fileName, UINT32 lineNum, SINT32 argc, CHAR **argv, CLP_INFO_t *clpInfo,
                CLP_USAGE_FUNC_t usageFuncPtr, BOOL initLogCsu, SYS_THREAD_t *list) SYS_NOEXCEPT {
    CLP_INFO_t localClp;
    CLP_INFO_t *clp = clpInfo != nullptr ? clpInfo : &localClp;
    if (sysi_startServices(fileName, lineNum, argc, argv, clp, usageFuncPtr, initLogCsu) != SYS_OK)
        return SYS_ERROR;
    startFacilities(*clp, argc > 0 && argv != nullptr ? argv[0] : nullptr);
    sysi_markStarted();
    if (list != nullptr && sys_setupThreads(list) != SYS_OK) return SYS_ERROR;
    return SYS_OK;
}
