// The tracked allocator's trace, for the memory analyser and the pooled manager above it: the
// record stream and the two record lines. The analyser's start-up (mem_init) opens the record
// file and hands it over here; tests hand over a file of their own.
#ifndef MEM_HPP
#define MEM_HPP

#include <cstdio>

#include "systypes.h"

// Makes `stream` the record stream (nullptr: none, records are then not written) and returns the
// previous one. The module never closes or flushes it; the caller keeps it open while it is set.
FILE *memi_setRecordStream(FILE *stream);

// Whether tracing is on (the analyser thread has switched it on, or mem_ctrl).
bool memi_tracing();

// The record lines, with the wall clock and the calling thread's name. Addresses are printed at
// the host's pointer width, signed in "alloc" lines and unsigned in "free" lines. The caller
// holds the lock that orders the stream's lines.
void memi_writeAlloc(FILE *out, const void *block, UINT32 nbytes, const CHAR *file, UINT32 line);
void memi_writeFree(FILE *out, const void *block, const CHAR *file, UINT32 line);

#endif  // MEM_HPP
