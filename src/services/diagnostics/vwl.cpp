// The variable watch list module: vwl_init (symbol table and thread), the hand-over of a
// configuration to the watch thread, the status and error operations, and the exit hook that
// leaves the terminal's colours as they were.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cboundary.hpp"
#include "log.h"
#include "sys.h"
#include "vwl_internal.h"
#include "vwl_state_internal.h"

constinit ModuleError VWLi_error{"vwl"};
CHAR VWLi_pName[VWL_PNAME_LEN] = {};

// Never destroyed: the watch thread runs on while the process exits.
VwlState &vwli_state() {
    static VwlState &state = *new VwlState;
    return state;
}

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);

// The one-entry thread list; it stays valid while the thread lives.
SYS_THREAD_t VWLi_thread[2] = {
    {const_cast<CHAR *>(VWL_THREAD_NAME), vwli_watchThread, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

// At exit: no listing is printed any more, and one that had colours is followed by a reset, so
// that the terminal keeps none of them.
void restoreTerminal() {
    VwlState &st = vwli_state();
    std::lock_guard<std::mutex> lock(st.screen);
    st.screenClosed = true;
    if (st.colourShown) {
        std::fputs("\x1b[0m", stdout);
        std::fflush(stdout);
    }
}

UINT32 init(const CHAR *processName) {
    VwlState &st = vwli_state();
    if (processName == nullptr) {
        VWL_LOG(kLog1, "vwli_getSymTable failed");
        return VWLi_error.fail(__LINE__, VWL_ERROR, "vwl_init called with NULL");
    }
    std::snprintf(VWLi_pName, sizeof VWLi_pName, "%s", processName);
    std::vector<VWLi_SYM_TABLE_t> table;
    uintptr_t bias = 0;
    if (!vwli_getSymTable(VWLi_pName, table, bias)) {
        VWL_LOG(kLog1, "vwli_getSymTable failed");
        return VWLi_error.fail(__LINE__, VWL_ERROR, "vwli_getSymTable failed");
    }
    {
        std::lock_guard<std::mutex> lock(st.handOver);
        st.symbols = std::move(table);
        st.bias = bias;
        st.symbolsLoaded = true;
    }
    if (st.threadStarted.load()) return VWL_OK;
    VWLi_thread[0].tid = pthread_t{};
    if (sys_setupThreads(VWLi_thread) != SYS_OK || VWLi_thread[0].tid == pthread_t{})
        return VWLi_error.fail(__LINE__, VWL_ERROR, "the thread %s did not start", VWL_THREAD_NAME);
    st.threadStarted = true;
    std::atexit(restoreTerminal);
    return VWL_OK;
}

}  // namespace

void vwli_handOver(const VWLi_VAR_LIST_INFO_t &cfg, IPC_CONDUIT_t ctrl) {
    VwlState &st = vwli_state();
    std::lock_guard<std::mutex> lock(st.handOver);
    // A configuration the thread never took gives up its log file here.
    if (st.pending.init == 1 && st.pending.fd != nullptr) std::fclose(st.pending.fd);
    st.pending = cfg;
    st.pendingCtrl = ctrl;
    st.pending.init = 1;
}

bool vwli_resolve(VWLi_VAR_INFO_t &var) {
    VwlState &st = vwli_state();
    std::lock_guard<std::mutex> lock(st.handOver);
    var.init = 0;
    var.address = 0;
    for (const VWLi_SYM_TABLE_t &sym : st.symbols) {
        if (std::strcmp(sym.name, var.actualVarName) == 0) {
            var.address = sym.address + st.bias;
            var.init = 1;
            return true;
        }
    }
    return false;
}

UINT32 vwli_cycles() {
    return vwli_state().cycles.load();
}

UINT32 vwl_init(const CHAR *processName) SYS_NOEXCEPT {
    return cBoundary(VWLi_error, VWL_ERROR, [&] { return init(processName); });
}

UINT32 vwl_stat(VWL_STAT_t *stat) SYS_NOEXCEPT {
    if (stat == nullptr) return VWLi_error.fail(__LINE__, VWL_ERROR, "vwl_stat called with NULL");
    return cBoundary(VWLi_error, VWL_ERROR, [&] {
        VwlState &st = vwli_state();
        std::lock_guard<std::mutex> lock(st.handOver);
        stat->init = st.symbolsLoaded ? 1 : 0;
        stat->threadStarted = st.threadStarted.load() ? 1 : 0;
        stat->symbolCount = static_cast<UINT32>(st.symbols.size());
        stat->varCount = st.handedVarCount;
        stat->loadBias = st.bias;
        stat->cycles = st.cycles.load();
        return VWL_OK;
    });
}

UINT32 vwl_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    VWLi_error.handOut(lastRetCode, lastErrorStr);
    return VWL_OK;
}
