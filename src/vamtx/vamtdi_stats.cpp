// The PSD relay's counters for operators: a one-line summary every period and at exit, and a
// Prometheus text file (for a node exporter's textfile collector) rewritten atomically. Nothing
// here touches a datagram; the relay thread only adds to atomic counters.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cfg.h"
#include "log.h"
#include "sdn.h"
#include "smon.h"
#include "vamtdi.h"
#include "vamtdi_internal.h"

namespace {

constexpr const CHAR *kStatsKey = "VAMTX/STATS";
constexpr SINT32 kDefaultSummarySeconds = 60;
constexpr SINT32 kDefaultPromSeconds = 5;
constexpr SINT32 kDefaultMonitorMs = 5000;
// How often the service manager's status line (STATUS=, the counters' summary) is renewed.
constexpr auto kStatusPeriod = std::chrono::seconds(5);

// This is the one process-wide set of counters. The relay thread adds to it with relaxed
// increments, and the stats thread, the monitor and the exit hook read it through
// vamtdii_snapshot.
VamtdiCounters gCounters;
// This is taken during static initialization, before main runs; uptimeSeconds measures whole
// seconds from this point.
const auto gStart = std::chrono::steady_clock::now();

// Signals that end the process go through a pipe to the stats thread, which logs the last
// summary and exits. The write end is set once before sys_init installs its handlers and never
// changes; gStatsRunning tells the handler whether anyone reads the pipe.
int gWakeRead = -1;
std::atomic<int> gWakeWrite{-1};
std::atomic<bool> gStatsRunning{false};
// The first signal that reaches the pipe sets this flag. Any later SIGINT or SIGTERM then finds it
// set and takes the default action at once.
std::atomic<bool> gExitRequested{false};
// This makes exitSummary run only once, even if exit is reached twice.
std::atomic<bool> gSummaryDone{false};

struct StatsSettings {
    SINT32 summarySeconds = kDefaultSummarySeconds;
    SINT32 promSeconds = kDefaultPromSeconds;
    std::string promFile;
};

uint64_t uptimeSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gStart)
            .count());
}

