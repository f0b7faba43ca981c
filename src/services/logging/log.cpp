// Logging: levels, the record line, text records on standard output and on the UDP log conduit
// (under the log mutex with its bounded wait), the system-log fall-back, log_init and the
// controls. Tags and events live in log_tag.cpp, data records in log_data.cpp.
#include "log.h"

#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfg.h"
#include "log_internal.h"
#include "mem.h"

// The module state shared by every logging call: levels, switches, counters and the UDP conduit
// handle.
constinit LogState LOGi_stat;
// Each fail call stores its formatted line here and returns the code passed to it, so a caller can
// return that call directly.
constinit ModuleError LOGi_error{"log"};

namespace {

constexpr UINT32 kCfgOk = CFG_OK;
// ipc_open's code for a conduit that is already open; log_init accepts it as success.
constexpr UINT32 kIpcAlreadyOpen = 0xbad00003;
constexpr UINT32 kSendTimeoutMs = 1000;
// A level byte of 255 passes every filter, whatever the maximum or the exclusive switch.
constexpr UINT32 kLevelAlways = 255;

// Serialises sends on the UDP log conduit. Taken only through getMutex's bounded wait.
pthread_mutex_t LOGi_mutex = PTHREAD_MUTEX_INITIALIZER;

// The default sink of logi_syslog. Passing the line as a "%s" argument keeps any percent signs in
// it from being read as formats.
void defaultSyslog(int priority, const CHAR *line) {
    syslog(priority, "%s", line);
}
// Atomic so the sink can be swapped while other threads log; each logi_syslog call loads it once.
constinit std::atomic<LogSyslogSink> LOGi_syslogSink{defaultSyslog};

// For example, 1250 ms becomes 1 s and 250,000,000 ns; a signal resumes the sleep with the time
// still left.
void sleepMs(UINT32 ms) {
    struct timespec ts {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Takes the log mutex with the bounded wait: retryCount waits of retryTimeout milliseconds at
// most. LOG_OK, or LOG_ERROR with the error line stored.
UINT32 getMutex() {
    // An uncontended mutex is taken at once, without reading the clock.
    if (pthread_mutex_trylock(&LOGi_mutex) == 0) return LOG_OK;
    const UINT64 count = LOGi_stat.mutexRetryCount.load(std::memory_order_relaxed);
    const UINT32 step = LOGi_stat.mutexRetryTimeout.load(std::memory_order_relaxed);
    // The whole wait budget in milliseconds. If either setting is 0, nothing waits and the lock
    // fails at once.
    const UINT64 budgetMs = count * step;
    if (budgetMs == 0) return LOGi_error.fail(__LINE__, LOG_ERROR, "logi_getMutex, mutex timeout");
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The deadline is now plus the budget, with nanoseconds carried into seconds. For example, a
    // budget of 5 × 20 = 100 ms taken at 950,000,000 ns gives 1,050,000,000 ns, so one second is
    // carried and 50,000,000 ns remain.
    const UINT64 nsec = static_cast<UINT64>(deadline.tv_nsec) + (budgetMs % 1000) * 1000000ULL;
    deadline.tv_sec += static_cast<time_t>(budgetMs / 1000 + nsec / 1000000000ULL);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000ULL);
    for (;;) {
        // Each round tries, sleeps one step and tries again before it checks the deadline. The
        // lock is therefore tried at least twice more after the first failure, even when the
        // budget is shorter than a step.
        if (pthread_mutex_trylock(&LOGi_mutex) == 0) return LOG_OK;
        sleepMs(step);
        if (pthread_mutex_trylock(&LOGi_mutex) == 0) return LOG_OK;
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The monotonic clock keeps the deadline unaffected by changes to the wall-clock time.
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            return LOGi_error.fail(__LINE__, LOG_ERROR, "log_getMutex, mutex timeout");
    }
}

// Reads one decimal setting; LOG_ERROR with the configuration module's line on failure.
bool readNumber(const CHAR *key, const CHAR *element, UINT32 &out) {
    SINT32 value = 0;
    SINT32 *block = &value;
    if (cfg_getVal(key, element, &block, nullptr) != kCfgOk) return false;
    // The setting is cast to UINT32, so a negative value becomes a large number.
    out = static_cast<UINT32>(value);
    return true;
}

// Reads one quoted text into `out` (cut to its size); false on failure.
template <size_t N>
bool readText(const CHAR *key, const CHAR *element, CHAR (&out)[N]) {
    CHAR *text = nullptr;
    if (cfg_getVal(key, element, &text, nullptr) != kCfgOk) return false;
    // snprintf cuts a text longer than out and always ends it with a NUL; the configuration's copy
    // is freed afterwards.
    std::snprintf(out, N, "%s", text);
    cfg_free(&text);
    return true;
}

// Step 4 of log_init: the UDP log conduit and the shared-memory switch.
UINT32 initConduits() {
    UINT32 enabled = 0;
    if (!readNumber("LOG/UDP/CONDUIT", "isEnabled", enabled))
        return LOGi_error.fail(__LINE__, LOG_ERROR, "cfg_getVal failed: [%s]",
                               errorTextOf(cfg_error));
    // The conduit is marked off before it is opened, so any failure below leaves text records
    // going to the system log.
    LOGi_stat.udpEnabled = false;
    LOGi_stat.udpConduit = 0;
    if (enabled == 1) {
        CHAR name[32] = {};
        if (!readText("LOG/UDP/CONDUIT", "name", name))
            return LOGi_error.fail(__LINE__, LOG_ERROR, "cfg_getVal failed: [%s]",
                                   errorTextOf(cfg_error));
        IPC_CONDUIT_t handle = -1;
        const UINT32 rc = ipc_open(const_cast<CHAR *>(name), &handle);
        // Only 0 or the already-open code give a usable handle; any other code fails log_init.
        if (rc != 0 && rc != kIpcAlreadyOpen)
            return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_open failed: [%s]",
                                   errorTextOf(ipc_error));
        // Text records travel as one datagram each (image and body together).
        if (ipc_ctrl(&handle, IPC_CONTROL_CONTIGUOUS_ON) != 0)
            return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_ctrl failed: [%s]",
                                   errorTextOf(ipc_error));
        LOGi_stat.udpConduit = handle;
        LOGi_stat.udpEnabled = true;
    }
    UINT32 smEnabled = 0;
    if (!readNumber("LOG/SM/CONDUIT", "isEnabled", smEnabled))
        return LOGi_error.fail(__LINE__, LOG_ERROR, "cfg_getVal failed: [%s]",
                               errorTextOf(cfg_error));
    // The switch is stored as read, and the name is read only when the switch is exactly 1.
    LOGi_stat.smSwitch = smEnabled;
    if (smEnabled == 1 && !readText("LOG/SM/CONDUIT", "name", LOGi_stat.smName))
        return LOGi_error.fail(__LINE__, LOG_ERROR, "cfg_getVal failed: [%s]",
                               errorTextOf(cfg_error));
    return LOG_OK;
}

