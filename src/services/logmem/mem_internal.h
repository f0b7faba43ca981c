// Internal seams of the tracked allocator and of the record files that the memory trace and the
// pooled manager's debug mode write: the record stream, the two record lines, and the naming and
// opening of a record file. The trace's start-up (mem_init) opens the record file and hands it
// over here; tests hand over a file of their own.
#ifndef MEM_INTERNAL_H
#define MEM_INTERNAL_H

#include <cstddef>
#include <cstdio>

#include "systypes.h"

// Makes `stream` the record stream (nullptr: none, records are then not written) and returns the
// previous one. The module never closes or flushes it; the caller keeps it open while it is set.
FILE *memiSetRecordStream(FILE *stream);

// Whether tracing is on (the analyser thread has switched it on, or mem_ctrl).
bool memiTracing();

// The record lines, with the wall clock and the calling thread's name. Addresses are printed at
// the host's pointer width, signed in "alloc" lines and unsigned in "free" lines. The caller
// holds the lock that orders the stream's lines.
void memiWriteAlloc(FILE *out, const void *block, UINT32 nbytes, const CHAR *file, UINT32 line);
void memiWriteFree(FILE *out, const void *block, const CHAR *file, UINT32 line);

// A record file's name: 149 characters and the NUL.
constexpr size_t kMemiPathLen = 150;

enum class MemiName {
    kInFolder,      // "<logFilePath>/<pname><suffix>"
    kNoFolder,      // the lookup failed: "<pname><suffix>" in the working directory
    kFolderTooLong  // the folder leaves no room for a file name: nothing built
};

// Builds the record file name for process `pname` from element "logFilePath" of key "LOGX" in
// the read-only include "logx.cfg". The folder is never cut (a cut folder would name another
// folder); the process name is cut so that the whole name fits kMemiPathLen - 1 characters.
MemiName memiRecordFileName(const CHAR *pname, const CHAR *suffix, CHAR (&path)[kMemiPathLen]);

// Opens `path` for writing, created with mode 0644 or emptied: never through a symbolic link and
// only when it is a regular file of this process's user. nullptr with errno set on failure.
FILE *memiOpenRecordFile(const CHAR *path);

#endif  // MEM_INTERNAL_H