// Async-signal-safe: a write to the pipe, or the default action when no one would read it.
void onExitSignal(int sig) {
    // errno is saved and restored because write can change it while the interrupted code may be
    // reading it.
    const int saved = errno;
    const int fd = gWakeWrite.load();
    // The default action is taken when there is no pipe, when no stats thread reads it, or when an
    // exit was already requested. The handled signal is blocked while the handler runs, so the
    // raised one arrives when the handler returns and ends the process without the exit hooks.
    if (fd < 0 || !gStatsRunning.load() || gExitRequested.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else {
        // The signal number travels as the single byte that the stats thread logs.
        const char byte = static_cast<char>(sig);
        // The write end is non-blocking, so a full pipe cannot stall the handler. A lost byte is
        // ignored.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

SINT32 readNumber(const CHAR *element, SINT32 fallback) {
    SINT32 value = fallback;
    void *block = &value;
    // cfg_getVal writes the value into the block. A missing setting keeps the fallback, and so
    // does a negative one: summarySeconds = -3 gives 60, while 0 is kept.
    if (cfg_getVal(kStatsKey, element, &block, nullptr) != 1) return fallback;
    return value < 0 ? fallback : value;
}

StatsSettings readSettings() {
    StatsSettings s;
    s.summarySeconds = readNumber("summarySeconds", kDefaultSummarySeconds);
    // This floor turns 0 into 1, so the file is rewritten at most once a second.
    s.promSeconds = std::max<SINT32>(1, readNumber("prometheusSeconds", kDefaultPromSeconds));
    void *text = nullptr;
    // The configured text is copied into the std::string and then handed back with cfg_free.
    if (cfg_getVal(kStatsKey, "prometheusFile", &text, nullptr) == 1 && text != nullptr) {
        s.promFile = static_cast<const CHAR *>(text);
        cfg_free(&text);
    }
    return s;
}

// The monitor's status function: the summary line, in a buffer of the monitor thread's own. It
// is called from C code, so nothing may be thrown out of it.
CHAR *monitorText() noexcept {
    // Each monitor thread has its own thread_local buffer. The pointer stays valid until that
    // thread calls again, and longer lines are cut to 511 characters.
    static thread_local CHAR text[512];
    try {
        std::snprintf(text, sizeof text, "%s",
                      vamtdii_summaryLine(vamtdii_snapshot(), uptimeSeconds()).c_str());
    } catch (const std::exception &) {
        std::snprintf(text, sizeof text, "relay: counters not available (out of memory)");
    }
    return text;
}

void writeProm(const std::string &path) {
    std::string error;
    // A failed write is only logged; the loop tries again one period later.
    if (!vamtdii_writeFileAtomic(path, vamtdii_prometheusText(vamtdii_snapshot(), uptimeSeconds()),
                                 error))
        VAMTDI_LOG(1, 1, "cannot write the counters to %s: %s", path.c_str(), error.c_str());
}

void logSummary(const char *when) {
    // The record goes to file level 1 and display level 255. `when` is appended, for example " (at
    // exit)".
    VAMTDI_LOG(1, 255, "%s%s", vamtdii_summaryLine(vamtdii_snapshot(), uptimeSeconds()).c_str(),
               when);
}

// This is written once in vamtdii_startStats before the stats thread starts; afterwards the thread
// and exitSummary only read it.
StatsSettings gSettings;

// The counters' summary as the service manager's status line (systemctl status shows it).
void sendStatus() {
    try {
        const std::string line =
            "STATUS=" + vamtdii_summaryLine(vamtdii_snapshot(), uptimeSeconds());
        sdn_notify(line.c_str());
    } catch (const std::exception &) {
        sdn_notify("STATUS=relay: counters not available (out of memory)");
    }
}

// The relay thread's last watchdog ping; only that thread uses it.
std::chrono::steady_clock::time_point gLastPing;

// This runs as an atexit hook, both on an ordinary exit and on the stats thread's exit(0) after a
// signal. It is also where the last Prometheus file is written.
void exitSummary() {
    if (gSummaryDone.exchange(true)) return;
    logSummary(" (at exit)");
    if (!gSettings.promFile.empty()) writeProm(gSettings.promFile);
}

void statsLoop() {
    using clock = std::chrono::steady_clock;
    // The first summary comes one full period after start, while the Prometheus file and the
    // status line are due at once.
    auto nextSummary = clock::now() + std::chrono::seconds(gSettings.summarySeconds);
    auto nextProm = clock::now();
    auto nextStatus = clock::now();
    const bool notify = sdn_enabled() == 1;
    for (;;) {
        const auto now = clock::now();
        if (notify && now >= nextStatus) {
            sendStatus();
            nextStatus = now + kStatusPeriod;
        }
        if (!gSettings.promFile.empty() && now >= nextProm) {
            writeProm(gSettings.promFile);
            nextProm = now + std::chrono::seconds(gSettings.promSeconds);
        }
        if (gSettings.summarySeconds > 0 && now >= nextSummary) {
            logSummary("");
            nextSummary = now + std::chrono::seconds(gSettings.summarySeconds);
        }
        // The loop sleeps until the earliest enabled deadline, or one hour when none is enabled.
        // With the defaults (60 s summary, 5 s file and status), it wakes at least every 5 s.
        auto wake = clock::now() + std::chrono::hours(1);
        if (!gSettings.promFile.empty()) wake = std::min(wake, nextProm);
        if (gSettings.summarySeconds > 0) wake = std::min(wake, nextSummary);
        if (notify) wake = std::min(wake, nextStatus);
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock::now()).count();
        pollfd pfd{gWakeRead, POLLIN, 0};
        // The extra millisecond keeps the truncated wait from ending just before the deadline and
        // spinning. The timeout is held to 1 ms–1 h. Without a pipe, nfds is 0 and poll only
        // sleeps.
        const int ready = ::poll(&pfd, gWakeRead >= 0 ? 1 : 0,
                                 static_cast<int>(std::clamp<long long>(waitMs + 1, 1, 3600000)));
        if (ready > 0 && (pfd.revents & POLLIN) != 0) {
            char sig = 0;
            // A byte from the pipe means SIGINT or SIGTERM. exit(0) then runs the atexit hooks,
            // exitSummary among them.
            if (::read(gWakeRead, &sig, 1) == 1) {
                VAMTDI_LOG(1, 255, "signal %d: shutting down", static_cast<int>(sig));
                sdn_notify("STOPPING=1");
                std::exit(0);  // the exit hooks log the last summary and the framework's "exit"
            }
        }
    }
}

}  // namespace

int vamtdii_relayWaitMs() {
    const uint64_t usec = sdn_watchdogUsec();
    // With no watchdog, the relay may wait without limit.
    if (usec == 0) return -1;
    // The wait is half the watchdog period, so the loop turns at least twice a period even with no
    // traffic. For example, a 30 s watchdog (30,000,000 µs) gives 15,000 ms.
    return static_cast<int>(std::clamp<uint64_t>(usec / 2000, 1, 3600000));
}

void vamtdii_watchdogTurn() {
    const uint64_t usec = sdn_watchdogUsec();
    if (usec == 0) return;
    // At most one ping a quarter period: under load the loop turns thousands of times a second.
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s watchdog, pings go out at most every 7.5 s.
    if (now - gLastPing < std::chrono::microseconds(usec / 4)) return;
    gLastPing = now;
    sdn_notify("WATCHDOG=1");
}

VamtdiCounters &vamtdii_counters() {
    return gCounters;
}

VamtdiSnapshot vamtdii_snapshot() {
    const auto get = [](const std::atomic<uint64_t> &c) {
        return c.load(std::memory_order_relaxed);
    };
    // Each counter is loaded on its own, so a snapshot can mix counts from slightly different
    // moments.
    return {get(gCounters.received),       get(gCounters.relayed),  get(gCounters.emptyTransport),
            get(gCounters.emptyPsdHeader), get(gCounters.emptyId3), get(gCounters.buildFailed),
            get(gCounters.elSendFailed)};
}

void vamtdii_count(VamtdiCause cause) {
    std::atomic<uint64_t> *c = nullptr;
    // Each of the four causes selects its own counter, so c is set for every enumerator.
    switch (cause) {
        case VamtdiCause::Transport:
            c = &gCounters.emptyTransport;
            break;
        case VamtdiCause::PsdHeader:
            c = &gCounters.emptyPsdHeader;
            break;
        case VamtdiCause::Id3:
            c = &gCounters.emptyId3;
            break;
        case VamtdiCause::Build:
            c = &gCounters.buildFailed;
            break;
    }
    c->fetch_add(1, std::memory_order_relaxed);
}

void vamtdii_countStep(const VamtdiStep &step) {
    if (step.received) gCounters.received.fetch_add(1, std::memory_order_relaxed);
    // A step without a tag adds to exactly one cause counter, whether or not a datagram came in.
    if (step.withTag)
        gCounters.relayed.fetch_add(1, std::memory_order_relaxed);
    else
        vamtdii_count(step.cause);
}

std::string vamtdii_summaryLine(const VamtdiSnapshot &s, uint64_t up) {
    // Eight numbers of at most 20 digits plus the fixed text fit in 512 bytes.
    char line[512];
    std::snprintf(
        line, sizeof line,
        "relay: %llu datagrams received, %llu relayed with content, empty forms: "
        "%llu transport/CRC, %llu PSD header, %llu ID3/validation; %llu not built "
        "(nothing sent); %llu EL send failures; up %llu s",
        static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.relayed),
        static_cast<unsigned long long>(s.emptyTransport),
        static_cast<unsigned long long>(s.emptyPsdHeader),
        static_cast<unsigned long long>(s.emptyId3), static_cast<unsigned long long>(s.buildFailed),
        static_cast<unsigned long long>(s.elSendFailed), static_cast<unsigned long long>(up));
    return line;
}