// Step 5 of log_init: the poll count and the configured tags.
UINT32 initTags() {
    // The poll count is required: without it log_init fails before any tag is set.
    if (!readNumber("LOG", "logTagPollCount", LOGi_stat.tagPollCount))
        return LOGi_error.fail(__LINE__, LOG_ERROR, "cfg_getVal failed for logTagPollCount: [%s]",
                               errorTextOf(cfg_error));
    // Tags are cleared first, so a second log_init keeps none of the earlier configuration's tags.
    logi_resetTags();
    for (UINT32 i = 0; i < LOG_MAX_TAGS; ++i) {
        CHAR key[32];
        // Keys run from LOG/TAG/info0 to one below LOG_MAX_TAGS.
        std::snprintf(key, sizeof key, "%s%u", "LOG/TAG/info", i);
        CHAR name[LOG_TAG_NAME_LEN] = {};
        // A slot without a tag name is skipped, but a named slot without isTagEnabled fails the
        // whole init.
        if (!readText(key, "tagName", name)) continue;
        UINT32 enabled = 0;
        if (!readNumber(key, "isTagEnabled", enabled))
            return LOGi_error.fail(__LINE__, LOG_ERROR, "cfg_getVal failed: [%s]",
                                   errorTextOf(cfg_error));
        if (enabled == 1) logi_addTag(name, true);
    }
    return LOG_OK;
}

