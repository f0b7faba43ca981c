// UDP transfer: IPv4 datagram endpoints, the two-datagram EL send, the one-shot send and the
// frame/block comparison. A socket is owned by an Fd until an endpoint record takes it over.
#include "vamcxfer.h"

#include <arpa/inet.h>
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
#include <memory>
#include <new>

#include "psd_note_internal.h"
#include "vamcxfer_internal.h"

namespace {

struct VAMCXFERi_t {
    KURO_UINT32 sockfd = 0;
    KURO_UINT32 port = 0;  // only the low 16 bits are used
    KURO_SINT8 hostname[VAMCXFER_HOSTNAME_SIZE] = {};
    // The destination when the host name is a dotted address: taken once, never resolved.
    bool destFixed = false;
    sockaddr_in dest{};
    // Where vamcxfer_recv receives, made on its first use and kept for the next datagrams.
    std::unique_ptr<KURO_SINT8[]> rxBuffer;
};

constexpr int kOneShotAttempts = 3;
constexpr int kRecvBufferSize = static_cast<int>(VAMCXFER_MAX_DATAGRAM);
constexpr const char *kTooLongText = "received datagram longer than 32768 bytes";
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

// A dotted IPv4 address with `port`, taken as it stands; false when `host` is not one.
bool numericAddress(const char *host, KURO_UINT32 port, sockaddr_in *to) {
    sockaddr_in a{};
    if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) return false;
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
    *to = a;
    return true;
}

// First IPv4 address of `host` (name or dotted address) with `port`; false if it does not
// resolve. A dotted address is taken without asking the resolver.
bool resolve(const char *host, KURO_UINT32 port, sockaddr_in *to) {
    if (numericAddress(host, port, to)) return true;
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
    sockaddr_in to = x->dest;
    if (!x->destFixed && !resolve(asText(x->hostname), x->port, &to)) {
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

bool bindAny(int fd, KURO_UINT32 port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
}

// The endpoint record that takes over `sock`; null (the socket closed) when memory ran out.
void *newEndpoint(Fd &sock, KURO_UINT32 port, const char *hostname) {
    auto *x = new (std::nothrow) VAMCXFERi_t;
    if (x == nullptr) return nullptr;
    x->sockfd = static_cast<KURO_UINT32>(sock.release());
    x->port = port;
    std::snprintf(reinterpret_cast<char *>(x->hostname), sizeof x->hostname, "%s", hostname);
    // A name is resolved at every send, so that a move of the host is followed.
    x->destFixed = numericAddress(hostname, port, &x->dest);
    return x;
}

// Waits for one datagram and receives it into `buf` (`capacity` bytes); the datagram's whole
// length goes to *length even when it did not fit.
bool receiveInto(int fd, void *buf, std::size_t capacity, std::size_t *length) {
    ssize_t got;
    do {
        got = ::recv(fd, buf, capacity, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    *length = static_cast<std::size_t>(got);
    return true;
}

// Opens a receive endpoint on any local address and `port`; 2 after setting the error text.
KURO_UINT32 openRx(void **vamcxfer, KURO_UINT32 port, bool reuse, int rcvBufBytes) {
    if (vamcxfer != nullptr) *vamcxfer = nullptr;
    if (vamcxfer == nullptr || port == 0) {
        setErr("Invalid args");
        return 2;
    }
    Fd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) {
        psdi_note("socket() failed \n");
        return 2;
    }
    // The buffer options only tune the socket; the endpoint works without them. Where the
    // process may (CAP_NET_ADMIN), the size is forced beyond the system's limit.
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvBufBytes, sizeof rcvBufBytes);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &granted, &size) == 0 &&
        granted / 2 < rcvBufBytes) {
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvBufBytes, sizeof rcvBufBytes);
    }
    const int on = 1;
    if (reuse) ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!bindAny(sock.get(), port)) {
        setErr("bind() fail");
        return 2;
    }
    *vamcxfer = newEndpoint(sock, port, "N/A");
    if (*vamcxfer == nullptr) {
        setErr("out of memory");
        return 2;
    }
    setErr("success to create recv vamcxfer link");
    return 1;
}

}  // namespace

const KURO_CHAR *vamcxfer_error(void) noexcept {
    return gErrStr;
}

KURO_UINT32 vamcxfer_openTx(void **vamcxfer, KURO_UINT32 port,
                            const KURO_SINT8 *hostname) noexcept {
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
    if (*vamcxfer == nullptr) {
        setErr("out of memory");
        return 2;
    }
    setErr("success to create recv vamcxfer link");
    return 1;
}

KURO_UINT32 vamcxfer_openRx(void **vamcxfer, KURO_UINT32 port) noexcept {
    return openRx(vamcxfer, port, true, kRecvBufferSize);
}

KURO_UINT32 vamcxfer_sendToVam(void *vamcxfer, const KURO_SINT8 *buf, KURO_UINT32 bufLen) noexcept {
    sendBuf(vamcxfer, buf, bufLen);
    return 1;
}

