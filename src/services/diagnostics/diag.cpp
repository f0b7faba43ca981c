// The diagnostic command module: diag_init (the conduits named after the executable and the
// thread), the thread that receives one command at a time and sends its answer, and the status
// and error operations. What a command does is diag_cmd.cpp's.
#include <arpa/inet.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cboundary.hpp"
#include "diag_internal.h"
#include "err.hpp"
#include "log.h"
#include "mem.h"
#include "sys.h"

constinit ModuleError DIAGi_error{"diag"};

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);
constexpr UINT32 kLog2 = LOG_LEVELS(2, 2);
constexpr UINT32 kRecvTimeoutMs = 1000;
constexpr UINT32 kSendTimeoutMs = 1000;
constexpr auto kFailurePause = std::chrono::milliseconds(10);

// Written by diag_init before the thread starts; read by the thread only afterwards.
CHAR DIAGi_exeName[DIAG_EXE_NAME_LEN] = {};
IPC_CONDUIT_t DIAGi_diagCmdIn = -1;
IPC_CONDUIT_t DIAGi_diagxRspIn = -1;
bool DIAGi_checkSender = false;  // a udp command conduit: every sender is checked
UINT64 DIAGi_loadBias = 0;

std::atomic<bool> DIAGi_started{false};
std::atomic<UINT32> DIAGi_commands{0};
std::atomic<UINT32> DIAGi_refused{0};

void *diagi_watchThread(void *arg);

// The one-entry thread list; it stays valid while the thread lives.
SYS_THREAD_t DIAGi_threadList[2] = {
    {const_cast<CHAR *>(DIAG_THREAD_NAME), diagi_watchThread, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

const CHAR *ipcText() {
    return errorTextOf(ipc_error);
}

// NAME: the last '/'-separated component of the path, cut before its first '.'.
std::string baseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path.substr(0, path.find('.')));
}

// Where the executable was loaded less where it was linked for (0 for a program linked at fixed
// addresses): what a client adds to a symbol's value from the file.
UINT64 loadBias() {
    // The auxiliary vector hands the address over as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto *phdr = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
    const unsigned long count = getauxval(AT_PHNUM);
    if (phdr == nullptr) return 0;
    for (unsigned long i = 0; i < count; ++i)
        if (phdr[i].p_type == PT_PHDR)
            return reinterpret_cast<uintptr_t>(phdr) - static_cast<uintptr_t>(phdr[i].p_vaddr);
    return 0;
}

