// The configuration database's operations: start-up with the read-only cache and the list of
// read-write files, the search orders of the lookups and the rewrite, the module mutex and the
// status record.
#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cboundary.hpp"
#include "cfg_internal.h"

constinit ModuleError CFGi_error{"cfg"};

namespace {

constexpr UINT32 kMaxFiles = 128;  // the main file and at most 127 read-write includes

// The file mutex: held while a lookup reads a read-write file and through a whole rewrite.
// Error-checking, so that a misuse fails instead of deadlocking.
pthread_mutex_t CFGi_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// Written by cfg_init only, before other threads use the module; read without a lock.
constinit BOOL CFGi_init = 0;
constinit CHAR CFGi_fileName[CFG_NAME_LEN] = {};

// Updated by lookups in any thread.
constinit std::atomic<UINT32> CFGi_allocCount{0};
std::mutex CFGi_formatMutex;                      // guards CFGi_format
constinit CHAR CFGi_format[CFG_FORMAT_LEN] = {};  // the last format word parsed

// One read-only include held in memory: its name as listed, its text (NUL-terminated) and size.
struct CFGi_RD_INCLUDE_t {
    std::string fName;
    CfgOwnedBlock data;
    SINT32 fileSize = 0;
};

// The read-only cache and the list of read-write files (the main file first). Built by cfg_init,
// read without a lock afterwards; they live until the process ends.
struct CFGi_STATE_t {
    std::vector<CFGi_RD_INCLUDE_t> cache;
    std::vector<std::string> files;
    bool filesBuilt = false;
};

CFGi_STATE_t &state() {
    static CFGi_STATE_t *s = new CFGi_STATE_t;
    return *s;
}

std::string_view cachedText(const CFGi_RD_INCLUDE_t &entry) {
    return cfgi_text(entry.data.get(), static_cast<size_t>(entry.fileSize));
}

std::string_view baseName(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Whether `file` opens as a database file; when not, the open error line is left.
bool opens(const std::string &file) {
    CfgFd fd(cfgi_open(file));
    return fd.get() >= 0;
}

// Reads one read-only include into a new cache entry; an empty file takes no entry.
bool cacheInclude(const std::string &name) {
    CfgFd fd(cfgi_open(name));
    if (fd.get() < 0) return false;
    CfgOwnedBlock data(static_cast<CHAR *>(CFGI_GET(CFG_MAX_FILE_SIZE)));
    if (!data) {
        CHAR buf[kErrnoTextLen];
        CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failied %s", errnoText(errno, buf));
        return false;
    }
    const long n = cfgi_readUpTo(fd.get(), data.get(), CFG_MAX_FILE_SIZE);
    if (n < 0) {
        CHAR buf[kErrnoTextLen];
        CFGi_error.fail(__LINE__, CFG_ERROR, "file read failed for %s [%s]", name.c_str(),
                        errnoText(errno, buf));
        return false;
    }
    if (n == 0) return true;
    if (n >= static_cast<long>(CFG_MAX_FILE_SIZE)) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error \"%s\" file size >= %d", name.c_str(),
                        static_cast<int>(CFG_MAX_FILE_SIZE));
        return false;
    }
    data.get()[n] = '\0';
    state().cache.push_back({name, std::move(data), static_cast<SINT32>(n)});
    return true;
}

// Loads every read-only include listed in "INCLUDES/RD" of the main file, in index order.
bool loadCache(std::string_view mainText) {
    for (UINT32 i = 1; i <= kCfgIncludeIndices; ++i) {
        std::string name;
        if (cfgi_lookupQuoted(mainText, "INCLUDES/RD", cfgi_includeElement(i).c_str(), &name) !=
            CfgFound::yes)
            continue;
        if (!cacheInclude(name)) return false;
    }
    return true;
}

// The main file, then every read-write include of "INCLUDES/RW" that opens. Fails, after trying
// all indices, when any listed include was left out; the error line names the last one.
bool buildFileList(const std::string &mainFile, std::string_view mainText) {
    CFGi_STATE_t &s = state();
    const std::string folder = cfgi_includeFolder(mainFile, mainText);
    s.files.assign(1, mainFile);
    s.filesBuilt = true;
    std::string lastLeftOut;
    bool tooMany = false;
    for (UINT32 i = 1; i <= kCfgIncludeIndices; ++i) {
        std::string name;
        if (cfgi_lookupQuoted(mainText, "INCLUDES/RW", cfgi_includeElement(i).c_str(), &name) !=
            CfgFound::yes)
            continue;
        name.insert(0, folder);
        if (!opens(name)) {
            CFGi_error.fail(__LINE__, CFG_ERROR, "CDB file = %s - could not be openned",
                            name.c_str());
            lastLeftOut = name;
            tooMany = false;
        } else if (s.files.size() >= kMaxFiles) {
            lastLeftOut = name;
            tooMany = true;
        } else {
            s.files.push_back(name);
        }
    }
    if (lastLeftOut.empty()) return true;
    if (tooMany)
        CFGi_error.fail(__LINE__, CFG_ERROR, "CDB file = %s - too many read-write includes",
                        lastLeftOut.c_str());
    else
        CFGi_error.fail(__LINE__, CFG_ERROR, "CDB file = %s - could not be openned",
                        lastLeftOut.c_str());
    return false;
}

