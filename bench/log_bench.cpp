// Logging: a text record sent to the log collector through log_print (format, record line,
// message, log mutex, conduit send) next to a bare sendto of the same datagram, a record that
// no level lets through, and records from four threads at once (the log mutex contended).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cfg.h"
#include "ipc.h"
#include "log.h"
#include "log_internal.h"

namespace {

namespace fs = std::filesystem;

// A collector socket (never read: the kernel drops what overflows, the sender does not wait) and
// the database that points the UDP log conduit at it.
struct Setup {
    int collector = -1;
    sockaddr_in addr{};
    Setup() {
        collector = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(collector, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(collector, reinterpret_cast<sockaddr *>(&addr), &len);
        std::string tmpl = (fs::temp_directory_path() / "logbench.XXXXXX").string();
        mkdtemp(tmpl.data());
        const fs::path cfg = fs::path(tmpl) / "main.cfg";
        std::ofstream(cfg) << "[IPC/conduit0]\nname=\"logCollectorIn\"\ninput=\"logc\"\n"
                              "type=\"udp\"\ndirection=\"uni\"\nipAddr=\"127.0.0.1\"\nport=\""
                           << ntohs(addr.sin_port)
                           << "\"\noptions=\"NONE\"\noutput=%s : *;\n\n"
                              "[LOG/MUTEX]\nretryCount=%d : 1000;\nretryTimeout=%d : 1;\n\n"
                              "[LOG/UDP/CONDUIT]\nisEnabled=%d : 1;\nname=\"logCollectorIn\"\n\n"
                              "[LOG/SM/CONDUIT]\nisEnabled=%d : 0;\n\n"
                              "[LOG]\nlogTagPollCount=%d : 10;\n\n";
        cfg_init(cfg.c_str());
        ipc_init(const_cast<CHAR *>("logbench"));
        log_init(3, 0, nullptr);
        fs::remove_all(tmpl);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_LogPrintToCollector(benchmark::State &state) {
    setup();
    UINT32 n = 0;
    for (auto _ : state) {
        if (log_print(__LINE__, "bench", LOG_LEVELS(2, 0), "record %u of the benchmark", ++n) !=
            LOG_OK)
            state.SkipWithError("log_print failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintToCollector)->Threads(1)->Threads(4)->UseRealTime();

// The same datagram (image and body of such a record) with one sendto: what the kernel costs.
void BM_BareSendtoOfTheSameDatagram(benchmark::State &state) {
    Setup &s = setup();
    LogRecord rec;
    rec.kind = LOGX_PRINT_ID;
    rec.from = "logbench";
    rec.to = "logc";
    rec.text = "     bench: 0061: [record 12345 of the benchmark]";
    const std::vector<UINT8> d = logi_encodeRecord(rec);
    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    for (auto _ : state) {
        if (sendto(sd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&s.addr),
                   sizeof s.addr) != static_cast<ssize_t>(d.size()))
            state.SkipWithError("sendto failed");
    }
    close(sd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSendtoOfTheSameDatagram)->UseRealTime();

// A record that neither output takes: the level check alone.
void BM_LogPrintFilteredOut(benchmark::State &state) {
    setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(log_print(__LINE__, "bench", LOG_LEVELS(9, 9), "never %d", 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintFilteredOut);

}  // namespace