// The file output when the UDP log conduit is switched off: the system log.
void fallBack(const CHAR *line) {
    logi_syslog(LOG_INFO, "%s", line);
}

}  // namespace

// Each level is one byte. With max 3, a level of 2 passes normally but fails when exclusive, which
// needs exactly 3. A level of 0 never passes.
bool logi_levelPasses(UINT32 level, UINT32 max, bool exclusive) {
    if (level == 0) return false;
    if (level == kLevelAlways) return true;
    return exclusive ? level == max : level <= max;
}

void logi_format(CHAR (&out)[LOG_LINE_LEN], const CHAR *format, va_list args) {
    if (format == nullptr) {
        out[0] = '\0';
        return;
    }
    // A formatting error leaves an empty message instead of whatever was in the buffer; a long
    // message is cut to LOG_LINE_LEN - 1 characters.
    if (std::vsnprintf(out, LOG_LINE_LEN, format, args) < 0) out[0] = '\0';
}

size_t logi_recordLine(CHAR (&out)[LOG_LINE_LEN], const CHAR *file, UINT32 line, const CHAR *msg) {
    int prefix =
        std::snprintf(out, LOG_LINE_LEN, "%10.10s: %04u: [", file != nullptr ? file : "", line);
    if (prefix < 0) prefix = 0;
    // Room for the message, the "]" and the NUL; a longer message is cut.
    const size_t room = LOG_LINE_LEN - static_cast<size_t>(prefix) - 2;
    const size_t n = std::min(std::strlen(msg), room);
    std::memcpy(out + prefix, msg, n);
    out[prefix + n] = ']';
    out[prefix + n + 1] = '\0';
    // The length counts the "]" but not the NUL; a 19-character prefix and a 5-character message
    // give 25.
    return static_cast<size_t>(prefix) + n + 1;
}

void logi_fillHeader(IPC_MSG_t *msg, UINT32 kind, UINT32 bodyLen) {
    static constexpr const CHAR *kNames[] = {"LOGX_PRINT_ID", "LOGX_EVENT_ID", "LOGX_DATA_ID"};
    msg->head.id = kind;
    std::memset(msg->head.desc, 0, sizeof msg->head.desc);
    // Only kinds 0 to 2 have a name; any other kind leaves desc all zeros.
    if (kind < 3) std::memcpy(msg->head.desc, kNames[kind], std::strlen(kNames[kind]));
    std::memset(msg->head.to, 0, sizeof msg->head.to);
    std::memset(msg->head.from, 0, sizeof msg->head.from);
    msg->head.rsp = 0;
    msg->head.len = bodyLen;
}

