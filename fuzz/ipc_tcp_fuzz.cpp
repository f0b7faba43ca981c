// Fuzz target for the receive side of a tcp conduit: an arbitrary byte stream from a peer into an
// input conduit's connection, received message after message until the stream fails (body
// allocated by the layer or in the receiver's buffer, with or without a limit). Every message
// that is received is sent again on a tcp output conduit into a second connection and must be
// received there unchanged. Nothing may be allocated for a length the stream cannot back.
//
// Input: MODE, then the stream (at most 64 KiB). MODE bit 0: receive into a buffer of ours;
// bit 1: a limit of 1000 body bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc_internal.h"
#include "ipc_tcp_internal.h"
#include "mem.h"

namespace {

constexpr size_t kMaxStream = 64 * 1024;
constexpr UINT32 kBuffer = 70000;
constexpr IPC_CONDUIT_t kIn = 1, kEcho = 2, kOut = 3;

void check(bool ok, const char *what) {
    if (!ok) {
        CHAR *text = nullptr;
        ipc_error(nullptr, &text);
        std::fprintf(stderr, "check failed: %s (%s)\n", what, text != nullptr ? text : "");
        std::abort();
    }
}

void define(IPC_CONDUIT_t h, IPC_IO_t io, const char *name) {
    IPC_CONDUIT_STAT_t &e = IPCi_stat.conduit[h];
    ipci_resetEntry(e);
    e.handle = h;
    e.type = IPC_TYPE_TCP;
    e.dir = IPC_DIR_UNI;
    e.io = io;
    e.state = IPC_CONDUIT_OPEN;
    ipci_copyText(e.name, name);
    ipci_copyText(e.toName, "peer");
}

// A connected stream pair: [0] ours to write, [1] the conduit's, non-blocking.
void streamPair(int (&fds)[2]) {
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    int size = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void setUp() {
    static bool done = false;
    if (done) return;
    done = true;
    IPCi_tcpStallMs = 0;  // the stream never stalls: its end is the writer's close
    std::strcpy(IPCi_stat.csuName, "fuzzer");
    IPCi_stat.conduitCount = 3;
    IPCi_stat.init = 1;
}

void closeConduit(IPC_CONDUIT_t h) {
    IPC_CONDUIT_STAT_t &e = IPCi_stat.conduit[h];
    if (e.tcpSd > 0) close(e.tcpSd);
    if (e.io == IPC_IO_OUTPUT && e.sd > 0) close(e.sd);
    e.tcpSd = 0;
    e.sd = 0;
}

// Sends the message on the output conduit into the echo connection and receives it back.
void roundTrip(const IPC_MSG_t &got) {
    int pair[2];
    streamPair(pair);
    define(kOut, IPC_IO_OUTPUT, "fuzzOut");
    define(kEcho, IPC_IO_INPUT, "fuzzEcho");
    IPCi_stat.conduit[kOut].sd = static_cast<SINT16>(pair[1]);
    IPCi_stat.conduit[kEcho].tcpSd = static_cast<SINT16>(pair[0]);
    IPC_MSG_t send = got;
    IPC_CONDUIT_t out = kOut, echo = kEcho;
    check(ipc_send(&out, &send, 1000) == IPC_OK, "resend");
    IPC_MSG_t back;
    std::memset(static_cast<void *>(&back), 0, sizeof back);
    check(ipc_recv(&echo, &back, 1000) == IPC_OK, "receive the resent message");
    check(back.head.id == got.head.id && back.head.len == got.head.len &&
              back.head.rsp == got.head.rsp,
          "header round trip");
    check(std::memcmp(back.head.desc, got.head.desc, sizeof got.head.desc) == 0, "desc");
    check(std::strcmp(back.head.from, send.head.from) == 0, "from");
    check(std::strcmp(back.head.to, send.head.to) == 0, "to");
    check(got.head.len == 0 || std::memcmp(back.body, got.body, got.head.len) == 0, "body");
    mem_release(__LINE__, "fuzz", back.body);
    closeConduit(kOut);
    closeConduit(kEcho);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxStream + 1) return 0;
    setUp();
    const uint8_t mode = data[0];
    int pair[2];
    streamPair(pair);
    define(kIn, IPC_IO_INPUT, "fuzzIn");
    IPCi_stat.conduit[kIn].tcpSd = static_cast<SINT16>(pair[1]);
    check(write(pair[0], data + 1, size - 1) == static_cast<ssize_t>(size - 1), "stream write");
    close(pair[0]);

    std::vector<UINT8> buffer((mode & 1) != 0 ? kBuffer : 0);
    const UINT32 limit = (mode & 2) != 0 ? 1000 : 0;
    IPC_CONDUIT_t in = kIn;
    size_t consumed = 0;
    for (;;) {
        IPC_MSG_t msg;
        std::memset(static_cast<void *>(&msg), 0, sizeof msg);
        msg.body = buffer.empty() ? nullptr : buffer.data();
        msg.head.len = buffer.empty() ? limit : (limit != 0 ? limit : kBuffer);
        const UINT32 rc = ipc_recv(&in, &msg, 0);
        if (rc == IPC_OK) {
            consumed += IPC_MSG_IMAGE_SIZE + msg.head.len;
            check(consumed <= size - 1, "a message is no longer than the stream");
            roundTrip(msg);
            if (buffer.empty()) mem_release(__LINE__, "fuzz", msg.body);
            continue;
        }
        check(msg.body == (buffer.empty() ? nullptr : buffer.data()), "body after a failure");
        if (rc == IPC_ERROR && IPCi_stat.conduit[kIn].tcpSd > 0) continue;  // a refused body
        check(rc == IPC_CONNECTION_LOST, "the stream ends as a lost connection");
        check(IPCi_stat.conduit[kIn].tcpSd == 0, "the connection is gone");
        break;
    }
    closeConduit(kIn);
    return 0;
}
