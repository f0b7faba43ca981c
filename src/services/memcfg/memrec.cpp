// Record files of the memory trace (".mem") and of the pooled manager's debug mode (".mmgr"):
// their name from the configuration database and their opening, shared by mem_init and
// mmgr_debug.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "memrec.hpp"

namespace {

constexpr const CHAR *kLogxFile = "logx.cfg";

// The folder value, or false when the lookup fails or the value is not quoted text. The caller
// releases `folder` with cfg_free.
bool lookUpFolder(CHAR *&folder) {
    folder = nullptr;
    UINT32 count = 0;
    if (cfg_getValF(kLogxFile, "LOGX", "logFilePath", &folder, &count) != CFG_OK) return false;
    if (count != 0) {  // a list, not one folder
        cfg_free(&folder);
        return false;
    }
    return true;
}

}  // namespace

MemrecName memreci_recordFileName(const CHAR *pname, const CHAR *suffix, CHAR (&path)[kMemrecPathLen]) {
    const size_t suffixLen = std::strlen(suffix);
    const size_t nameLen = std::strlen(pname);
    CHAR *folder = nullptr;
    if (!lookUpFolder(folder)) {
        const size_t room = kMemrecPathLen - 1 - suffixLen;
        std::snprintf(path, sizeof path, "%.*s%s",
                      static_cast<int>(nameLen < room ? nameLen : room), pname, suffix);
        return MemrecName::kNoFolder;
    }
    const size_t folderLen = std::strlen(folder);
    // At least one character of the process name beside the folder, "/" and the suffix.
    if (folderLen + 1 + 1 + suffixLen > kMemrecPathLen - 1) {
        cfg_free(&folder);
        path[0] = '\0';
        return MemrecName::kFolderTooLong;
    }
    const size_t room = kMemrecPathLen - 1 - folderLen - 1 - suffixLen;
    std::snprintf(path, sizeof path, "%s/%.*s%s", folder,
                  static_cast<int>(nameLen < room ? nameLen : room), pname, suffix);
    cfg_free(&folder);
    return MemrecName::kInFolder;
}

FILE *memreci_openRecordFile(const CHAR *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return nullptr;
    // Another user's file (planted in a shared folder), a device or a pipe is not ours to write.
    struct stat st {};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (st.st_uid != geteuid()) {
        err = EACCES;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return nullptr;
    }
    // Emptied only once it is known to be ours.
    if (ftruncate(fd, 0) != 0) {
        err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *stream = fdopen(fd, "w");
    if (stream == nullptr) {
        err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}
