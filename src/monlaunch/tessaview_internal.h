// The monitor tool inside libTessaview.so: its options, the relay's counters from the metrics
// file, the one-shot report (--once) and the terminal screen. Private to the library.
#ifndef TESSAVIEW_INTERNAL_H
#define TESSAVIEW_INTERNAL_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stationclient.h"

namespace tessaview {

struct Options {
    std::string prog = "tessaview";  // argv[0]'s last part, the prefix of every message
    std::string config = "olmo.cfg";
    std::string name = "admx";
    unsigned timeoutMs = 3000;
    std::optional<std::string> metrics;  // --metrics; else the database's prometheusFile
    bool once = false;
    bool json = false;
    std::optional<unsigned> display;  // a level change: each part unset keeps its value
    std::optional<unsigned> file;
    std::optional<bool> exclusive;
    unsigned elPort = 10000;
    bool watchEl = true;
    unsigned refreshMs = 2000;

    bool changesLevels() const { return display || file || exclusive; }
};

// The relay's counters as vamtx last wrote them (a Prometheus text file).
struct Counters {
    std::string file;
    std::string error;  // set when the file could not be read
    long ageSeconds = 0;
    std::vector<std::pair<std::string, double>> values;  // "name{labels}" and value, in file order
};

// Largest metrics file read, and most samples kept from it.
inline constexpr size_t kMaxMetricsBytes = 65536;
inline constexpr size_t kMaxSamples = 64;

// The metrics file to read: --metrics, else "VAMTX/STATS" "prometheusFile" of the open
// database; nullopt when neither names one.
std::optional<std::string> metricsFile(const Options &opt);

// Reads the samples of vamtx's metrics (names beginning "vamtx_") from path.
Counters readCounters(const std::string &path);

// text as a JSON string with its quotes; bytes outside printable ASCII are escaped as
// \u00XX (read as ISO-8859-1), so the result is valid JSON and safe on a terminal.
using toolutil::jsonString;

// text with everything outside printable ASCII shown as '?', for the screen.
std::string printable(std::string_view text);

// A number as the shortest text that reads back the same ("3", "0.25").
std::string numberText(double v);

// The levels the change asks for, starting from the current ones.
ctlmsg::Request levelChange(const Options &opt, const ctlmsg::LogStatus &now);

int runOnce(const Options &opt, ctlmsg::Station &station);
int runScreen(const Options &opt, ctlmsg::Station &station);

}  // namespace tessaview

#endif  // TESSAVIEW_INTERNAL_H
