// UDP transfer: IPv4 datagram endpoints, the two-datagram EL send, the one-shot send and the
// frame/block comparison. A socket is owned by an Fd until an endpoint record takes it over.
#include "vamcxfer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vamcxfer_internal.h"

namespace {

struct VAMCXFERi_t {
    KURO_UINT32 sockfd;
    KURO_UINT32 port;  // only the low 16 bits are used
    KURO_SINT8 hostname[VAMCXFER_HOSTNAME_SIZE];
};

constexpr int kOneShotAttempts = 3;
constexpr int kRecvBufferSize = static_cast<int>(VAMCXFER_MAX_DATAGRAM);
constexpr KURO_UINT32 kElHeaderSize = 4;
constexpr KURO_UINT8 kElFirstCtrl = 1;

// Outcome of the last operation that set it. One buffer for the process: the module serves one
// calling thread at a time.
char gErrStr[VAMCXFER_ERRSTR_SIZE] = "";

__attribute__((format(printf, 1, 2))) void setErr(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(gErrStr, sizeof gErrStr, format, args);
    va_end(args);
}

// Pointers appear in the texts the way a 32-bit build printed them: their low 32 bits.
int ptrAsInt(const void *p) {
    return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)));
}
unsigned ptrAsHex(const void *p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

const char *asText(const KURO_SINT8 *s) {
    return reinterpret_cast<const char *>(s);
}

// First IPv4 address of `host` (name or dotted address) with `port`; false if it does not resolve.
bool resolve(const char *host, KURO_UINT32 port, sockaddr_in *to) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    std::memcpy(to, found->ai_addr, sizeof *to);
    ::freeaddrinfo(found);
    to->sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
    return true;
}

ssize_t sendDatagram(int fd, const void *buf, std::size_t len, const sockaddr_in &to) {
    ssize_t sent;
    do {
        sent = ::sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                        sizeof to);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

KURO_UINT32 sendBuf(void *vamcxfer, const KURO_SINT8 *buf, KURO_UINT32 bufLen) {
    if (vamcxfer == nullptr || (buf == nullptr && bufLen > 0)) {
        setErr("invalid args, %d, %x, %d", ptrAsInt(vamcxfer), ptrAsHex(buf),
               static_cast<int>(bufLen));
        return 2;
    }
    if (bufLen > VAMCXFER_MAX_DATAGRAM) {
        setErr("send buffer is exceeding udp limit");
        return 2;
    }
    const auto *x = static_cast<const VAMCXFERi_t *>(vamcxfer);
    sockaddr_in to{};
    if (!resolve(asText(x->hostname), x->port, &to)) {
        setErr("unresolved hostname %s", asText(x->hostname));
        return 2;
    }
    if (sendDatagram(static_cast<int>(x->sockfd), buf, bufLen, to) !=
        static_cast<ssize_t>(bufLen)) {
        setErr("failed to send the msg");
        return 2;
    }
    return 1;
}

void *newEndpoint(Fd &sock, KURO_UINT32 port, const char *hostname) {
    auto *x = new VAMCXFERi_t{};
    x->sockfd = static_cast<KURO_UINT32>(sock.release());
    x->port = port;
    std::snprintf(reinterpret_cast<char *>(x->hostname), sizeof x->hostname, "%s", hostname);
    return x;
}

bool bindAny(int fd, KURO_UINT32 port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

}  // namespace

const KURO_CHAR *vamcxfer_error(void) {
    return gErrStr;
}

KURO_UINT32 vamcxfer_openTx(void **vamcxfer, KURO_UINT32 port, const KURO_SINT8 *hostname) {
    if (vamcxfer != nullptr) *vamcxfer = nullptr;
    // The record holds at most 199 characters; a longer name is refused, not cut.
    if (vamcxfer == nullptr || hostname == nullptr ||
        ::strnlen(asText(hostname), VAMCXFER_HOSTNAME_SIZE) >= VAMCXFER_HOSTNAME_SIZE) {
        setErr("Invalid arg");
        return 2;
    }
    Fd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) {
        setErr("socket() failed");
        return 2;
    }
    if (!bindAny(sock.get(), 0)) {
        setErr("bind() fail");
        return 2;
    }
    *vamcxfer = newEndpoint(sock, port, asText(hostname));
    setErr("success to create recv vamcxfer link");
    return 1;
}

KURO_UINT32 vamcxfer_openRx(void **vamcxfer, KURO_UINT32 port) {
    if (vamcxfer != nullptr) *vamcxfer = nullptr;
    if (vamcxfer == nullptr || port == 0) {
        setErr("Invalid args");
        return 2;
    }
    Fd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) {
        printf("socket() failed \n");
        return 2;
    }
    // Both options only tune the socket; the endpoint works without them.
    const int rcvBuf = kRecvBufferSize;
    const int reuse = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (!bindAny(sock.get(), port)) {
        setErr("bind() fail");
        return 2;
    }
    *vamcxfer = newEndpoint(sock, port, "N/A");
    setErr("success to create recv vamcxfer link");
    return 1;
}

KURO_UINT32 vamcxfer_sendToVam(void *vamcxfer, const KURO_SINT8 *buf, KURO_UINT32 bufLen) {
    sendBuf(vamcxfer, buf, bufLen);
    return 1;
}

