// Internal seams of the thread framework, shared by its source files (sys.cpp, sys_thread.cpp,
// sys_signal.cpp, sys_msg.cpp) and by the tests.
#ifndef SYS_INTERNAL_H
#define SYS_INTERNAL_H

#include "err.hpp"
#include "log.h"
#include "sys.h"
#include "sys.hpp"

// The module's log call: its source name and the caller's line.
#define SYS_LOG(levels, ...) log_print(__LINE__, "sys", (levels), __VA_ARGS__)

// The folder of the marker files (SYS_MARKER_DIR unless a test points it elsewhere).
const CHAR *sysi_markerDir();
void sysi_setMarkerDir(const CHAR *dir);
// Creates the marker folder when missing (sys_init).
void sysi_makeMarkerDir();

// Signal handling (sys_signal.cpp): fills the name table and installs the handler for signals
// 1..31; SYS_OK or SYS_ERROR with the failure logged under the caller's file and line.
UINT32 sysi_installSignals(const CHAR *fileName, UINT32 lineNum);

// The registry's size now (tests).
UINT32 sysi_threadCount();

#endif  // SYS_INTERNAL_H