// Each metric gets its HELP and TYPE lines once, then its samples. The three empty-form counters
// share one metric and differ only by the cause label.
std::string vamtdii_prometheusText(const VamtdiSnapshot &s, uint64_t up) {
    std::string out;
    const auto metric = [&out](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    const auto sample = [&out](const char *name, const char *labels, uint64_t value) {
        out += std::string(name) + labels + " " + std::to_string(value) + "\n";
    };
    metric("vamtx_psd_datagrams_received_total", "counter",
           "PSD datagrams taken from UDP port 11000.");
    sample("vamtx_psd_datagrams_received_total", "", s.received);
    metric("vamtx_el_relayed_total", "counter", "EL messages sent with a tag.");
    sample("vamtx_el_relayed_total", "", s.relayed);
    metric("vamtx_el_empty_forms_total", "counter",
           "EL messages sent with an empty tag, by the stage that refused the PSD message.");
    sample("vamtx_el_empty_forms_total", "{cause=\"transport\"}", s.emptyTransport);
    sample("vamtx_el_empty_forms_total", "{cause=\"psd_header\"}", s.emptyPsdHeader);
    sample("vamtx_el_empty_forms_total", "{cause=\"id3\"}", s.emptyId3);
    metric("vamtx_el_build_failures_total", "counter",
           "PSD messages for which no EL message was sent because the tag could not be built.");
    sample("vamtx_el_build_failures_total", "", s.buildFailed);
    metric("vamtx_el_send_failures_total", "counter", "EL datagrams the system refused to send.");
    sample("vamtx_el_send_failures_total", "", s.elSendFailed);
    metric("vamtx_uptime_seconds", "gauge", "Seconds since the relay started.");
    sample("vamtx_uptime_seconds", "", up);
    return out;
}

bool vamtdii_writeFileAtomic(const std::string &path, const std::string &text, std::string &error) {
    // The temporary file sits beside the target and carries the pid in its name, so rename stays
    // within one filesystem and replaces the file in one step.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // O_NOFOLLOW refuses a temporary path that is a symlink, and O_TRUNC empties a leftover file
    // of the same name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "open " + tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. A write of zero bytes counts as a failure,
        // so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("write: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // close is checked before rename, so a write error reported only at close leaves the old file
    // in place. The temporary file is removed on every failure.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::string("rename: ") + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

UINT32 vamtdii_startStats() {
    static std::atomic<bool> started{false};
    // A second call returns 1 without reading the settings again or starting a second thread.
    if (started.exchange(true)) return 1;
    gSettings = readSettings();
    // The hook is registered before the thread starts, so the exit summary is logged even if the
    // thread cannot start.
    std::atexit(exitSummary);
    try {
        std::thread(statsLoop).detach();
    } catch (const std::exception &) {
        VAMTDI_LOG(1, 1, "cannot start the counters thread");
        return 2;
    }
    // Only from here on do signals go through the pipe; until then they take their default action.
    gStatsRunning.store(true);
    return 1;
}

UINT32 vamtdi_regMonitor(void *pVamChan) {
    // The period comes from "monitorMilliseconds"; a negative or missing value gives 5000.
    const auto period = static_cast<UINT32>(readNumber("monitorMilliseconds", kDefaultMonitorMs));
    // The channel record begins with its queue, which the monitor reads through itc_stat.
    const UINT32 queue = smon_regHandle(SMON_HANDLE_TYPE_ITC, pVamChan, "EL channel", period);
    const UINT32 counters = smon_regFunc(monitorText, "PSD relay", period);
    // Both registrations are always tried, and 1 is returned only when the monitor accepted both.
    return queue == SMON_OK && counters == SMON_OK ? 1 : 2;
}

UINT32 vamtdi_catchExitSignals() {
    int fds[2];
    // Both pipe ends are close-on-exec and non-blocking.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    gWakeRead = fds[0];
    gWakeWrite.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onExitSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals restart rather than fail with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    // If SIGINT was installed but SIGTERM fails, 2 is returned with SIGINT already caught.
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) return 2;
    return 1;
}
