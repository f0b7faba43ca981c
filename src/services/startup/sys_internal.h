// Internal seams of the start-up module, shared by its source files (sys.cpp, sys_thread.cpp,
// sys_signal.cpp, sys_msg.cpp) and by the tests.
#ifndef SYS_INTERNAL_H
#define SYS_INTERNAL_H

#include "err_internal.h"
#include "log.h"
#include "sys.h"

extern ModuleError SYSi_error;

// The module's log call: its source name and the caller's line.
#define SYS_LOG(levels, ...) log_print(__LINE__, "sys", (levels), __VA_ARGS__)

// The file name given to sys_init: the source of the records of the signal handler and the
// exit hook.
extern CHAR SYSi_file[128];
// The process name from the command line.
extern CHAR SYSi_clpProcName[80];

// The folder of the marker files (SYS_MARKER_DIR unless a test points it elsewhere).
const CHAR *sysiMarkerDir();
void sysiSetMarkerDir(const CHAR *dir);
// Creates the marker folder when missing (sys_init).
void sysiMakeMarkerDir();

// Signal handling (sys_signal.cpp): fills the name table and installs the handler for signals
// 1..31; SYS_OK or SYS_ERROR with the failure logged under the caller's file and line.
UINT32 sysiInstallSignals(const CHAR *fileName, UINT32 lineNum);

// The optional facilities the command line asks for (console, watch list, diagnostic thread,
// system monitor, memory analyser); their failures are logged and start-up goes on. argv0 is the
// program path of the command line.
void sysiStartFacilities(const CLP_INFO_t &clp, const CHAR *argv0);

// A function the signal handler calls before a signal ends the process, to put back what the
// process changed outside itself (the console's terminal settings). It must be safe in a signal
// handler. One hook; nullptr removes it.
using SysFatalSignalHook = void (*)();
void sysiSetFatalSignalHook(SysFatalSignalHook hook);

// The registry's size now (tests).
UINT32 sysiThreadCount();

#endif  // SYS_INTERNAL_H
