// Signal handling: one handler for signals 1 to 31 that logs the signal and then lets the
// handler that was in place before sys_init act on it (as a rule the system default: end the
// process, with a core image where the default dumps one). A broken pipe is logged and ignored,
// so that the write that hit it fails with an error instead of ending the process.
//
// The handler only does work that is safe in a signal handler: it formats into a stack buffer,
// writes to standard output with write(2) and sends the log record with one sendto(2), without
// the log mutex, allocation or stdio.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "log.h"
#include "log.hpp"
#include "safetext.hpp"
#include "sys_internal.h"

namespace {

constexpr UINT32 kAlways = LOG_LEVEL_ALWAYS;
// Display 255, file 255 and guiErrDisp 1: the signal record. A broken pipe's record goes to the
// collector only: standard output may be the broken pipe, and writing to it would raise the
// signal again as soon as the handler returns.
constexpr UINT32 kSignalLevels = 0x1ffff;
constexpr UINT32 kBrokenPipeLevels = 0x100ff;
constexpr int kSignals = 32;

constexpr const CHAR *kSignalNames[kSignals] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGIOT",  "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};

// The handlers in place before sys_init, indexed by signal number. Written by sys_init before
// any handler of ours can run; read by the handler and by sys_ctrl.
struct sigaction SYSi_oldAction[kSignals];

// The hook of sysi_setFatalSignalHook; lock-free, so the handler may read it.
std::atomic<SysFatalSignalHook> SYSi_fatalHook{nullptr};
static_assert(std::atomic<SysFatalSignalHook>::is_always_lock_free);

// Whether the system's default action for the signal ends the process.
bool endsByDefault(int sig) {
    switch (sig) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return false;
        default:
            return true;
    }
}

bool uncatchable(int sig) {
    return sig == SIGKILL || sig == SIGSTOP;
}

// A line from the handler: the safe path of log_print, under SYSi_file and line 0.
void handlerLog(const CHAR *text) {
    logi_signalPrint(SYSi_file, 0, kAlways, text);
}

void handlerLogNumber(const CHAR *text, int sig) {
    CHAR buf[96];
    SafeText(buf, sizeof buf).put(text).putUnsigned(static_cast<unsigned>(sig));
    handlerLog(buf);
}

void signalHandler(int sig);

int installOurs(int sig) {
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr);
}

void signalHandler(int sig) {
    const int savedErrno = errno;
    if (sig <= 0 || sig >= kSignals) {
        handlerLogNumber("unknown signal ", sig);
        errno = savedErrno;
        return;
    }
    CHAR line[LOG_LINE_LEN];
    const CHAR *description = sigdescr_np(sig);
    SafeText(line, sizeof line)
        .put("signal - ")
        .putUnsigned(static_cast<unsigned>(sig), 2)
        .put(" - ")
        .put(kSignalNames[sig])
        .put(" - ")
        .put(description != nullptr ? description : "")
        .put(" from ")
        .put(sys_getThreadName());
    logi_signalPrint(SYSi_file, 0, sig == SIGPIPE ? kBrokenPipeLevels : kSignalLevels, line);

    // A broken pipe whose earlier handler is the default (ending the process) is ignored: the
    // write that raised it fails with EPIPE.
    if (sig == SIGPIPE && SYSi_oldAction[sig].sa_handler == SIG_DFL &&
        (SYSi_oldAction[sig].sa_flags & SA_SIGINFO) == 0) {
        errno = savedErrno;
        return;
    }
    // The signal is about to end the process: put back what the process changed outside itself.
    if (SYSi_oldAction[sig].sa_handler == SIG_DFL &&
        (SYSi_oldAction[sig].sa_flags & SA_SIGINFO) == 0 && endsByDefault(sig))
        if (SysFatalSignalHook hook = SYSi_fatalHook.load()) hook();
    bool failed = sigaction(sig, &SYSi_oldAction[sig], nullptr) != 0;
    sigset_t set;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &set) != 0) {
        handlerLog("unable to get the current signal set");
    } else {
        sigdelset(&set, sig);
        if (pthread_sigmask(SIG_SETMASK, &set, nullptr) != 0)
            handlerLog("unable to set back the current signal set");
    }
    raise(sig);
    // Still running: the earlier handler ignored the signal or returned.
    if (installOurs(sig) != 0) failed = true;
    if (failed) handlerLogNumber("could not execute default sig handler for sig ", sig);
    errno = savedErrno;
}

}  // namespace

void sysi_setFatalSignalHook(SysFatalSignalHook hook) {
    SYSi_fatalHook.store(hook);
}

UINT32 sysi_installSignals(const CHAR *fileName, UINT32 lineNum) {
    UINT32 result = SYS_OK;
    for (int sig = 1; sig < kSignals; ++sig) {
        sigaction(sig, nullptr, &SYSi_oldAction[sig]);
        if (installOurs(sig) != 0 && !uncatchable(sig)) {
            log_print(__LINE__, "sys", kAlways, "%s:%d: signal function failed %d", fileName,
                      static_cast<int>(lineNum), sig);
            result = SYS_ERROR;
        }
    }
    return result;
}

UINT32 sys_ctrl(SYS_CTRL_t ctrl, SINT32 *sigNum) SYS_NOEXCEPT {
    if (sigNum == nullptr || *sigNum < 1 || *sigNum >= kSignals) return SYS_OK;
    const int sig = *sigNum;
    int rc = 0;
    if (ctrl == SYS_CTRL_REG_SIG_HANDLER)
        rc = installOurs(sig);
    else if (ctrl == SYS_CTRL_UNREG_SIG_HANDLER)
        rc = sigaction(sig, &SYSi_oldAction[sig], nullptr);
    else
        return SYS_OK;
    if (rc != 0 && !uncatchable(sig)) {
        log_print(__LINE__, "sys", kAlways, "%s:%d: signal function failed %d", "sys", __LINE__,
                  sig);
        return SYSi_error.fail(__LINE__, SYS_ERROR, "signal function failed %d", sig);
    }
    return SYS_OK;
}
