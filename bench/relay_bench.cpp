// The PSD relay next to the smallest raw relay (el_relay_raw: recvfrom, then two sendto), in the
// same run and on the same ports: throughput for 600-byte PSD messages, loss at paced rates, a
// burst of 1,000 messages while the relay is held up (SIGSTOP), and the time from starting vamtx
// with the shipped configuration to its first relayed message. Each relay runs as its own
// process; this program is the PSD source and the audio transmit process (127.0.0.1:10000).
// Run from the build tree; it binds the fixed ports 11000 and 10000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "vamtx_test_util.h"

namespace {

using namespace vamtxtest;
using Clock = std::chrono::steady_clock;

constexpr unsigned kPsdPort = 11000;
constexpr unsigned kElPort = 10000;
constexpr size_t kMessageBytes = 600;

enum Relay { kRaw = 0, kVamtx = 1 };
const char *const kRelayName[] = {"raw", "vamtx"};

// Medians for the closing table, by figure and relay.
std::map<std::string, std::vector<double>> gFigures[2];

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A PSD message of exactly 600 bytes on the wire.
Bytes message600() {
    PsdHandle h;
    kuro_vam_setPsdTitle(h.h, "A title of a song");
    kuro_vam_setPsdArtist(h.h, "An artist");
    kuro_vam_setPsdAlbum(h.h, "An album");
    kuro_vam_setPsdGenre(h.h, "Pop");
    kuro_vam_enablePsdComment(h.h, 1);
    size_t pad = 100;
    for (int round = 0; round < 4; ++round) {
        kuro_vam_setPsdComment(h.h, "Note", std::string(pad, 'x').c_str());
        KURO_UINT8 *out = nullptr;
        KURO_UINT32 len = 0;
        if (kuro_vam_createPsdMsg(h.h, 1) != 1 || kuro_vam_sendPsdMsgToBuffer(h.h, &out, &len) != 1)
            return {};
        Bytes b(out, out + len);
        kuro_rtp_freeMsg(out);
        if (b.size() == kMessageBytes) return b;
        pad += kMessageBytes - b.size();
    }
    return {};
}

// One relay process with the sink and the source around it.
class Bench {
  public:
    explicit Bench(Relay kind) : kind_(kind), msg_(message600()) {
        const std::string bin = std::string(BENCH_DIR) + "/el_relay_raw";
        const fs::path cwd = kind == kRaw ? dir_.path() : fs::path(SOURCE_DIR);
        std::vector<std::string> args =
            kind == kRaw ? std::vector<std::string>{bin}
                         : std::vector<std::string>{VAMTX_PATH, "-config", "config/olmo.cfg"};
        const auto t0 = Clock::now();
        relay_ = std::make_unique<Process>(args, cwd, dir_.path() / "out");
        ready_ = sink_.bound() && waitFirst(5000) >= 0;
        startupMs_ = std::chrono::duration<double, std::milli>(firstAt_ - t0).count();
    }
    ~Bench() {
        relay_->signal(SIGTERM);
        relay_->wait(3000);
    }
    bool ready() const { return ready_; }
    Process &relay() { return *relay_; }
    const Bytes &message() const { return msg_; }
    // From spawning the relay to the first EL message with a tag, in ms.
    double startupMs() const { return startupMs_; }

    // Sends probes every millisecond until a datagram 2 arrives; ms until then, or -1.
    double waitFirst(int timeoutMs) {
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::milliseconds(timeoutMs)) {
            src_.sendTo(kPsdPort, msg_);
            if (auto d = sink_.recv(1); d && d->size() > 4) {
                firstAt_ = Clock::now();
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sink_.drain();
                return ms;
            }
        }
        return -1;
    }

