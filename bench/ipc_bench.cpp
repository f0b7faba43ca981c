// Conduit speed between two processes: round trips of a message with a 200-byte body over udp
// conduits (one datagram per message in contiguous mode, image and body apart otherwise) and
// over named-pipe conduits, next to a bare sendto/recvfrom and a bare pipe write/read of the same
// 376 bytes (image and body) in the same run. Each round trip is two messages; the child process
// echoes what it receives.
//
//   ipc_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cfg.h"
#include "ipc.h"
#include "mem.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT32 kBody = 200;
constexpr size_t kWire = IPC_MSG_IMAGE_SIZE + kBody;

// Fetches the last conduit error text through ipc_error and ends with _Exit, so a forked child
// stops without running exit handlers or flushing the stdio buffers it copied from the parent.
[[noreturn]] void die(const char *what) {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    std::fprintf(stderr, "ipc_bench: %s: %s\n", what, text != nullptr ? text : "");
    std::_Exit(1);
}

// A datagram socket bound to 127.0.0.1 and a port the system picks.
int boundSocket() {
    // The port stays 0 in the address, so bind lets the system pick one; addressOf reads the
    // chosen port back.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

sockaddr_in addressOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

// A port on 127.0.0.1 that is free right now.
unsigned freePort() {
    // Closing the socket releases the port again, so a conduit can bind it later from the
    // database.
    int fd = boundSocket();
    unsigned port = ntohs(addressOf(fd).sin_port);
    close(fd);
    return port;
}

// The database of the two processes "parent" and "child": "toChild" and "toParent", of the
// given type.
std::string writeDatabase(const fs::path &folder, bool udp) {
    // Builds one conduit section. The input key names the process that reads the conduit and the
    // output key names the one that writes it, matching how openPair opens them. For UDP, each
    // call asks freePort again, so toChild and toParent get different ports. For pipes, the pipe
    // is a file named after the conduit inside the temporary folder.
    auto record = [&](int n, const char *name, const char *input, const char *output) {
        std::string r = "[IPC/conduit" + std::to_string(n) + "]\nname=\"" + name + "\"\ninput=\"" +
                        input + "\"\ndirection=\"uni\"\n";
        if (udp)
            r += "type=\"udp\"\nipAddr=\"127.0.0.1\"\nport=\"" + std::to_string(freePort()) +
                 "\"\noptions=\"NONE\"\n";
        else
            r += "type=\"pipe\"\npipeName=\"" + (folder / name).string() + "\"\n";
        return r + "output=%s :" + output + ";\n\n";
    };
    // The database is written before the fork, so parent and child read the same ports and pipe
    // paths.
    const std::string file = (folder / "bench.cfg").string();
    FILE *f = std::fopen(file.c_str(), "w");
    std::string text =
        record(0, "toChild", "child", "parent") + record(1, "toParent", "parent", "child");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return file;
}

// Polls once a millisecond with no time limit.
void waitFor(const fs::path &path) {
    while (!fs::exists(path)) usleep(1000);
}

// ipc_open takes a non-const CHAR pointer, so the name is copied into a writable string first.
IPC_CONDUIT_t openNamed(const char *name) {
    IPC_CONDUIT_t h = -1;
    std::string n = name;
    if (ipc_open(n.data(), &h) != IPC_OK) die(name);
    return h;
}

// Opens the process's two conduits; the order lets the pipe opens of both sides meet.
void openPair(const fs::path &folder, bool parent, bool udp, bool contiguous, IPC_CONDUIT_t &in,
              IPC_CONDUIT_t &out) {
    // Each side opens the conduit it reads first. An output open waits until the path of that pipe
    // exists in the folder, so neither process opens a pipe before it is there. UDP needs no wait.
    if (parent) {
        if (!udp) waitFor(folder / "toChild");
        out = openNamed("toChild");
        in = openNamed("toParent");
    } else {
        in = openNamed("toChild");
        if (!udp) waitFor(folder / "toParent");
        out = openNamed("toParent");
    }
    // Contiguous mode is set on both ends after opening. Per the header, it puts image and body
    // into one datagram.
    if (contiguous) {
        ipc_ctrl(&in, IPC_CONTROL_CONTIGUOUS_ON);
        ipc_ctrl(&out, IPC_CONTROL_CONTIGUOUS_ON);
    }
}

// The configuration has to be loaded before ipc_init registers the process by name.
void startTables(const std::string &file, const char *process) {
    if (cfg_init(file.c_str()) != CFG_OK) die("cfg_init");
    std::string p = process;
    if (ipc_init(p.data()) != IPC_OK) die("ipc_init");
}

void conduitRoundTrips(benchmark::State &state, bool udp, bool contiguous) {
    std::string tmpl = (fs::temp_directory_path() / "ipc_bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path folder = tmpl;
    const std::string file = writeDatabase(folder, udp);
    // The child never returns from this branch: it echoes until the parent kills it.
    pid_t child = fork();
    if (child == 0) {
        startTables(file, "child");
        IPC_CONDUIT_t in, out;
        openPair(folder, false, udp, contiguous, in, out);
        IPC_MSG_t *m = nullptr;
        ipc_allocMsg(&m, kBody);
        for (;;) {
            // The length is set back to the 200 allocated bytes before each receive, and the echo
            // sends back whatever arrived.
            m->head.len = kBody;
            if (ipc_recv(&in, m, IPC_WAIT_FOREVER) != IPC_OK) die("child receive");
            if (ipc_send(&out, m, IPC_WAIT_FOREVER) != IPC_OK) die("child send");
        }
    }
    startTables(file, "parent");
    IPC_CONDUIT_t in, out;
    openPair(folder, true, udp, contiguous, in, out);
    IPC_MSG_t *m = nullptr, *r = nullptr;
    ipc_allocMsg(&m, kBody);
    ipc_allocMsg(&r, kBody);
    std::memset(static_cast<void *>(&m->head), 0, sizeof m->head);
    std::memset(m->body, 'b', kBody);
    // The child may not listen yet: ping until an echo comes back.
    for (UINT32 rc = IPC_TIMEOUT; rc != IPC_OK;) {
        m->head.len = kBody;
        if (ipc_send(&out, m, IPC_WAIT_FOREVER) != IPC_OK) die("send");
        r->head.len = kBody;
        rc = ipc_recv(&in, r, 100);
    }
    ipc_ctrl(&in, IPC_CONTROL_FLUSH);
    // One iteration is one round trip, so items processed counts two messages per iteration.
    for (auto _ : state) {
        m->head.len = kBody;
        if (ipc_send(&out, m, IPC_WAIT_FOREVER) != IPC_OK) die("send");
        r->head.len = kBody;
        if (ipc_recv(&in, r, IPC_WAIT_FOREVER) != IPC_OK) die("receive");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);  // messages
    // The child is killed and reaped before the parent closes its conduits, releases both messages
    // and removes the folder with the pipe files.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ipc_close(&in);
    ipc_close(&out);
    mem_release(__LINE__, "bench", m);
    mem_release(__LINE__, "bench", r);
    fs::remove_all(folder);
}

void BM_UdpConduitContiguous(benchmark::State &state) {
    conduitRoundTrips(state, true, true);
}
void BM_UdpConduitBlocks(benchmark::State &state) {
    conduitRoundTrips(state, true, false);
}
// Pipe conduits are measured only in block mode.
void BM_PipeConduit(benchmark::State &state) {
    conduitRoundTrips(state, false, false);
}

void BM_BareUdp(benchmark::State &state) {
    // Both sockets are bound before the fork, so the child inherits the socket it reads and both
    // sides already know each other's address.
    int mine = boundSocket(), theirs = boundSocket();
    const sockaddr_in toChild = addressOf(theirs), toParent = addressOf(mine);
    pid_t child = fork();
    if (child == 0) {
        char buf[kWire];
        for (;;) {
            ssize_t n = recvfrom(theirs, buf, sizeof buf, 0, nullptr, nullptr);
            sendto(theirs, buf, static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr *>(&toParent), sizeof toParent);
        }
    }
    char msg[kWire], back[kWire];
    std::memset(msg, 'b', sizeof msg);
    for (auto _ : state) {
        sendto(mine, msg, sizeof msg, 0, reinterpret_cast<const sockaddr *>(&toChild),
               sizeof toChild);
        // A short or failed datagram aborts. Every echo must be exactly kWire bytes, 376 here.
        if (recvfrom(mine, back, sizeof back, 0, nullptr, nullptr) != static_cast<ssize_t>(kWire))
            std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(mine);
    close(theirs);
}

void BM_BarePipe(benchmark::State &state) {
    // down carries parent-to-child messages and up carries the echoes. 376 bytes is below
    // PIPE_BUF, so each write lands in the pipe as one piece and a read takes the whole message.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
        char buf[kWire];
        for (;;) {
            // A short read or write ends the child with status 1.
            if (read(down[0], buf, sizeof buf) != static_cast<ssize_t>(kWire)) std::_Exit(1);
            if (write(up[1], buf, sizeof buf) != static_cast<ssize_t>(kWire)) std::_Exit(1);
        }
    }
    char msg[kWire], back[kWire];
    std::memset(msg, 'b', sizeof msg);
    for (auto _ : state) {
        if (write(down[1], msg, sizeof msg) != static_cast<ssize_t>(kWire)) std::abort();
        if (read(up[0], back, sizeof back) != static_cast<ssize_t>(kWire)) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
}

// Real time is measured because each round trip waits on the other process, whose work the
// parent's CPU time would not include.
BENCHMARK(BM_BareUdp)->UseRealTime();
BENCHMARK(BM_UdpConduitContiguous)->UseRealTime();
BENCHMARK(BM_UdpConduitBlocks)->UseRealTime();
BENCHMARK(BM_BarePipe)->UseRealTime();
BENCHMARK(BM_PipeConduit)->UseRealTime();

}  // namespace