KURO_UINT32 vamcxfer_sendToEl(void *vamcxfer, KURO_UINT8 elVer, KURO_UINT8 elMsgId,
                              VAMCXFER_ID_t elId, KURO_UINT8 elCtrl, const KURO_SINT8 *buf,
                              KURO_UINT32 bufLen) {
    const auto id = static_cast<KURO_SINT8>(static_cast<KURO_UINT8>(elId));
    const KURO_SINT8 first[kElHeaderSize] = {static_cast<KURO_SINT8>(elVer),
                                             static_cast<KURO_SINT8>(elMsgId), id,
                                             static_cast<KURO_SINT8>(kElFirstCtrl)};
    sendBuf(vamcxfer, first, kElHeaderSize);

    if (buf == nullptr) bufLen = 0;
    if (bufLen > VAMCXFER_MAX_DATAGRAM - kElHeaderSize) {
        setErr("send buffer is exceeding udp limit");
        return 1;
    }
    std::vector<KURO_SINT8> second(kElHeaderSize + bufLen);
    second[0] = static_cast<KURO_SINT8>(elVer);
    second[1] = static_cast<KURO_SINT8>(elMsgId);
    second[2] = id;
    second[3] = static_cast<KURO_SINT8>(elCtrl);
    if (bufLen > 0) std::memcpy(second.data() + kElHeaderSize, buf, bufLen);
    sendBuf(vamcxfer, second.data(), static_cast<KURO_UINT32>(second.size()));
    return 1;
}

KURO_UINT32 vamcxfer_connectAndSendToVam(KURO_UINT32 port, const KURO_SINT8 *destAddr,
                                         const KURO_SINT8 *buf, KURO_UINT32 bufLen) {
    sockaddr_in to{};
    if (destAddr == nullptr || (buf == nullptr && bufLen > 0) ||
        !resolve(asText(destAddr), port, &to)) {
        setErr("Invalid arg");
        return 2;
    }
    Fd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) {
        setErr("socket() failed");
        return 2;
    }
    const int reuse = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bufLen == 0) return 1;

    // A datagram goes out whole or not at all, so a retry only helps against a passing
    // shortage (a full send buffer); it follows at once.
    ssize_t sent = -1;
    for (int attempt = 0; attempt < kOneShotAttempts; ++attempt) {
        sent = sendDatagram(sock.get(), buf, bufLen, to);
        if (sent == static_cast<ssize_t>(bufLen)) return 1;
    }
    printf("upd send failed %d", static_cast<int>(sent));
    setErr("upd send failed %d", static_cast<int>(sent));
    return 2;
}

KURO_UINT32 vamcxfer_recv(void *vamcxfer, KURO_SINT8 **buf, KURO_UINT32 *bufLen) {
    if (vamcxfer == nullptr || buf == nullptr || bufLen == nullptr) {
        setErr("invalid args, %d, %x, %x", ptrAsInt(vamcxfer), ptrAsHex(buf), ptrAsHex(bufLen));
        return 2;
    }
    const auto *x = static_cast<const VAMCXFERi_t *>(vamcxfer);
    auto *data = static_cast<KURO_SINT8 *>(std::malloc(VAMCXFER_MAX_DATAGRAM));
    if (data == nullptr) return 2;
    ssize_t got;
    do {
        got = ::recvfrom(static_cast<int>(x->sockfd), data, VAMCXFER_MAX_DATAGRAM, 0, nullptr,
                         nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        std::free(data);
        return 2;
    }
    // Hand over exactly the received bytes; a failed shrink keeps the larger block.
    if (void *fitted = std::realloc(data, got > 0 ? static_cast<std::size_t>(got) : 1)) {
        data = static_cast<KURO_SINT8 *>(fitted);
    }
    *buf = data;
    *bufLen = static_cast<KURO_UINT32>(got);
    return 1;
}

KURO_UINT32 vamcxfer_close(void **vamcxfer) {
    if (vamcxfer == nullptr || *vamcxfer == nullptr) {
        setErr("Invalid arg");
        return 2;
    }
    auto *x = static_cast<VAMCXFERi_t *>(*vamcxfer);
    ::close(static_cast<int>(x->sockfd));
    delete x;
    *vamcxfer = nullptr;
    return 1;
}

int vamcxferi_socket(const void *vamcxfer) {
    if (vamcxfer == nullptr) return -1;
    return static_cast<int>(static_cast<const VAMCXFERi_t *>(vamcxfer)->sockfd);
}

KURO_SINT32 vamcxfer_alfnbcComp(const VAMCXFER_ALFNBC_t *alfnbc1,
                                const VAMCXFER_ALFNBC_t *alfnbc2) {
    if (alfnbc1 == nullptr || alfnbc2 == nullptr) return 0;
    const KURO_UINT32 pos1 = alfnbc1->alfn * 16u + alfnbc1->blkCnt;
    const KURO_UINT32 pos2 = alfnbc2->alfn * 16u + alfnbc2->blkCnt;
    if (pos1 > pos2) return 1;
    if (pos1 < pos2) return -1;
    return 0;
}
