// A console reporter for benchmarks that compare our code with a peer in the same run: it keeps
// each benchmark's median time (or its only time) and prints, at the end, the ratio of the
// medians for each pair that the program names.
#ifndef BENCH_MEDIAN_RATIOS_H
#define BENCH_MEDIAN_RATIOS_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RatioPair {
    std::string what;    // printed label
    std::string ours;    // benchmark name (with its arguments) of our side
    std::string theirs;  // the peer's
    std::string peer;    // the peer's name as printed
};

class MedianRatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit MedianRatioReporter(std::vector<RatioPair> pairs)
        : ConsoleReporter(OO_Tabular), pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const bool only = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (only || run.aggregate_name == "median") {
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
                times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const RatioPair &pair : pairs_) {
            const auto ours = times_.find(pair.ours);
            const auto theirs = times_.find(pair.theirs);
            if (ours == times_.end() || theirs == times_.end() || ours->second <= 0) continue;
            std::printf("%s (medians): ours %.0f ns, %s %.0f ns, ours %.2fx as fast\n",
                        pair.what.c_str(), ours->second, pair.peer.c_str(), theirs->second,
                        theirs->second / ours->second);
        }
    }

  private:
    std::vector<RatioPair> pairs_;
    std::map<std::string, double> times_;
};

// Runs the registered benchmarks with the reporter; the program's main.
inline int runWithRatios(int argc, char **argv, std::vector<RatioPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianRatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench

#endif  // BENCH_MEDIAN_RATIOS_H
