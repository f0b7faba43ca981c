// The watch list's shared state: what vwl_init and vwl_start hand to the watch thread.
#ifndef VWL_STATE_INTERNAL_H
#define VWL_STATE_INTERNAL_H

#include <atomic>
#include <mutex>
#include <vector>

#include "vwl_internal.h"

extern CHAR VWLi_pName[VWL_PNAME_LEN];

struct VwlState {
    // handOver guards everything up to handedVarCount: the configuration side fills `pending`
    // and sets its init flag last; the thread copies it at the start of a cycle and clears the
    // flag. The watched variables themselves are read without any lock.
    std::mutex handOver;
    VWLi_VAR_LIST_INFO_t pending{};
    IPC_CONDUIT_t pendingCtrl = -1;
    std::vector<VWLi_SYM_TABLE_t> symbols;  // VWLi_symbolTable, at most VWL_MAX_SYMBOLS
    uintptr_t bias = 0;
    bool symbolsLoaded = false;
    UINT32 handedVarCount = 0;  // variables of the configuration the thread took last

    // screen guards standard output while a listing is printed and the exit hook's reset.
    std::mutex screen;
    bool screenClosed = false;  // the process is exiting: no more listings
    bool colourShown = false;   // a listing with colours went to standard output

    std::atomic<bool> threadStarted{false};
    std::atomic<UINT32> cycles{0};
};

VwlState &vwli_state();

#endif  // VWL_STATE_INTERNAL_H