void logi_syslog(int priority, const CHAR *format, ...) {
    // The extra 64 bytes leave room for the text a caller's format adds around a full log line.
    CHAR line[LOG_LINE_LEN + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LOGi_syslogSink.load()(priority, line);
}

LogSyslogSink logi_setSyslogSink(LogSyslogSink sink) {
    // Gives back the sink it replaced; passing null puts the default back.
    return LOGi_syslogSink.exchange(sink != nullptr ? sink : defaultSyslog);
}

pthread_mutex_t *logi_mutex() {
    return &LOGi_mutex;
}

void logi_copyError(CHAR (&out)[ERR_STR_LEN]) {
    std::snprintf(out, sizeof out, "%s", LOGi_error.text());
}

UINT32 logi_handleText(IPC_MSG_t *msg, const CHAR *line) {
    if (msg->head.id != LOGX_PRINT_ID && msg->head.id != LOGX_EVENT_ID)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "bad message ID %d passed to logi_handleText",
                               static_cast<int>(msg->head.id));
    if (getMutex() != LOG_OK) {
        // Failed lock attempts are counted and reported to the system log, since the conduit could
        // not be used.
        const UINT32 count = LOGi_stat.mutexFailCount.fetch_add(1) + 1;
        logi_syslog(LOG_INFO, "%s:%d [******** %s : fail count %d *******]", "log", __LINE__,
                    "mutex lock failed", static_cast<int>(count));
        return LOGi_error.fail(__LINE__, LOG_ERROR, "mutex lock failed %x", 0u);
    }
    IPC_CONDUIT_t conduit = LOGi_stat.udpConduit;
    const UINT32 sent = ipc_send(&conduit, msg, kSendTimeoutMs);
    // The mutex is released before the send result is checked, so no return path below leaves it
    // held.
    const int unlocked = pthread_mutex_unlock(&LOGi_mutex);
    if (sent != 0) {
        // A line the conduit did not take goes to the system log instead.
        logi_syslog(LOG_INFO, "%s", line);
        return LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_send failed: [%s]",
                               errorTextOf(ipc_error));
    }
    // A failed unlock is reported only when the send worked; a failed send takes precedence.
    if (unlocked != 0)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "mutex unlock failed %x",
                               static_cast<unsigned>(unlocked));
    return LOG_OK;
}

namespace {

UINT32 initModule(UINT32 maxFileLvl, UINT32 maxDispLvl) {
    // init is cleared first and set only at the very end, so any failed step leaves the module
    // marked as not initialised.
    LOGi_stat.init = false;
    LOGi_stat.maxFileLvl = maxFileLvl;
    LOGi_stat.maxDispLvl = maxDispLvl;
    LOGi_stat.userFileOnOff = false;
    LOGi_stat.doNothing = false;
    LOGi_stat.singleSender = false;
    LOGi_stat.exclusive = false;
    LOGi_stat.printFailCount = 0;
    LOGi_stat.eventFailCount = 0;
    LOGi_stat.dataFailCount = 0;
    logi_resetData();
    // The log mutex is statically initialised: records logged before log_init use it too.
    UINT32 value = 0;
    if (!readNumber("LOG/MUTEX", "retryCount", value))
        return LOGi_error.fail(__LINE__, LOG_ERROR,
                               "cfg_getVal failed for LOG/MUTEX retryCount: [%s]",
                               errorTextOf(cfg_error));
    LOGi_stat.mutexRetryCount = value;
    if (!readNumber("LOG/MUTEX", "retryTimeout", value))
        return LOGi_error.fail(__LINE__, LOG_ERROR,
                               "cfg_getVal failed for LOG/MUTEX retryTimeout: [%s]",
                               errorTextOf(cfg_error));
    LOGi_stat.mutexRetryTimeout = value;
    CHAR inner[ERR_STR_LEN];
    // The inner error text is copied before the wrapping fail call, because that call overwrites
    // the stored line.
    if (initConduits() != LOG_OK) {
        logi_copyError(inner);
        return LOGi_error.fail(__LINE__, LOG_ERROR, "logi_initCond failed: [%s]", inner);
    }
    logi_prepareSignalRecord();
    if (initTags() != LOG_OK) {
        logi_copyError(inner);
        return LOGi_error.fail(__LINE__, LOG_ERROR, "logi_initTag failed: [%s]", inner);
    }
    LOGi_stat.init = true;
    return LOG_OK;
}

UINT32 control(LOG_CTRL_t ctrl, void *arg);

}  // namespace

// The configuration name is not used, and every call runs the whole initialisation again.
UINT32 log_init(UINT32 maxFileLvl, UINT32 maxDispLvl,
                const CHAR * /*modelConfigName*/) SYS_NOEXCEPT {
    return logi_done(initModule(maxFileLvl, maxDispLvl));
}

UINT32 log_ctrl(LOG_CTRL_t ctrl, void *arg) SYS_NOEXCEPT {
    return logi_done(control(ctrl, arg));
}