// A lookup needs somewhere to put the block's address.
UINT32 noBlockPointer() {
    return CFGi_error.fail(__LINE__, CFG_ERROR, "error null result pointer");
}

// The failure of a search through every file; `unclosed` when some file had the record without
// its closing empty line, which the error line then says.
UINT32 notFound(const CHAR *key, const CHAR *element, bool unclosed) {
    return CFGi_error.fail(__LINE__, CFG_ERROR, " [%s]%s= - Element not found%s",
                           key != nullptr ? key : "", element != nullptr ? element : "",
                           unclosed ? kCfgUnclosedNote : " ");
}

// The read-write files in order; the first where the element is found and parses wins.
// *unclosed tells whether an earlier search (in the cached includes) met an unclosed record.
UINT32 lookupFiles(const CHAR *key, const CHAR *element, void *pData, UINT32 *pLen, bool unclosed) {
    CFGi_STATE_t &s = state();
    if (!s.filesBuilt) {
        CFGi_error.setCode(CFG_ERROR);
        return CFG_ERROR;
    }
    for (const std::string &file : s.files) {
        const CfgFound found = cfgi_lookupFile(file, key, element, pData, pLen);
        if (found == CfgFound::yes) return CFG_OK;
        unclosed = unclosed || found == CfgFound::unclosed;
    }
    return notFound(key, element, unclosed);
}

}  // namespace

std::string cfgi_includeElement(UINT32 index) {
    CHAR element[16];
    std::snprintf(element, sizeof element, "fn%u", index);
    return element;
}
std::string cfgi_includeFolder(const std::string &mainFile, std::string_view mainText) {
    std::string base;
    if (cfgi_lookupQuoted(mainText, "INCLUDE/PARAMS", "base", &base) != CfgFound::yes) return {};
    if (base == "./") {
        const size_t slash = mainFile.rfind('/');
        return slash == std::string::npos ? std::string() : mainFile.substr(0, slash + 1);
    }
    return base.find('/') != std::string::npos ? base : std::string();
}

bool cfgi_rewriteLayout(const CHAR *key, const CHAR *element, CfgKind *kind, UINT32 *maxNum) {
    bool unclosed = false;
    for (const std::string &file : state().files) {
        const CfgFound found = cfgi_layoutFile(file, key, element, kind, maxNum);
        if (found == CfgFound::yes) return true;
        unclosed = unclosed || found == CfgFound::unclosed;
    }
    notFound(key, element, unclosed);
    return false;
}

CfgLock::CfgLock() : held_(pthread_mutex_lock(&CFGi_mutex) == 0) {
    if (!held_)
        CFGi_error.fail(__LINE__, CFG_ERROR, "configuration database access failed on mutex lock");
}

bool CfgLock::release() {
    if (!held_) return true;
    held_ = false;
    if (pthread_mutex_unlock(&CFGi_mutex) == 0) return true;
    CFGi_error.fail(__LINE__, CFG_ERROR, "failed on mutex unlock");
    return false;
}

void cfgi_setFormat(std::string_view word) {
    std::lock_guard lock(CFGi_formatMutex);
    const size_t n = word.size() < CFG_FORMAT_LEN ? word.size() : CFG_FORMAT_LEN - 1;
    word.copy(CFGi_format, n);
    CFGi_format[n] = '\0';
}

void cfgi_countAlloc() {
    CFGi_allocCount.fetch_add(1, std::memory_order_relaxed);
}

