// Thread lists: scheduling attributes from the configuration database ("HARDWARE",
// "LOAD/PROCESS%d"), the thread registry of 25 threads, per-thread marker files, and joining,
// stopping and re-scheduling the registered threads.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "err.hpp"
#include "ipc.hpp"
#include "itc.h"
#include "log.h"
#include "sys_internal.h"

namespace {

constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;
constexpr UINT32 kChatty = LOG_LEVELS(1, 1);
constexpr UINT32 kFileOnly = LOG_LEVELS(255, 0);

struct ThreadInfo {
    pid_t pid;      // the kernel's id of the thread; the registry is searched by it
    pthread_t tid;  // the thread library's id
    CHAR threadName[SYS_THREAD_NAME_LEN];
};

// The registry. SYSi_reserved (slots promised to threads being created) and the filling of a
// slot are guarded by SYSi_mutex; a slot is complete before SYSi_threadCount (release) makes it
// visible, and readers search only the slots below that count, without a lock.
pthread_mutex_t SYSi_mutex = PTHREAD_MUTEX_INITIALIZER;
ThreadInfo SYSi_threadInfo[SYS_MAX_THREADS];
UINT32 SYSi_reserved = 0;
std::atomic<UINT32> SYSi_threadCount{0};

CHAR SYSi_unknownName[] = "Unknown";

constinit std::atomic<const CHAR *> SYSi_markerDir{SYS_MARKER_DIR};

pid_t kernelThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

const CHAR *errnoStr(int err, CHAR (&buf)[kErrnoTextLen]) {
    return errnoText(err, buf);
}

// Promises a registry slot to a thread about to be created; false when all are taken.
bool reserveSlot() {
    pthread_mutex_lock(&SYSi_mutex);
    const bool ok = SYSi_reserved < SYS_MAX_THREADS;
    if (ok) ++SYSi_reserved;
    pthread_mutex_unlock(&SYSi_mutex);
    return ok;
}

void registerSelf(const CHAR *name) {
    pthread_mutex_lock(&SYSi_mutex);
    const UINT32 index = SYSi_threadCount.load(std::memory_order_relaxed);
    if (index < SYS_MAX_THREADS) {  // reserveSlot keeps it so
        ThreadInfo &slot = SYSi_threadInfo[index];
        slot.pid = kernelThreadId();
        slot.tid = pthread_self();
        std::snprintf(slot.threadName, sizeof slot.threadName, "%s", name);
        SYSi_threadCount.store(index + 1, std::memory_order_release);
    }
    pthread_mutex_unlock(&SYSi_mutex);
}

const ThreadInfo *findByName(const CHAR *name) {
    if (name == nullptr) return nullptr;
    const UINT32 n = SYSi_threadCount.load(std::memory_order_acquire);
    for (UINT32 i = 0; i < n; ++i)
        if (std::strncmp(SYSi_threadInfo[i].threadName, name, SYS_THREAD_NAME_LEN - 1) == 0)
            return &SYSi_threadInfo[i];
    return nullptr;
}

// The empty marker file "<folder>/<kernel id>.<name>". The folder must be a real folder (not a
// link) that belongs to this process's user, and the file is never reached through a link, so
// that another account cannot aim the write elsewhere.
void createMarkerFile(const CHAR *name) {
    const CHAR *dir = SYSi_markerDir.load();
    CHAR path[PATH_MAX];
    CHAR fileName[SYS_THREAD_NAME_LEN + 16];
    const int n =
        std::snprintf(fileName, sizeof fileName, "%d.%s", static_cast<int>(kernelThreadId()), name);
    for (int i = 0; i < n && i < static_cast<int>(sizeof fileName); ++i)
        if (fileName[i] == '/') fileName[i] = '_';
    std::snprintf(path, sizeof path, "%s/%s", dir, fileName);
    CHAR buf[kErrnoTextLen];
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        SYS_LOG(kAlways, "open call failed for %s file [%s]", path, errnoStr(errno, buf));
        return;
    }
    struct stat st {};
    if (fstat(dirFd, &st) != 0 || st.st_uid != geteuid()) {
        SYS_LOG(kAlways, "open call failed for %s file [%s]", path,
                "the folder does not belong to this user");
        close(dirFd);
        return;
    }
    const int fd =
        openat(dirFd, fileName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        SYS_LOG(kAlways, "open call failed for %s file [%s]", path, errnoStr(errno, buf));
    else
        close(fd);
    close(dirFd);
}

// The first thing every started thread runs.
void *threadStart(void *arg) {
    auto *entry = static_cast<SYS_THREAD_t *>(arg);
    if (entry == nullptr) {
        SYS_LOG(kAlways, "unable to start the thread");
        return nullptr;
    }
    registerSelf(entry->name);
    createMarkerFile(entry->name);
    SYS_LOG(kFileOnly, "process id: %d and thread name %s", static_cast<int>(kernelThreadId()),
            entry->name);
    if (entry->func != nullptr) entry->func(entry->arg);
    return nullptr;
}

bool isEnd(const SYS_THREAD_t &entry) {
    return entry.name == nullptr || std::strcmp(entry.name, SYS_END_LIST_NAME) == 0;
}

// Reads one quoted text into `out`; false when missing.
template <size_t N>
bool readText(const CHAR *key, const CHAR *element, CHAR (&out)[N]) {
    CHAR *text = nullptr;
    UINT32 count = 0;
    if (cfg_getVal(key, element, &text, &count) != CFG_OK) return false;
    std::snprintf(out, N, "%s", count == 0 ? text : "");
    cfg_free(&text);
    return true;
}

// The attribute text of a thread's element: quoted text, or entry 2 of a list on an "STL2" board
// and entry 1 otherwise. False when the element is missing; `text` is empty when there is
// nothing to choose.
bool readAttributeText(const CHAR *key, const CHAR *thread, bool stl2, CHAR (&text)[64]) {
    void *block = nullptr;
    UINT32 count = 0;
    text[0] = '\0';
    if (cfg_getVal(key, thread, &block, &count) != CFG_OK) return false;
    if (count == 0) {
        std::snprintf(text, sizeof text, "%s", static_cast<const CHAR *>(block));
    } else if (count >= 2) {
        const CHAR *chosen = nullptr;
        std::memcpy(&chosen, static_cast<const CHAR *>(block) + (stl2 ? sizeof(CHAR *) : 0),
                    sizeof chosen);
        std::snprintf(text, sizeof text, "%s", chosen != nullptr ? chosen : "");
    }
    cfg_free(&block);
    return true;
}

enum class Policy { kNone, kRoundRobin, kFifo, kTimeSlice, kUnknown };

Policy policyOf(const CHAR *word) {
    if (std::strcmp(word, "round-robin") == 0) return Policy::kRoundRobin;
    if (std::strcmp(word, "first-in-first-out") == 0) return Policy::kFifo;
    if (std::strcmp(word, "time-slice") == 0) return Policy::kTimeSlice;
    return Policy::kUnknown;
}

// "priority_policy": a decimal priority, "_", and the policy word up to white space.
bool parseAttribute(const CHAR *text, int &priority, CHAR (&word)[32]) {
    errno = 0;
    CHAR *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || *end != '_' || value < INT_MIN || value > INT_MAX)
        return false;
    const CHAR *w = end + 1;
    while (std::isspace(static_cast<unsigned char>(*w))) ++w;
    size_t n = 0;
    while (w[n] != '\0' && !std::isspace(static_cast<unsigned char>(w[n])) && n + 1 < sizeof word) {
        word[n] = w[n];
        ++n;
    }
    word[n] = '\0';
    priority = static_cast<int>(value);
    return n > 0;
}

