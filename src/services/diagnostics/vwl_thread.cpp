// The watch thread: waits for the first configuration, then each cycle builds the listing and
// writes it to the terminal, the log file and the display conduit, and sleeps.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "log.h"
#include "mem.h"
#include "vwl_internal.h"
#include "vwl_state_internal.h"

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);
constexpr UINT32 kLog2 = LOG_LEVELS(2, 2);
// Both the registration and each display message wait at most this long in ipc_send; a failed send
// is only logged at level 2 and the cycle goes on.
constexpr UINT32 kSendTimeoutMs = 1000;
constexpr auto kWaitStep = std::chrono::milliseconds(100);
constexpr auto kRegistrationPeriod = std::chrono::seconds(60);
// Room for a body laid out as VWLX_DATA_DISP_BODY_CMD_t: the 4-byte process ID, then the listing
// with its NUL. The one message allocated with this size is reused every cycle.
constexpr UINT32 kDisplayBody = sizeof(UINT32) + VWLX_DATA_DISP_LEN;

// Gives the IPC module's last error text, or an empty string when it gives none, so the result can
// go straight into a %s.
const char *ipcText() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

struct MsgRelease {
    void operator()(IPC_MSG_t *m) const { mem_release(__LINE__, "vwl", m); }
};

// The whole head is zeroed first and at most one byte less than desc holds is copied, so desc
// always ends in a NUL even when the description fills it.
void setHead(IPC_HEAD_t &head, UINT32 id, const char *desc, UINT32 len) {
    std::memset(&head, 0, sizeof head);
    head.id = id;
    std::strncpy(head.desc, desc, sizeof head.desc - 1);
    head.len = len;
}

// The body lives on the stack and carries only this process's ID to the viewer's control conduit.
void sendRegistration(IPC_CONDUIT_t ctrl) {
    VWLX_CTRL_REGID_CMD_BODY_t body{static_cast<UINT32>(getpid())};
    IPC_MSG_t msg;
    setHead(msg.head, VWLX_CTRL_REG_ID, VWLX_CTRL_REG_DESC, sizeof body);
    msg.body = &body;
    if (ipc_send(&ctrl, &msg, kSendTimeoutMs) != IPC_OK) VWL_LOG(kLog2, "%s", ipcText());
}

// The body is encoded afresh each cycle and copied into the reused message, and head.len carries
// the encoded size.
void sendDisplay(IPC_CONDUIT_t disp, IPC_MSG_t &msg, const std::string &listing) {
    const std::vector<UINT8> body = vwli_encodeDisplay(static_cast<UINT32>(getpid()), listing);
    setHead(msg.head, VWLX_DATA_DISP_ID, VWLX_DATA_DISP_DESC, static_cast<UINT32>(body.size()));
    std::memcpy(msg.body, body.data(), body.size());
    if (ipc_send(&disp, &msg, kSendTimeoutMs) != IPC_OK) VWL_LOG(kLog2, "%s", ipcText());
}

// Takes a configuration that vwl_start handed over; false when there is none.
bool takeConfiguration(VWLi_VAR_LIST_INFO_t &cfg, IPC_CONDUIT_t &ctrl) {
    VwlState &st = vwli_state();
    std::lock_guard<std::mutex> lock(st.handOver);
    if (st.pending.init != 1) return false;
    // The previous configuration's log file is closed before it is overwritten, because after a
    // hand-over the thread alone holds that file handle.
    if (cfg.fd != nullptr) std::fclose(cfg.fd);
    cfg = st.pending;
    ctrl = st.pendingCtrl;
    st.pending.init = 0;
    st.pending.fd = nullptr;  // the thread's from now on
    // Set under the same lock as the copy, so the count always matches the configuration the
    // thread now uses.
    st.handedVarCount = cfg.varCount;
    return true;
}