    // Keeps `window` messages in flight until n have come back; seconds, or -1 on a stall.
    double closedLoop(int n, int window) {
        int sent = 0, back = 0;
        const auto t0 = Clock::now();
        while (sent < std::min(n, window)) sent += src_.sendTo(kPsdPort, msg_) ? 1 : 0;
        while (back < n) {
            auto d = sink_.recv(1000);
            if (!d) return -1;
            if (d->size() <= 4) continue;
            ++back;
            if (sent < n && src_.sendTo(kPsdPort, msg_)) ++sent;
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

    // Sends n messages paced at `rate` per second; the share of them that never came back.
    double lossAt(int n, double rate) {
        sink_.drain();
        const auto t0 = Clock::now();
        int back = 0;
        for (int i = 0; i < n; ++i) {
            const auto due = t0 + std::chrono::nanoseconds(static_cast<long>(i * 1e9 / rate));
            while (Clock::now() < due)
                if (auto d = sink_.recv(0); d && d->size() > 4) ++back;
            src_.sendTo(kPsdPort, msg_);
        }
        while (auto d = sink_.recv(300))
            if (d->size() > 4) ++back;
        return 1.0 - static_cast<double>(back) / n;
    }

    // n messages while the relay is stopped, then it goes on: how many come back.
    int burstWhileHeld(int n) {
        sink_.drain();
        relay_->signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < n; ++i) src_.sendTo(kPsdPort, msg_);
        relay_->signal(SIGCONT);
        int back = 0;
        while (auto d = sink_.recv(1000))
            if (d->size() > 4) ++back;
        return back;
    }

  private:
    Relay kind_;
    TempDir dir_;
    Bytes msg_;
    UdpSocket sink_{kElPort};
    UdpSocket src_;
    std::unique_ptr<Process> relay_;
    bool ready_ = false;
    Clock::time_point firstAt_;
    double startupMs_ = 0;
};

void BM_Throughput600(benchmark::State &state) {
    const auto kind = static_cast<Relay>(state.range(0));
    Bench bench(kind);
    if (!bench.ready()) {
        state.SkipWithError("the relay did not start (ports 11000/10000 taken?)");
        return;
    }
    constexpr int kN = 20000;
    for (auto _ : state) {
        const double s = bench.closedLoop(kN, 64);
        if (s <= 0) {
            state.SkipWithError("a message was lost in the closed loop");
            return;
        }
        state.SetIterationTime(s);
        gFigures[kind]["messages per second (600 B, 64 in flight)"].push_back(kN / s);
    }
    state.SetItemsProcessed(state.iterations() * kN);
    state.SetLabel(kRelayName[kind]);
}
BENCHMARK(BM_Throughput600)
    ->Arg(kRaw)
    ->Arg(kVamtx)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

void BM_LossAtRate(benchmark::State &state) {
    const auto kind = static_cast<Relay>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    Bench bench(kind);
    if (!bench.ready()) {
        state.SkipWithError("the relay did not start");
        return;
    }
    double loss = 0;
    for (auto _ : state) loss = bench.lossAt(static_cast<int>(rate / 4), rate);
    state.counters["loss_pct"] = loss * 100;
    state.SetLabel(kRelayName[kind]);
    gFigures[kind]["loss % at " + std::to_string(state.range(1)) + "/s (0.25 s)"].push_back(loss *
                                                                                            100);
}
BENCHMARK(BM_LossAtRate)
    ->ArgsProduct({{kRaw, kVamtx}, {1000, 10000, 50000, 100000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Burst1000WhileHeld(benchmark::State &state) {
    const auto kind = static_cast<Relay>(state.range(0));
    Bench bench(kind);
    if (!bench.ready()) {
        state.SkipWithError("the relay did not start");
        return;
    }
    int back = 0;
    for (auto _ : state) back = bench.burstWhileHeld(1000);
    state.counters["relayed_of_1000"] = back;
    state.SetLabel(kRelayName[kind]);
    gFigures[kind]["burst of 1000 while held: relayed"].push_back(back);
}
BENCHMARK(BM_Burst1000WhileHeld)
    ->Arg(kRaw)
    ->Arg(kVamtx)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// From starting the process to the first EL message with a tag (vamtx: the shipped
// configuration, from the repository root).
void BM_StartupToFirstRelay(benchmark::State &state) {
    const auto kind = static_cast<Relay>(state.range(0));
    for (auto _ : state) {
        Bench bench(kind);
        if (!bench.ready()) {
            state.SkipWithError("the relay did not start");
            return;
        }
        const double ms = bench.startupMs();
        state.SetIterationTime(ms / 1000);
        gFigures[kind]["start-up to first relayed message, ms"].push_back(ms);
    }
    state.SetLabel(kRelayName[kind]);
}
BENCHMARK(BM_StartupToFirstRelay)
    ->Arg(kRaw)
    ->Arg(kVamtx)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-48s %14s %14s %8s\n", "figure (median)", "raw relay", "vamtx", "ratio");
    for (const auto &[name, raw] : gFigures[kRaw]) {
        const double r = median(raw);
        const double v = median(gFigures[kVamtx][name]);
        std::printf("%-48s %14.2f %14.2f %8.2f\n", name.c_str(), r, v, r != 0 ? v / r : 0.0);
    }
    return 0;
}