UINT32 log_print(UINT32 line, const CHAR *file, UINT32 levels, const CHAR *format,
                 ...) SYS_NOEXCEPT {
    // With the do-nothing switch on, no formatting, filtering or sending happens and the call
    // reports success.
    if (LOGi_stat.doNothing.load(std::memory_order_relaxed)) return LOG_OK;
    const bool exclusive = LOGi_stat.exclusive.load(std::memory_order_relaxed);
    // The low byte of levels is the file level, the next byte the display level, and the third the
    // GUI error value sent with the record. For example, 0x000203 has file level 3 and display
    // level 2.
    const bool toFile = logi_levelPasses(levels & 0xff, LOGi_stat.maxFileLvl.load(), exclusive);
    const bool toDisplay =
        logi_levelPasses((levels >> 8) & 0xff, LOGi_stat.maxDispLvl.load(), exclusive);
    if (!toFile && !toDisplay) return LOG_OK;
    // File output goes to the UDP conduit when the conduit is on, and to the system log otherwise.
    const bool toConduit = toFile && LOGi_stat.udpEnabled;

    IPC_MSG_t *msg = nullptr;
    // The message is allocated before any formatting, so a failed allocation returns before the
    // record reaches even the display.
    if (toConduit && ipc_allocMsg(&msg, LOGX_PRINT_BODY_SIZE) != 0) {
        LOGi_stat.printFailCount.fetch_add(1);
        return logi_done(LOGi_error.fail(__LINE__, LOG_ERROR, "ipc_allocMsg failed: [%s]",
                                         errorTextOf(ipc_error)));
    }
    CHAR text[LOG_LINE_LEN];
    va_list args;
    va_start(args, format);
    logi_format(text, format, args);
    va_end(args);
    CHAR record[LOG_LINE_LEN];
    const size_t len = logi_recordLine(record, file, line, text);

    if (toDisplay) {
        std::fprintf(stdout, "%s\n", record);
        std::fflush(stdout);
    }
    UINT32 result = LOG_OK;
    if (toConduit) {
        auto *body = static_cast<UINT8 *>(static_cast<void *>(msg->body));
        const UINT32 gui = (levels >> 16) & 0xff;
        std::memcpy(body + LOGX_PRINT_GUI_ERR_DISP_OFFSET, &gui, 4);  // host (little-endian) order
        body[LOGX_PRINT_USER_FILE_OFFSET] = LOGi_stat.userFileOnOff.load() ? 1 : 0;
        // len + 1 bytes are copied, so the record's NUL travels with it.
        std::memcpy(body + LOGX_PRINT_DATA_OFFSET, record, len + 1);
        logi_fillHeader(msg, LOGX_PRINT_ID, LOGX_PRINT_BODY_LEN(len));
        if (logi_handleText(msg, record) != LOG_OK) {
            CHAR inner[ERR_STR_LEN];
            logi_copyError(inner);
            LOGi_stat.printFailCount.fetch_add(1);
            result = LOGi_error.fail(__LINE__, LOG_ERROR, "logi_handleText function failed: [%s]",
                                     inner);
        }
        // The message is released whether or not the send succeeded.
        mem_release(__LINE__, "log", msg);
    } else if (toFile) {
        fallBack(record);
    }
    return logi_done(result);
}