void printListing(const VwlListing &listing, bool colour) {
    VwlState &st = vwli_state();
    std::lock_guard<std::mutex> lock(st.screen);
    // Once the process has started exiting, listings are dropped instead of printed, so nothing
    // reaches the terminal after the exit hook's reset.
    if (st.screenClosed) return;
    std::fwrite(listing.text().data(), 1, listing.text().size(), stdout);
    std::fflush(stdout);
    // Set under the screen lock, so the exit hook sees it together with every listing already
    // written.
    if (colour) st.colourShown = true;
}

void sleepMicroseconds(UINT32 us) {
    // Splits microseconds into seconds and nanoseconds, e.g. 1,500,000 gives 1 s and 500,000,000
    // ns. On EINTR nanosleep leaves the time still to sleep in ts, so the loop sleeps only what is
    // left.
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void watch() {
    VWL_LOG(kLog2, "variable watch list thread started");
    auto cfg = std::make_unique<VWLi_VAR_LIST_INFO_t>();
    // Zeroing makes fd null and every switch 0, so nothing is written anywhere until a
    // configuration is taken.
    std::memset(static_cast<void *>(cfg.get()), 0, sizeof *cfg);
    IPC_CONDUIT_t ctrl = -1;
    for (;;) {
        {
            VwlState &st = vwli_state();
            std::lock_guard<std::mutex> lock(st.handOver);
            // Only the control conduit is read here. The configuration stays pending, so the first
            // takeConfiguration below takes it and that first cycle counts as a new configuration.
            if (st.pending.init == 1) {
                ctrl = st.pendingCtrl;
                break;
            }
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    sendRegistration(ctrl);
    IPC_MSG_t *raw = nullptr;
    if (ipc_allocMsg(&raw, kDisplayBody) != IPC_OK) {
        VWL_LOG(kLog1, "ipc_allocMsg failed: %s", ipcText());
        // With no message, the conduit branch below stays off for the thread's whole life.
        raw = nullptr;  // the display conduit gets nothing; the other outputs go on
    }
    std::unique_ptr<IPC_MSG_t, MsgRelease> msg(raw);
    auto lastRegistration = std::chrono::steady_clock::now();
    VwlCycle cycle;
    for (;;) {
        const bool taken = takeConfiguration(*cfg, ctrl);
        // A column-mode log file gets its header each time a configuration is taken, before that
        // configuration's first rows.
        if (taken && cfg->columnMode == 1 && cfg->fd != nullptr)
            std::fputs(vwli_columnHeader(*cfg).c_str(), cfg->fd);
        const ProgramMemory mem = ProgramMemory::snapshot();
        // The date and time are fetched only when the configuration shows them; otherwise the
        // cycle gets an empty time text.
        vwli_buildCycle(*cfg, mem, cfg->isTimeDisp == 1 ? vwli_getDateTime() : "", cycle);
        if (cfg->fd != nullptr) {
            std::fwrite(cycle.file.data(), 1, cycle.file.size(), cfg->fd);
            std::fflush(cfg->fd);
        }
        if (cfg->isScreenOut == 1) printListing(cycle.listing, cfg->isColorEnabled == 1);
        if (cfg->inCond > 0 && msg) {
            const auto now = std::chrono::steady_clock::now();
            // The registration is sent again on every new configuration, which includes the first
            // cycle, and otherwise only after more than 60 seconds.
            if (taken || now - lastRegistration > kRegistrationPeriod) {
                sendRegistration(ctrl);
                lastRegistration = now;
            }
            sendDisplay(cfg->inCond, *msg, cycle.listing.text());
        }
        // Counts every completed cycle, including cycles that had no output switched on.
        ++vwli_state().cycles;
        // The sample rate is in microseconds and is slept after all outputs, so a cycle's period
        // is its own work plus this sleep.
        sleepMicroseconds(cfg->sampleRate);
    }
}

}  // namespace

void *vwli_watchThread(void * /*arg*/) {
    // watch never returns, so the thread ends only when an exception escapes it; that exception is
    // logged before the thread function returns.
    try {
        watch();
    } catch (const std::exception &e) {
        VWL_LOG(kLog1, "variable watch list thread ended: %s", e.what());
    }
    return nullptr;
}
