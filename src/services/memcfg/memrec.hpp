// The record files of the memory trace (".mem", opened by the memory analyser's mem_init) and of
// the pooled manager's debug mode (".mmgr", opened by mmgr_debug): their names from the
// configuration database and their opening.
#ifndef MEMREC_HPP
#define MEMREC_HPP

#include <cstddef>
#include <cstdio>

#include "systypes.h"

// A record file's name: 149 characters and the NUL.
constexpr size_t kMemrecPathLen = 150;

enum class MemrecName {
    kInFolder,      // "<logFilePath>/<pname><suffix>"
    kNoFolder,      // the lookup failed: "<pname><suffix>" in the working directory
    kFolderTooLong  // the folder leaves no room for a file name: nothing built
};

// Builds the record file name for process `pname` from element "logFilePath" of key "LOGX" in
// the read-only include "logx.cfg". The folder is never cut (a cut folder would name another
// folder); the process name is cut so that the whole name fits kMemrecPathLen - 1 characters.
MemrecName memreci_recordFileName(const CHAR *pname, const CHAR *suffix, CHAR (&path)[kMemrecPathLen]);

// Opens `path` for writing, created with mode 0644 or emptied: never through a symbolic link and
// only when it is a regular file of this process's user. nullptr with errno set on failure.
FILE *memreci_openRecordFile(const CHAR *path);

#endif  // MEMREC_HPP