enum class Attrs { kFound, kNotFound, kNoHardware };

// Prepares entry.attr from the database; the last matching record wins. Ends the process on an
// unknown policy word.
Attrs prepareAttributes(SYS_THREAD_t &entry) {
    CHAR board[50];
    if (!readText("HARDWARE", "motherboard", board)) {
        SYS_LOG(kAlways, "cfg_getVal failed: %s", errorTextOf(cfg_error));
        return Attrs::kNoHardware;
    }
    const bool stl2 = std::strcmp(board, "STL2") == 0;
    bool found = false;
    for (UINT32 n = 0;; ++n) {
        CHAR key[32];
        std::snprintf(key, sizeof key, "LOAD/PROCESS%u", n);
        CHAR commandLine[1024];
        if (!readText(key, "commandLine", commandLine)) break;
        if (std::strstr(commandLine, SYSi_clpProcName) == nullptr) continue;
        CHAR text[64];
        if (!readAttributeText(key, entry.name, stl2, text)) continue;
        int priority = 0;
        CHAR word[32] = {};
        if (!parseAttribute(text, priority, word)) {
            SYS_LOG(kChatty, "warning: no thread attributes found in db for %s", entry.name);
            continue;
        }
        const Policy policy = policyOf(word);
        if (policy == Policy::kUnknown) {
            SYS_LOG(kAlways, "invalid policy %s", word);
            std::exit(1);
        }
        const int sched = policy == Policy::kRoundRobin ? SCHED_RR
                          : policy == Policy::kFifo     ? SCHED_FIFO
                                                        : SCHED_OTHER;
        struct sched_param param {};
        param.sched_priority = priority;
        int rc = pthread_attr_setinheritsched(&entry.attr, PTHREAD_EXPLICIT_SCHED);
        if (rc == 0) rc = pthread_attr_setschedpolicy(&entry.attr, sched);
        if (rc == 0) rc = pthread_attr_setschedparam(&entry.attr, &param);
        if (rc != 0) {
            CHAR buf[kErrnoTextLen];
            SYS_LOG(kAlways, "pthread attr set function failed: %s", errnoStr(rc, buf));
        }
        found = true;
    }
    if (!found) {
        SYS_LOG(kChatty, "warning: no thread attributes found in db for %s", entry.name);
        return Attrs::kNotFound;
    }
    return Attrs::kFound;
}