namespace {

UINT32 control(LOG_CTRL_t ctrl, void *arg) {
    // Reads the first four bytes of arg as a number; only the controls that take a number call it.
    auto value = [arg]() -> UINT32 {
        UINT32 v = 0;
        if (arg != nullptr) std::memcpy(&v, arg, sizeof v);
        return v;
    };
    const bool needsArg = ctrl == LOG_SET_MAX_FILE_LVL || ctrl == LOG_SET_MAX_DISP_LVL ||
                          ctrl == LOG_ENABLE_TAG || ctrl == LOG_DISABLE_TAG ||
                          ctrl == LOG_SET_MUTEX_RETRY_TIMEOUT || ctrl == LOG_SET_MUTEX_RETRY_COUNT;
    // Controls that take a number or a tag name refuse a null argument before any state changes.
    if (needsArg && arg == nullptr)
        return LOGi_error.fail(__LINE__, LOG_ERROR,
                               "null argument for control %d passed to log_ctrl",
                               static_cast<int>(ctrl));
    switch (ctrl) {
        case LOG_SET_MAX_FILE_LVL:
            LOGi_stat.maxFileLvl = value();
            break;
        case LOG_SET_MAX_DISP_LVL:
            LOGi_stat.maxDispLvl = value();
            break;
        case LOG_SET_USER_FILE_LOG_ON:
            LOGi_stat.userFileOnOff = true;
            break;
        case LOG_SET_USER_FILE_LOG_OFF:
            LOGi_stat.userFileOnOff = false;
            break;
        case LOG_ENABLE_TAG:
            // Tag controls pass arg on as the tag name and return the tag module's result
            // directly.
            return logi_tagControl(static_cast<const CHAR *>(arg), true);
        case LOG_DISABLE_TAG:
            return logi_tagControl(static_cast<const CHAR *>(arg), false);
        case LOG_SET_DO_NOTHING_ON:
            LOGi_stat.doNothing = true;
            break;
        case LOG_SET_DO_NOTHING_OFF:
            LOGi_stat.doNothing = false;
            break;
        case LOG_SET_SINGLE_SENDER_ON:
            LOGi_stat.singleSender = true;
            break;
        case LOG_SET_SINGLE_SENDER_OFF:
            LOGi_stat.singleSender = false;
            break;
        case LOG_ENABLE_EXCLUSIVE_LOG:
            LOGi_stat.exclusive = true;
            break;
        case LOG_DISABLE_EXCLUSIVE_LOG:
            LOGi_stat.exclusive = false;
            break;
        case LOG_SET_MUTEX_RETRY_TIMEOUT:
            LOGi_stat.mutexRetryTimeout = value();
            break;
        case LOG_SET_MUTEX_RETRY_COUNT:
            LOGi_stat.mutexRetryCount = value();
            break;
        default:
            return LOGi_error.fail(__LINE__, LOG_ERROR, "bad control %d passed to log_ctrl",
                                   static_cast<int>(ctrl));
    }
    return LOG_OK;
}

}  // namespace

UINT32 log_stat(LOG_STAT_t *stat) SYS_NOEXCEPT {
    // With the do-nothing switch on, the call returns LOG_OK without writing stat. A filled stat
    // was therefore made with the switch off, so doNothingFlag is set to 0.
    if (LOGi_stat.doNothing.load(std::memory_order_relaxed)) return LOG_OK;
    if (stat == nullptr)
        return LOGi_error.fail(__LINE__, LOG_ERROR, "log_stat called with a null pointer");
    stat->userFileOnOff = LOGi_stat.userFileOnOff.load() ? 1 : 0;
    stat->doNothingFlag = 0;
    stat->enableSingleSender = LOGi_stat.singleSender.load() ? 1 : 0;
    stat->init = LOGi_stat.init.load() ? 1 : 0;
    stat->maxFileLvl = LOGi_stat.maxFileLvl.load();
    stat->maxDispLvl = LOGi_stat.maxDispLvl.load();
    stat->exclusiveFlag = LOGi_stat.exclusive.load() ? 1 : 0;
    stat->logPrintFailCount = LOGi_stat.printFailCount.load();
    stat->logEventFailCount = LOGi_stat.eventFailCount.load();
    stat->logDataFailCount = LOGi_stat.dataFailCount.load();
    return LOG_OK;
}

UINT32 log_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    if (LOGi_stat.doNothing.load(std::memory_order_relaxed)) return LOG_OK;
    LOGi_error.handOut(nullptr, lastErrorStr);
    // The last return code comes from the module state rather than from the error holder; a null
    // pointer skips it.
    if (lastRetCode != nullptr) *lastRetCode = LOGi_stat.lastCode.load(std::memory_order_relaxed);
    return LOG_OK;
}
