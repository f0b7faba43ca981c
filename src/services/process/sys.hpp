// The thread framework's surface for the layers above it. sys_init itself is the start-up
// layer's (src/services/startup): it brings up the services through sysi_startServices, starts
// the optional diagnostic facilities, marks the process started and starts the caller's thread
// list. The console puts back the terminal through the fatal-signal hook.
#ifndef SYS_HPP
#define SYS_HPP

#include "clp.h"
#include "err.hpp"
#include "systypes.h"

// The module's last-error record (source name "sys").
extern ModuleError SYSi_error;

// The file name given to sys_init: the source of the records of the signal handler, the exit
// hook and the facilities' start-up failures.
extern CHAR SYSi_file[128];
// The process name from the command line.
extern CHAR SYSi_clpProcName[80];

// sys_init's steps up to the optional facilities, in order: ver_init; clp_init and clp_parse;
// cfg_init with "-config" (default "olmo.cfg"); ipc_init with the process name; "admxLogRspIn";
// log_init when initLogCsu is 1; tmr_init; the signal handlers; the exit hook; the marker folder.
// Also puts the thread framework in place for the layers below it (callback threads, the thread
// names of the memory trace). SYS_OK, or SYS_ERROR with the failure logged under the caller's
// file and line and stored as the module's error.
UINT32 sysi_startServices(const CHAR *fileName, UINT32 lineNum, SINT32 argc, CHAR **argv,
                          CLP_INFO_t *clp, CLP_USAGE_FUNC_t usageFuncPtr, BOOL initLogCsu);

// Marks the process as started (sys_stat's init), once the facilities have been started.
void sysi_markStarted();

// A function the signal handler calls before a signal ends the process, to put back what the
// process changed outside itself (the console's terminal settings). It must be safe in a signal
// handler. One hook; nullptr removes it.
using SysFatalSignalHook = void (*)();
void sysi_setFatalSignalHook(SysFatalSignalHook hook);

#endif  // SYS_HPP
