// Tcp conduit speed: messages per second from a tcp output conduit to a tcp input conduit (one
// framed message per ipc_send, read back with ipc_recv into a buffer of the receiver's), next to a
// bare loopback tcp stream that carries the same bytes (the 176-byte image and the body in one
// send, read back as image then body), in the same run, for bodies of 200 and 8192 bytes. A
// receiving thread takes the messages; the sender stops with a message of id kStop.
//
//   ipc_tcp_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "ipc.h"
#include "mem.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT32 kStop = 0xFFFFFFFFu;

[[noreturn]] void die(const char *what) {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    std::fprintf(stderr, "ipc_tcp_bench: %s: %s\n", what, text != nullptr ? text : "");
    std::_Exit(1);
}

unsigned boundPort(int sd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// tcpIn and tcpOut of this process, connected to each other (made once).
struct ConduitPair {
    IPC_CONDUIT_t in = -1;
    IPC_CONDUIT_t out = -1;
};

ConduitPair &conduits() {
    static ConduitPair p = [] {
        ConduitPair c;
        char tmpl[] = "/tmp/ipc_tcp_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
        const fs::path file = fs::path(tmpl) / "bench.cfg";
        auto record = [](int n, const char *name, const char *input, const char *output) {
            return "[IPC/conduit" + std::to_string(n) + "]\nname=\"" + name + "\"\ninput=\"" +
                   input + "\"\ntype=\"tcp\"\ndirection=\"uni\"\nipAddr=\"127.0.0.1\"\n" +
                   "port=\"0\"\noptions=\"NONE\"\noutput=%s :" + output + ";\n\n";
        };
        const std::string text =
            record(0, "tcpIn", "bench", "other") + record(1, "tcpOut", "other", "bench");
        FILE *f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) die("database");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        if (cfg_init(file.c_str()) != CFG_OK) die("cfg_init");
        CHAR me[] = "bench", inName[] = "tcpIn", outName[] = "tcpOut";
        if (ipc_init(me) != IPC_OK) die("ipc_init");
        if (ipc_open(inName, &c.in) != IPC_OK) die("open tcpIn");
        IPC_CONDUIT_STAT_t s;
        ipc_condStat(&c.in, &s);
        UINT32 port = boundPort(s.sd);
        if (ipc_updateCond(outName, nullptr, &port) != IPC_OK) die("updateCond");
        if (ipc_open(outName, &c.out) != IPC_OK) die("open tcpOut");
        UINT32 rc = ipc_connect(&c.out);
        if (rc != IPC_OK && rc != IPC_TIMEOUT) die("connect");
        if (ipc_accept(&c.in, 2000) != IPC_OK) die("accept");
        while ((rc = ipc_connect(&c.out)) == IPC_TIMEOUT) {
        }
        if (rc != IPC_OK) die("connect");
        fs::remove_all(tmpl);
        return c;
    }();
    return p;
}

void BM_TcpConduit(benchmark::State &state) {
    const auto body = static_cast<UINT32>(state.range(0));
    ConduitPair &c = conduits();
    std::thread receiver([&] {
        IPC_MSG_t *msg = nullptr;
        if (ipc_allocMsg(&msg, body) != IPC_OK) die("allocMsg");
        for (;;) {
            msg->head.len = body;
            if (ipc_recv(&c.in, msg, 5000) != IPC_OK) die("recv");
            if (msg->head.id == kStop) break;
        }
        mem_release(__LINE__, "bench", msg);
    });
    IPC_MSG_t *msg = nullptr;
    if (ipc_allocMsg(&msg, body) != IPC_OK) die("allocMsg");
    std::memset(static_cast<void *>(&msg->head), 0, sizeof msg->head);
    std::memset(msg->body, 'x', body);
    for (auto _ : state) {
        msg->head.id = 1;
        msg->head.len = body;
        if (ipc_send(&c.out, msg, 5000) != IPC_OK) die("send");
    }
    msg->head.id = kStop;
    if (ipc_send(&c.out, msg, 5000) != IPC_OK) die("send");
    receiver.join();
    mem_release(__LINE__, "bench", msg);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (IPC_MSG_IMAGE_SIZE + body));
}

bool readAll(int fd, void *p, size_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same bytes on a bare loopback connection with the same buffer sizes and no Nagle wait:
// one send per message; the receiver reads the image, takes the length from it and reads the body.
void BM_BareTcpStream(benchmark::State &state) {
    const auto body = static_cast<size_t>(state.range(0));
    int lsd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lsd, 1);
    a.sin_port = htons(static_cast<uint16_t>(boundPort(lsd)));
    int out = socket(AF_INET, SOCK_STREAM, 0);
    int size = IPC_SOCKBUF_SIZE, on = 1;
    setsockopt(out, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("bare connect");
    int in = accept(lsd, nullptr, nullptr);
    setsockopt(in, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::thread receiver([&] {
        std::vector<char> buf(IPC_MSG_IMAGE_SIZE + body);
        for (;;) {
            if (!readAll(in, buf.data(), IPC_MSG_IMAGE_SIZE)) die("bare recv");
            UINT32 len, id;
            std::memcpy(&len, buf.data() + 72, 4);
            std::memcpy(&id, buf.data(), 4);
            if (!readAll(in, buf.data() + IPC_MSG_IMAGE_SIZE, len)) die("bare recv");
            if (id == kStop) break;
        }
    });
    std::vector<char> wire(IPC_MSG_IMAGE_SIZE + body, 'x');
    const auto len = static_cast<UINT32>(body);
    std::memcpy(wire.data() + 72, &len, 4);
    UINT32 id = 1;
    std::memcpy(wire.data(), &id, 4);
    for (auto _ : state)
        if (!writeAll(out, wire.data(), wire.size())) die("bare send");
    id = kStop;
    std::memcpy(wire.data(), &id, 4);
    if (!writeAll(out, wire.data(), wire.size())) die("bare send");
    receiver.join();
    close(in);
    close(out);
    close(lsd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(wire.size()));
}

}  // namespace

BENCHMARK(BM_TcpConduit)->Arg(200)->Arg(8192)->UseRealTime();
BENCHMARK(BM_BareTcpStream)->Arg(200)->Arg(8192)->UseRealTime();
