// The pooled manager's surface for the memory analyser above it: mmgr_debug opens the debug
// record file, hands it over here and reports its failures in the manager's error line.
#ifndef MMGR_HPP
#define MMGR_HPP

#include <cstdio>

#include "err.hpp"

// The error line and code that mmgr_error hands out.
extern ModuleError MMGRi_error;

// Makes `stream` the debug file of every pool set and closes the one before (nullptr: none).
// The pooled manager closes the stream it holds when it is replaced or the manager shuts down.
void mmgri_setDebugStream(FILE *stream);

#endif  // MMGR_HPP
