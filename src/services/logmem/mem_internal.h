// Internal seams of the tracked allocator: the record stream that the memory trace writes to.
// The trace's start-up (mem_init) opens the record file and hands it over here; tests hand over
// a file of their own.
#ifndef MEM_INTERNAL_H
#define MEM_INTERNAL_H

#include <cstdio>

// Makes `stream` the record stream (nullptr: none, records are then not written) and returns the
// previous one. The module never closes or flushes it; the caller keeps it open while it is set.
FILE *memiSetRecordStream(FILE *stream);

#endif  // MEM_INTERNAL_H
