// Tags and event records: the table of 128 tags behind a hash of 128 buckets, the busy marks that
// senders hold while they use a tag, the tag controls, log_event, log_eventL, log_isTagEnabled
// and log_dumpTags.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lock.hpp"
#include "log_internal.h"
#include "mem.h"

namespace {

constexpr int kNone = -1;

// One tag. The name is written before the tag is linked into its bucket and never changes after;
// flag, busyCount and next are read by every logging thread without a lock.
struct Tag {
    CHAR tagName[LOG_TAG_NAME_LEN];
    std::atomic<bool> flag;
    std::atomic<UINT32> busyCount;
    std::atomic<int> next;  // next tag of the same bucket, kNone at the end
};

// Storage in the order the tags were added, and the bucket heads. Additions (log_init, the
// enable control) are serialised by LOGi_tagAddMutex and publish the new tag with a release
// store of the link that reaches it; readers walk the chains with acquire loads.
Tag LOGi_tagInfo[LOG_MAX_TAGS];
std::atomic<int> LOGi_bucket[LOG_MAX_TAGS];
std::atomic<UINT32> LOGi_tagCount{0};
pthread_mutex_t LOGi_tagAddMutex = PTHREAD_MUTEX_INITIALIZER;

// Looks the name up (cut to 31 characters, as stored); the index or kNone.
int lookup(const CHAR *tagName) {
    if (tagName == nullptr) return kNone;
    const std::string_view name(tagName, strnlen(tagName, LOG_TAG_NAME_LEN - 1));
    for (int i = LOGi_bucket[logi_tagBucket(name)].load(std::memory_order_acquire); i != kNone;
         i = LOGi_tagInfo[i].next.load(std::memory_order_acquire)) {
        if (name == LOGi_tagInfo[i].tagName) return i;
    }
    return kNone;
}

// Builds and sends one event record; the caller holds the tag's busy mark.
UINT32 handleEvent(const CHAR *file, UINT32 line, const CHAR *tagName, const CHAR *text) {
    CHAR record[LOG_LINE_LEN];
    const size_t len = logi_recordLine(record, file, line, text);
    if (!LOGi_stat.udpEnabled) {
        logi_syslog(LOG_INFO, "%s", record);
        return LOG_OK;
    }
    IPC_MSG_t *msg = nullptr;
    if (ipc_allocMsg(&msg, LOGX_EVENT_BODY_SIZE) != 0) {
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_allocMsg failed: [%s]",
                               errorTextOf(ipc_error));
    }
    auto *body = static_cast<UINT8 *>(static_cast<void *>(msg->body));
    body[LOGX_EVENT_USER_FILE_OFFSET] = LOGi_stat.userFileOnOff.load() ? 1 : 0;
    std::memset(body + LOGX_EVENT_TAG_OFFSET, 0, LOGX_TAG_NAME_LEN);
    std::memcpy(body + LOGX_EVENT_TAG_OFFSET, tagName, strnlen(tagName, LOGX_TAG_NAME_LEN - 1));
    std::memcpy(body + LOGX_EVENT_DATA_OFFSET, record, len + 1);
    logi_fillHeader(msg, LOGX_EVENT_ID, LOGX_EVENT_BODY_LEN(len));
    UINT32 result = LOG_OK;
    if (logi_handleText(msg, record) != LOG_OK) {
        CHAR inner[ERR_STR_LEN];
        logi_copyError(inner);
        result = LOGi_error.fail(__LINE__, LOG_ERROR, "logi_handleText failed: [%s]", inner);
    }
    mem_release(__LINE__, "log", msg);
    return result;
}

// The event path of one tag: nothing for an unknown or disabled tag.
UINT32 eventFor(const CHAR *file, UINT32 line, const CHAR *tagName, const CHAR *text) {
    const int tag = logi_findTag(tagName);
    if (tag == kNone) return LOG_OK;
    UINT32 result = handleEvent(file, line, LOGi_tagInfo[tag].tagName, text);
    logi_releaseTag(tag);
    if (result != LOG_OK) {
        CHAR inner[ERR_STR_LEN];
        logi_copyError(inner);
        LOGi_stat.eventFailCount.fetch_add(1);
        result =
            LOGi_error.fail(__LINE__, LOG_ERROR, "logi_handleEvent function failed: [%s]", inner);
    }
    return result;
}

}  // namespace

UINT32 logi_tagBucket(std::string_view name) {
    UINT32 h = 0;
    for (const CHAR c : name)
        h = h * 31 + static_cast<UINT32>(static_cast<SINT32>(static_cast<SINT8>(c)));
    return h % LOG_MAX_TAGS;
}

void logi_resetTags() {
    MutexLock lock(LOGi_tagAddMutex);
    for (auto &head : LOGi_bucket) head.store(kNone, std::memory_order_release);
    LOGi_tagCount.store(0, std::memory_order_release);
}

