// Internal seams of the memory analyser (mem_init and its thread, mmgr_debug): the naming and
// opening of the record files of the memory trace (".mem") and of the pooled manager's debug
// mode (".mmgr").
#ifndef MEMA_INTERNAL_H
#define MEMA_INTERNAL_H

#include <cstddef>
#include <cstdio>

#include "systypes.h"

// A record file's name: 149 characters and the NUL.
constexpr size_t kMemaiPathLen = 150;

enum class MemaiName {
    kInFolder,      // "<logFilePath>/<pname><suffix>"
    kNoFolder,      // the lookup failed: "<pname><suffix>" in the working directory
    kFolderTooLong  // the folder leaves no room for a file name: nothing built
};

// Builds the record file name for process `pname` from element "logFilePath" of key "LOGX" in
// the read-only include "logx.cfg". The folder is never cut (a cut folder would name another
// folder); the process name is cut so that the whole name fits kMemaiPathLen - 1 characters.
MemaiName memai_recordFileName(const CHAR *pname, const CHAR *suffix, CHAR (&path)[kMemaiPathLen]);

// Opens `path` for writing, created with mode 0644 or emptied: never through a symbolic link and
// only when it is a regular file of this process's user. nullptr with errno set on failure.
FILE *memai_openRecordFile(const CHAR *path);

#endif  // MEMA_INTERNAL_H