bool isLoopback(const struct sockaddr_in &a) {
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

UINT32 openConduit(const std::string &name, IPC_CONDUIT_t &c) {
    std::string n = name;
    const UINT32 rc = ipc_open(n.data(), &c);
    if (rc != IPC_OK && rc != IPC_ALREADY_OPEN) {
        DIAG_LOG(kLog1, "ipc_open failed %s", ipcText());
        return DIAGi_error.fail(__LINE__, DIAG_ERROR, "ipc_open failed %s", ipcText());
    }
    return DIAG_OK;
}

// The command conduit must not reach other machines; a udp one has its senders checked.
UINT32 checkCommandConduit(const std::string &name) {
    IPC_CONDUIT_STAT_t stat;
    if (ipc_condStat(&DIAGi_diagCmdIn, &stat) != IPC_OK)
        return DIAGi_error.fail(__LINE__, DIAG_ERROR, "ipc_condStat failed %s", ipcText());
    switch (stat.type) {
        case IPC_TYPE_UDP:
            DIAGi_checkSender = true;
            return DIAG_OK;
        case IPC_TYPE_PIPE:
        case IPC_TYPE_FILE:
        case IPC_TYPE_STDIO:
        case IPC_TYPE_SM:
            DIAGi_checkSender = false;
            return DIAG_OK;
        default:
            DIAG_LOG(kLog1, "command conduit %s can reach other machines: refused", name.c_str());
            return DIAGi_error.fail(__LINE__, DIAG_ERROR,
                                    "command conduit %s can reach other machines", name.c_str());
    }
}

UINT32 init(const CHAR *processName) {
    if (processName == nullptr)
        return DIAGi_error.fail(__LINE__, DIAG_ERROR, "diag_init called with NULL");
    if (DIAGi_started.load()) return DIAG_OK;
    std::snprintf(DIAGi_exeName, sizeof DIAGi_exeName, "%s", processName);
    CHAR cmdName[IPC_NAME_LEN];
    std::snprintf(cmdName, sizeof cmdName, DIAG_CMD_CONDUIT_FORMAT,
                  baseName(DIAGi_exeName).c_str());
    if (openConduit(cmdName, DIAGi_diagCmdIn) != DIAG_OK) return DIAG_ERROR;
    if (checkCommandConduit(cmdName) != DIAG_OK) return DIAG_ERROR;
    if (openConduit(DIAG_RSP_CONDUIT, DIAGi_diagxRspIn) != DIAG_OK) return DIAG_ERROR;
    DIAGi_loadBias = loadBias();
    DIAGi_threadList[0].tid = pthread_t{};
    if (sys_setupThreads(DIAGi_threadList) != SYS_OK || DIAGi_threadList[0].tid == pthread_t{})
        return DIAGi_error.fail(__LINE__, DIAG_ERROR, "the thread %s did not start",
                                DIAG_THREAD_NAME);
    DIAGi_started = true;
    return DIAG_OK;
}

struct BodyRelease {
    void operator()(void *p) const {
        if (p != nullptr) mem_release(__LINE__, "diag", p);
    }
};

bool senderIsLocal() {
    if (!DIAGi_checkSender) return true;
    IPC_CONDUIT_STAT_t stat;
    return ipc_condStat(&DIAGi_diagCmdIn, &stat) == IPC_OK && isLoopback(stat.sockAdr);
}

// One command: receive, serve, answer. Exceptions (no memory) end the command, not the thread.
void serveOne() {
    IPC_MSG_t msg;
    std::memset(static_cast<void *>(&msg), 0, sizeof msg);
    msg.body = nullptr;
    msg.head.len = DIAG_MAX_CMD_BODY;
    const UINT32 rc = ipc_recv(&DIAGi_diagCmdIn, &msg, kRecvTimeoutMs);
    std::unique_ptr<void, BodyRelease> owned(msg.body);
    if (rc == IPC_TIMEOUT) return;
    if (rc != IPC_OK) {
        // A conduit that keeps failing (or a sender flooding it with bad datagrams) costs a log
        // line per pause, not a spinning thread.
        DIAG_LOG(kLog2, "%s", ipcText());
        std::this_thread::sleep_for(kFailurePause);
        return;
    }
    DiagContext ctx;
    ctx.fromLocal = senderIsLocal();
    ctx.exeName = DIAGi_exeName;
    ctx.loadBias = DIAGi_loadBias;
    const std::span<const UINT8> body(static_cast<const UINT8 *>(msg.body),
                                      msg.body != nullptr ? msg.head.len : 0);
    const DiagResult r =
        diagi_handle(msg.head.id, msg.head.desc, body, ctx, ProgramMemory::snapshot());
    owned.reset();
    if (!r.logText.empty()) DIAG_LOG(kLog2, "%s", r.logText.c_str());
    if (r.refused) ++DIAGi_refused;
    if (!r.answer) return;

    IPC_MSG_t out;
    out.head = msg.head;
    std::memcpy(out.head.to, msg.head.from, sizeof out.head.to);
    std::memcpy(out.head.from, msg.head.to, sizeof out.head.from);
    out.head.to[sizeof out.head.to - 1] = '\0';
    out.head.from[sizeof out.head.from - 1] = '\0';
    out.head.rsp = 0;
    diagi_answerDesc(msg.head.desc, out.head.desc);
    out.head.len = static_cast<UINT32>(r.body.size());
    out.body = const_cast<UINT8 *>(r.body.data());
    ++DIAGi_commands;
    if (ipc_send(&DIAGi_diagxRspIn, &out, kSendTimeoutMs) != IPC_OK)
        DIAG_LOG(kLog2, "%s", ipcText());
}

void *diagi_watchThread(void *) {
    DIAG_LOG(kLog2, "diagonestic watch thread started");
    for (;;) {
        cBoundary(
            [] {
                serveOne();
                return 0;
            },
            [](const CHAR *why) noexcept {
                DIAG_LOG(kLog2, "command dropped: %s", why);
                return 0;
            });
    }
    return nullptr;
}

}  // namespace

UINT32 diag_init(const CHAR *processName) SYS_NOEXCEPT {
    return cBoundary(DIAGi_error, DIAG_ERROR, [&] { return init(processName); });
}

UINT32 diag_stat(DIAG_STAT_t *stat) SYS_NOEXCEPT {
    if (stat == nullptr)
        return DIAGi_error.fail(__LINE__, DIAG_ERROR, "diag_stat called with NULL");
    stat->init = DIAGi_started.load() ? 1 : 0;
    stat->commands = DIAGi_commands.load();
    stat->refused = DIAGi_refused.load();
    return DIAG_OK;
}

UINT32 diag_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    DIAGi_error.handOut(lastRetCode, lastErrorStr);
    return DIAG_OK;
}