UINT32 cfg_init(const CHAR *pFileName) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        if (pFileName == nullptr || pFileName[0] == '\0')
            return CFGi_error.fail(__LINE__, CFG_ERROR,
                                   "error initializing configuration data base");
        CFGi_init = 0;
        std::snprintf(CFGi_fileName, sizeof CFGi_fileName, "%s", pFileName);
        const std::string mainFile = pFileName;
        if (!opens(mainFile)) return CFG_ERROR;

        CFGi_allocCount = 0;
        CFGi_STATE_t &s = state();
        s.cache.clear();
        s.files.clear();
        s.filesBuilt = false;
        // The include records are read from one reading of the main file. A main file that
        // does not read (empty, too large) lists no includes; memory that runs short fails.
        CfgOwnedBlock mainData(static_cast<CHAR *>(CFGI_GET(CFG_MAX_FILE_SIZE + 1)));
        if (!mainData) return CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failed");
        UINT32 mainSize = 0;
        {
            CfgLock lock;
            if (!lock.held()) return CFG_ERROR;
            if (!cfgi_readFileInto(mainFile, mainData.get(), &mainSize)) mainSize = 0;
        }
        const std::string_view mainText = cfgi_text(mainData.get(), mainSize);
        if (!loadCache(mainText) || !buildFileList(mainFile, mainText))
            return CFGi_error.fail(__LINE__, CFG_ERROR,
                                   "error accessing configuration database file for %s",
                                   CFGi_error.text());
        CFGi_init = 1;
        return CFG_OK;
    });
}

UINT32 cfg_getVal(const CHAR *pKey, const CHAR *pElement, void *pData, UINT32 *pLen) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        if (pData == nullptr) return noBlockPointer();
        bool unclosed = false;
        for (const CFGi_RD_INCLUDE_t &entry : state().cache) {
            const CfgFound found = cfgi_lookupText(cachedText(entry), pKey, pElement, pData, pLen);
            if (found == CfgFound::yes) return CFG_OK;
            unclosed = unclosed || found == CfgFound::unclosed;
        }
        return lookupFiles(pKey, pElement, pData, pLen, unclosed);
    });
}

UINT32 cfg_getValF(const CHAR *file, const CHAR *pKey, const CHAR *pElement, void *pData,
                   UINT32 *pLen) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        if (pData == nullptr) return noBlockPointer();
        bool unclosed = false;
        if (file != nullptr) {
            for (const CFGi_RD_INCLUDE_t &entry : state().cache) {
                if (baseName(entry.fName) != file) continue;
                const CfgFound found =
                    cfgi_lookupText(cachedText(entry), pKey, pElement, pData, pLen);
                if (found == CfgFound::yes) return CFG_OK;
                unclosed = found == CfgFound::unclosed;
                break;
            }
        }
        return lookupFiles(pKey, pElement, pData, pLen, unclosed);
    });
}

UINT32 cfg_setVal(const CHAR *pKey, const CHAR *pElement, const void *pData,
                  UINT32 len) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        bool unclosed = false;
        for (const std::string &file : state().files) {
            const CfgFound done = cfgi_rewriteFile(file, pKey, pElement, pData, len);
            if (done == CfgFound::yes) return CFG_OK;
            // The element is there but keeps its old value: report why, and write no other file.
            if (done == CfgFound::refused) return CFGi_error.code();
            unclosed = unclosed || done == CfgFound::unclosed;
        }
        return notFound(pKey, pElement, unclosed);
    });
}

UINT32 cfg_free(void *pData) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        CHAR **slot = static_cast<CHAR **>(pData);
        if (slot == nullptr || *slot == nullptr || CFGI_RELEASE(*slot) == nullptr)
            return CFGi_error.fail(__LINE__, CFG_ERROR, "error feeing up memory");
        *slot = nullptr;
        return CFG_OK;
    });
}

UINT32 cfg_getFormat(CHAR **pFormat) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        std::lock_guard lock(CFGi_formatMutex);
        if (pFormat == nullptr || CFGi_format[0] == '\0')
            return CFGi_error.fail(__LINE__, CFG_ERROR, "empty format specifier");
        *pFormat = CFGi_format;
        return CFG_OK;
    });
}

UINT32 cfg_stat(CFG_STAT_t *pStat) SYS_NOEXCEPT {
    return cBoundary(CFGi_error, CFG_ERROR, [&]() -> UINT32 {
        if (pStat == nullptr)
            return CFGi_error.fail(__LINE__, CFG_ERROR, "error cfg_stat called with null pointer");
        pStat->init = CFGi_init;
        pStat->allocCount = CFGi_allocCount.load(std::memory_order_relaxed);
        std::memcpy(pStat->fileName, CFGi_fileName, sizeof pStat->fileName);
        {
            std::lock_guard lock(CFGi_formatMutex);
            std::memcpy(pStat->format, CFGi_format, sizeof pStat->format);
        }
        std::memcpy(&pStat->open, &CFGi_mutex, sizeof pStat->open);
        return CFG_OK;
    });
}

UINT32 cfg_error(UINT32 *pCode, CHAR **pText) SYS_NOEXCEPT {
    CFGi_error.handOut(pCode, pText);
    return CFG_OK;
}
