// mmgr_debug, the memory analyser's start of the pooled manager's debug records ("-mema"): the
// ".mmgr" record file named from the configuration database, handed to the pooled manager.
#include <cstdio>

#include "cfg.h"
#include "mema_internal.h"
#include "mmgr.h"
#include "mmgr.hpp"

UINT32 mmgr_debug(const CHAR *pName) SYS_NOEXCEPT {
    CHAR path[kMemaiPathLen];
    switch (memai_recordFileName(pName != nullptr ? pName : "", ".mmgr", path)) {
        case MemaiName::kInFolder:
            break;
        case MemaiName::kNoFolder:
            MMGRi_error.note(__LINE__, "cfg_getValF failed [ %s ]", errorTextOf(cfg_error));
            break;
        case MemaiName::kFolderTooLong:
            return MMGRi_error.fail(
                __LINE__, MMGR_ERROR,
                "record file folder too long (a name has at most %zu characters)",
                kMemaiPathLen - 1);
    }
    FILE *stream = memai_openRecordFile(path);
    if (stream == nullptr)
        return MMGRi_error.fail(__LINE__, MMGR_ERROR, "fopen failed for \"%s\"", path);
    mmgri_setDebugStream(stream);
    return MMGR_OK;
}