void initAttributes(SYS_THREAD_t &entry) {
    const int rc = pthread_attr_init(&entry.attr);
    if (rc != 0) {
        CHAR buf[kErrnoTextLen];
        SYS_LOG(kAlways, "pthread_attr_init failed: %s", errnoStr(rc, buf));
        std::exit(1);
    }
}

// Creates the thread. A real-time policy that the system refuses (it takes privileges) is
// logged and the thread starts with the default attributes; any other failure ends the process.
void createThread(SYS_THREAD_t &entry) {
    CHAR buf[kErrnoTextLen];
    int rc = pthread_create(&entry.tid, &entry.attr, threadStart, &entry);
    if (rc == EPERM || rc == EINVAL) {
        SYS_LOG(kAlways,
                "scheduling attributes of %s refused [%s], starting it with the default attributes",
                entry.name, errnoStr(rc, buf));
        pthread_attr_destroy(&entry.attr);
        initAttributes(entry);
        rc = pthread_create(&entry.tid, &entry.attr, threadStart, &entry);
    }
    if (rc != 0) {
        SYS_LOG(kAlways, "pthread_create failed: %s", errnoStr(rc, buf));
        std::exit(1);
    }
}

}  // namespace

const CHAR *sysi_markerDir() {
    return SYSi_markerDir.load();
}

void sysi_setMarkerDir(const CHAR *dir) {
    SYSi_markerDir.store(dir != nullptr ? dir : SYS_MARKER_DIR);
}

UINT32 sysi_threadCount() {
    return SYSi_threadCount.load(std::memory_order_acquire);
}

UINT32 sys_setupThreads(SYS_THREAD_t *list) SYS_NOEXCEPT {
    if (list == nullptr) return SYS_ERROR;
    for (SYS_THREAD_t *e = list; !isEnd(*e); ++e) {
        if (e->queue != nullptr && itc_init(e->queue) != 0) {
            SYS_LOG(kAlways, "init init failed");
            std::exit(1);
        }
    }
    for (SYS_THREAD_t *e = list; !isEnd(*e); ++e) {
        SYS_LOG(kChatty, "starting thread %s", e->name);
        initAttributes(*e);
        if (prepareAttributes(*e) == Attrs::kNoHardware) {
            // Nothing of the list starts without the board type; callers go on as after a
            // successful start, so the result stays SYS_OK and the stop is logged loudly.
            SYS_LOG(kAlways,
                    "thread %s and the rest of its list not started: no \"HARDWARE\" "
                    "\"motherboard\" in the configuration database",
                    e->name);
            pthread_attr_destroy(&e->attr);
            return SYS_OK;
        }
        if (!reserveSlot()) {
            SYS_LOG(kAlways, "thread registry full (%u threads), thread %s not started",
                    SYS_MAX_THREADS, e->name);
            pthread_attr_destroy(&e->attr);
            return SYSi_error.fail(__LINE__, SYS_ERROR,
                                   "thread registry full (%u threads), thread %s not started",
                                   SYS_MAX_THREADS, e->name);
        }
        createThread(*e);
    }
    return SYS_OK;
}