bool logi_addTag(const CHAR *tagName, bool enabled) {
    MutexLock lock(LOGi_tagAddMutex);
    const UINT32 index = LOGi_tagCount.load(std::memory_order_relaxed);
    if (index >= LOG_MAX_TAGS) return false;
    Tag &tag = LOGi_tagInfo[index];
    std::snprintf(tag.tagName, sizeof tag.tagName, "%s", tagName);
    tag.flag.store(enabled, std::memory_order_relaxed);
    tag.busyCount.store(0, std::memory_order_relaxed);
    tag.next.store(kNone, std::memory_order_relaxed);
    // Appended at the end of its bucket's chain.
    std::atomic<int> *link = &LOGi_bucket[logi_tagBucket(tag.tagName)];
    for (int i = link->load(std::memory_order_relaxed); i != kNone;
         i = link->load(std::memory_order_relaxed))
        link = &LOGi_tagInfo[i].next;
    link->store(static_cast<int>(index), std::memory_order_release);
    LOGi_tagCount.store(index + 1, std::memory_order_release);
    return true;
}

int logi_findTag(const CHAR *tagName) {
    const int i = lookup(tagName);
    if (i == kNone || !LOGi_tagInfo[i].flag.load(std::memory_order_acquire)) return kNone;
    LOGi_tagInfo[i].busyCount.fetch_add(1, std::memory_order_acq_rel);
    return i;
}

void logi_releaseTag(int index) {
    if (index >= 0 && index < static_cast<int>(LOG_MAX_TAGS))
        LOGi_tagInfo[index].busyCount.fetch_sub(1, std::memory_order_acq_rel);
}

UINT32 logi_tagControl(const CHAR *tagName, bool enable) {
    const int tag = logi_findTag(tagName);
    if (tag != kNone) {
        logi_releaseTag(tag);  // the search's own mark
        // Waits, without sleeping, for the senders that use the tag to finish with it.
        for (UINT32 poll = 0; poll < LOGi_stat.tagPollCount + 2; ++poll) {
            if (LOGi_tagInfo[tag].busyCount.load(std::memory_order_acquire) == 0) {
                LOGi_tagInfo[tag].flag.store(enable, std::memory_order_release);
                return LOG_OK;
            }
        }
        LOGi_error.note(__LINE__, "tag is in use");
    } else if (enable && lookup(tagName) == kNone && logi_addTag(tagName, true)) {
        return LOG_OK;
    }
    return LOGi_error.fail(__LINE__, LOG_ERROR, "unable to config %s tag ", tagName);
}

namespace {

// The event record for each tag of a NULL-terminated list; stops at the first failure.
UINT32 eventsFor(const CHAR *file, UINT32 line, const CHAR *const *tagNames, const CHAR *text) {
    if (LOGi_stat.doNothing.load(std::memory_order_relaxed) || tagNames == nullptr) return LOG_OK;
    for (UINT32 i = 0; i < LOG_MAX_TAG_LIST && tagNames[i] != nullptr; ++i) {
        const UINT32 result = eventFor(file, line, tagNames[i], text);
        if (result != LOG_OK) return logi_done(result);
    }
    return logi_done(LOG_OK);
}

}  // namespace

UINT32 log_event(UINT32 line, const CHAR *file, const CHAR *tagName, const CHAR *format,
                 ...) SYS_NOEXCEPT {
    CHAR text[LOG_LINE_LEN];
    va_list args;
    va_start(args, format);
    logi_format(text, format, args);
    va_end(args);
    const CHAR *const one[] = {tagName, nullptr};
    return eventsFor(file, line, one, text);
}

UINT32 log_eventL(UINT32 line, const CHAR *file, const CHAR *const *tagNames, const CHAR *format,
                  ...) SYS_NOEXCEPT {
    CHAR text[LOG_LINE_LEN];
    va_list args;
    va_start(args, format);
    logi_format(text, format, args);
    va_end(args);
    return eventsFor(file, line, tagNames, text);
}

BOOL log_isTagEnabled(const CHAR *tagName) SYS_NOEXCEPT {
    const int tag = logi_findTag(tagName);
    if (tag == kNone) return 0;
    logi_releaseTag(tag);
    return 1;
}

UINT32 log_dumpTags(void) SYS_NOEXCEPT {
    std::printf("\nTAG NAME                          ENABLED?\n");
    std::printf("-------------------------------   -------\n");
    bool any = false;
    for (UINT32 b = 0; b < LOG_MAX_TAGS; ++b) {
        for (int i = LOGi_bucket[b].load(std::memory_order_acquire); i != kNone;
             i = LOGi_tagInfo[i].next.load(std::memory_order_acquire)) {
            std::printf("%-32s  %5s\n", LOGi_tagInfo[i].tagName,
                        LOGi_tagInfo[i].flag.load() ? "TRUE" : "FALSE");
            any = true;
        }
    }
    if (!any) std::printf("%-32s  %5s\n", "<null>", "<null>");
    std::printf("\n");
    std::fflush(stdout);
    return LOG_OK;
}