KURO_UINT32 vamcxfer_sendToEl(void *vamcxfer, KURO_UINT8 elVer, KURO_UINT8 elMsgId,
                              VAMCXFER_ID_t elId, KURO_UINT8 elCtrl, const KURO_SINT8 *buf,
                              KURO_UINT32 bufLen) noexcept {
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
    const KURO_UINT32 size = kElHeaderSize + bufLen;
    std::unique_ptr<KURO_SINT8[]> second(new (std::nothrow) KURO_SINT8[size]);
    if (second == nullptr) {
        setErr("out of memory");
        return 1;
    }
    second[0] = static_cast<KURO_SINT8>(elVer);
    second[1] = static_cast<KURO_SINT8>(elMsgId);
    second[2] = id;
    second[3] = static_cast<KURO_SINT8>(elCtrl);
    if (bufLen > 0) std::memcpy(second.get() + kElHeaderSize, buf, bufLen);
    sendBuf(vamcxfer, second.get(), size);
    return 1;
}

KURO_UINT32 vamcxfer_connectAndSendToVam(KURO_UINT32 port, const KURO_SINT8 *destAddr,
                                         const KURO_SINT8 *buf, KURO_UINT32 bufLen) noexcept {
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
    // No address reuse on this socket: it binds nothing itself, and with reuse the kernel may give
    // it, as its source port, the port of a receiver that has reuse on; datagrams for that
    // receiver would then reach this socket and be lost with it.
    if (bufLen == 0) return 1;

    // A datagram goes out whole or not at all, so a retry only helps against a passing
    // shortage (a full send buffer); it follows at once.
    ssize_t sent = -1;
    for (int attempt = 0; attempt < kOneShotAttempts; ++attempt) {
        sent = sendDatagram(sock.get(), buf, bufLen, to);
        if (sent == static_cast<ssize_t>(bufLen)) return 1;
    }
    psdi_note("upd send failed %d", static_cast<int>(sent));
    setErr("upd send failed %d", static_cast<int>(sent));
    return 2;
}

KURO_UINT32 vamcxfer_recv(void *vamcxfer, KURO_SINT8 **buf, KURO_UINT32 *bufLen) noexcept {
    if (vamcxfer == nullptr || buf == nullptr || bufLen == nullptr) {
        setErr("invalid args, %d, %x, %x", ptrAsInt(vamcxfer), ptrAsHex(buf), ptrAsHex(bufLen));
        return 2;
    }
    auto *x = static_cast<VAMCXFERi_t *>(vamcxfer);
    if (x->rxBuffer == nullptr) {
        x->rxBuffer.reset(new (std::nothrow) KURO_SINT8[VAMCXFER_MAX_DATAGRAM]);
        if (x->rxBuffer == nullptr) return 2;
    }
    std::size_t got = 0;
    if (!receiveInto(static_cast<int>(x->sockfd), x->rxBuffer.get(), VAMCXFER_MAX_DATAGRAM, &got)) {
        return 2;
    }
    if (got > VAMCXFER_MAX_DATAGRAM) {  // the rest was cut off: refused, not handed over short
        setErr("%s", kTooLongText);
        return 2;
    }
    // Hand over exactly the received bytes.
    auto *data = static_cast<KURO_SINT8 *>(std::malloc(got > 0 ? got : 1));
    if (data == nullptr) return 2;
    if (got > 0) std::memcpy(data, x->rxBuffer.get(), got);
    *buf = data;
    *bufLen = static_cast<KURO_UINT32>(got);
    return 1;
}

KURO_UINT32 vamcxfer_close(void **vamcxfer) noexcept {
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

KURO_UINT32 vamcxferi_openRxExclusive(void **vamcxfer, KURO_UINT32 port, int rcvBufBytes) {
    return openRx(vamcxfer, port, false, rcvBufBytes);
}

int vamcxferi_rcvBufSize(const void *vamcxfer) {
    int granted = 0;
    socklen_t size = sizeof granted;
    if (::getsockopt(vamcxferi_socket(vamcxfer), SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0) {
        return -1;
    }
    return granted;
}

vamcxferi_recv_t vamcxferi_recvInto(const void *vamcxfer, KURO_UINT8 *buf, KURO_UINT32 capacity,
                                    KURO_UINT32 *length) {
    std::size_t got = 0;
    if (vamcxfer == nullptr || buf == nullptr || length == nullptr ||
        !receiveInto(vamcxferi_socket(vamcxfer), buf, capacity, &got)) {
        return VAMCXFERi_RECV_FAILED;
    }
    if (got > capacity) {
        setErr("%s", kTooLongText);
        return VAMCXFERi_RECV_TOO_LONG;
    }
    *length = static_cast<KURO_UINT32>(got);
    return VAMCXFERi_RECV_OK;
}

KURO_SINT32 vamcxfer_alfnbcComp(const VAMCXFER_ALFNBC_t *alfnbc1,
                                const VAMCXFER_ALFNBC_t *alfnbc2) noexcept {
    if (alfnbc1 == nullptr || alfnbc2 == nullptr) return 0;
    const KURO_UINT32 pos1 = alfnbc1->alfn * 16u + alfnbc1->blkCnt;
    const KURO_UINT32 pos2 = alfnbc2->alfn * 16u + alfnbc2->blkCnt;
    if (pos1 > pos2) return 1;
    if (pos1 < pos2) return -1;
    return 0;
}
