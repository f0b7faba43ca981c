// The service manager's notification socket: one datagram per notification, as a unit of
// Type=notify expects (readiness, status, watchdog, stopping). Our own few lines instead of
// libsystemd: the protocol is a datagram of text to a socket named in the environment.
#include "sdn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// What the environment said, read once at the first call; never changed afterwards, so the
// threads read it without a lock.
struct Target {
    int fd = -1;
    sockaddr_un addr{};
    socklen_t addrLen = 0;
    uint64_t watchdogUsec = 0;
};

// NOTIFY_SOCKET: an absolute path, or '@' and an abstract name. Anything else is not ours.
bool parseSocket(const char *name, Target &t) {
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
    const size_t len = std::strlen(name);
    if (len < 2 || len >= sizeof t.addr.sun_path) return false;
    t.addr.sun_family = AF_UNIX;
    std::memcpy(t.addr.sun_path, name, len);
    if (name[0] == '@') {
        t.addr.sun_path[0] = '\0';  // abstract: the name is the bytes after it, no terminator
        t.addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    } else {
        t.addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    }
    return true;
}

// A whole decimal number, nothing after it.
bool parseDecimal(const char *text, uint64_t &out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

Target readEnvironment() {
    Target t;
    if (!parseSocket(std::getenv("NOTIFY_SOCKET"), t)) return t;
    t.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t.fd < 0) return t;
    uint64_t usec = 0, pid = 0;
    const char *pidText = std::getenv("WATCHDOG_PID");
    const bool forUs = pidText == nullptr ||
                       (parseDecimal(pidText, pid) && pid == static_cast<uint64_t>(getpid()));
    if (forUs && parseDecimal(std::getenv("WATCHDOG_USEC"), usec)) t.watchdogUsec = usec;
    return t;
}

const Target &target() {
    static const Target t = readEnvironment();
    return t;
}

}  // namespace

UINT32 sdn_enabled(void) noexcept {
    return target().fd >= 0 ? 1 : 0;
}

UINT32 sdn_notify(const CHAR *state) noexcept {
    const Target &t = target();
    if (t.fd < 0 || state == nullptr) return 0;
    ssize_t sent;
    do {
        sent = ::sendto(t.fd, state, std::strlen(state), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&t.addr), t.addrLen);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 ? 1 : 2;
}

uint64_t sdn_watchdogUsec(void) noexcept {
    return target().watchdogUsec;
}