UINT32 sys_joinThreads(SYS_THREAD_t *list) SYS_NOEXCEPT {
    if (list == nullptr) return SYS_ERROR;
    UINT32 result = SYS_OK;
    for (SYS_THREAD_t *e = list; !isEnd(*e); ++e) {
        const int rc = pthread_join(e->tid, nullptr);
        result = rc == 0 ? SYS_OK : SYS_ERROR;
        if (rc != 0) {
            CHAR buf[kErrnoTextLen];
            SYS_LOG(kAlways, "error joining %s, pthread_join: %s", e->name, errnoStr(rc, buf));
        }
    }
    return result;
}

UINT32 sys_stopThreads(SYS_THREAD_t *list) SYS_NOEXCEPT {
    if (list == nullptr) return SYS_OK;
    UINT32 result = SYS_OK;
    for (SYS_THREAD_t *e = list; !isEnd(*e); ++e) {
        const int rc = pthread_kill(e->tid, SIGKILL);
        result = rc == 0 ? SYS_OK : SYS_ERROR;
        if (rc != 0) {
            CHAR buf[kErrnoTextLen];
            SYS_LOG(kAlways, "error killing %s, pthead_kill: %s", e->name, errnoStr(rc, buf));
        }
    }
    return result;
}

CHAR *sys_getThreadName(void) SYS_NOEXCEPT {
    const pid_t self = kernelThreadId();
    const UINT32 n = SYSi_threadCount.load(std::memory_order_acquire);
    for (UINT32 i = 0; i < n; ++i)
        if (SYSi_threadInfo[i].pid == self) return SYSi_threadInfo[i].threadName;
    return SYSi_unknownName;
}

UINT32 sys_setSchedule(const CHAR *threadName, SINT32 policy, SINT32 priority) SYS_NOEXCEPT {
    int sched = 0;
    switch (policy) {
        case SYS_SCHED_TIME_SLICE:
            sched = SCHED_OTHER;
            break;
        case SYS_SCHED_FIFO:
            sched = SCHED_FIFO;
            break;
        case SYS_SCHED_RR:
            sched = SCHED_RR;
            break;
        default:
            SYS_LOG(kAlways, "invalid policy value(%d) received", static_cast<int>(policy));
            return SYSi_error.fail(__LINE__, SYS_ERROR, "invalid policy value(%d) received",
                                   static_cast<int>(policy));
    }
    const ThreadInfo *info = findByName(threadName);
    if (info == nullptr) return SYS_OK;
    struct sched_param param {};
    param.sched_priority = priority;
    const int rc = pthread_setschedparam(info->tid, sched, &param);
    if (rc != 0) {
        CHAR buf[kErrnoTextLen];
        SYS_LOG(kAlways, "pthread_setschedparam failed [ %s ]", errnoStr(rc, buf));
        return SYSi_error.fail(__LINE__, SYS_ERROR, "pthread_setschedparam failed [ %s ]",
                               errnoStr(rc, buf));
    }
    return SYS_OK;
}

UINT32 sys_getSchedule(const CHAR *threadName, SINT32 *policy, SINT32 *priority) SYS_NOEXCEPT {
    const ThreadInfo *info = findByName(threadName);
    if (info == nullptr) return SYS_OK;
    int sched = 0;
    struct sched_param param {};
    const int rc = pthread_getschedparam(info->tid, &sched, &param);
    if (rc != 0) {
        CHAR buf[kErrnoTextLen];
        SYS_LOG(kAlways, "pthread_getschedparam failed [ %s ]", errnoStr(rc, buf));
        return SYSi_error.fail(__LINE__, SYS_ERROR, "pthread_getschedparam failed [ %s ]",
                               errnoStr(rc, buf));
    }
    if (policy != nullptr)
        *policy = sched == SCHED_FIFO ? SYS_SCHED_FIFO
                  : sched == SCHED_RR ? SYS_SCHED_RR
                                      : SYS_SCHED_TIME_SLICE;
    if (priority != nullptr) *priority = param.sched_priority;
    return SYS_OK;
}
