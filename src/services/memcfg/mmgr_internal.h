// Internal seams of the pooled memory manager, shared by its source files (mmgr.cpp: the pools;
// mmgr_debug.cpp: the debug stream) and by the tests.
#ifndef MMGR_INTERNAL_H
#define MMGR_INTERNAL_H

#include "err.hpp"
#include "mmgr.h"

extern ModuleError MMGRi_error;

// The debug file's record lines, when it is open. Called under the pool set's mutex; the debug
// file has a lock of its own, taken after the set's, so that sets and mmgr_debug may run in
// different threads.
void mmgri_debugAlloc(const void *buf, UINT32 size, const CHAR *file, UINT32 line);
void mmgri_debugFree(const void *buf, const CHAR *file, UINT32 line);

// Closes the debug file if it is open.
void mmgri_debugClose();

#endif  // MMGR_INTERNAL_H
