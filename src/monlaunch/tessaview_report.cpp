// The relay's counters from vamtx's metrics file, and the one-shot report (--once): one ping,
// the log levels, an optional level change read back, the counters; as text or one JSON object.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "cfg.h"
#include "tessaview_internal.h"

namespace tessaview {
namespace {

// Returns null when the levels were not read; otherwise an object with the three fields, where
// exclusive is a JSON boolean.
std::string levelsJson(const std::optional<ctlmsg::LogStatus> &st) {
    if (!st) return "null";
    return "{\"display\": " + std::to_string(st->display) +
           ", \"file\": " + std::to_string(st->file) +
           ", \"exclusive\": " + (st->exclusive ? "true" : "false") + "}";
}

// The report's text form, e.g. "display 3, file 5, exclusive off"; the screen has its own form
// with wider spacing.
std::string levelsText(const ctlmsg::LogStatus &st) {
    return "display " + std::to_string(st.display) + ", file " + std::to_string(st.file) +
           ", exclusive " + (st.exclusive ? "on" : "off");
}

// Returns null when no metrics file is named, and {file, error} with no values when the file could
// not be read. Otherwise values keep file order, e.g. {"vamtx_rx": 3}.
std::string countersJson(const std::optional<Counters> &c) {
    if (!c) return "null";
    if (!c->error.empty())
        return "{\"file\": " + jsonString(c->file) + ", \"error\": " + jsonString(c->error) + "}";
    std::string values;
    for (const auto &[name, value] : c->values)
        values += (values.empty() ? "" : ", ") + jsonString(name) + ": " + numberText(value);
    return "{\"file\": " + jsonString(c->file) +
           ", \"age_seconds\": " + std::to_string(c->ageSeconds) + ", \"values\": {" + values +
           "}}";
}

// One sample line "name[{labels}] value [timestamp]"; false for anything else.
bool parseSample(std::string_view line, std::string &name, double &value) {
    // A '{' before the first space starts labels, and the name then runs through the next '}', so
    // spaces inside labels stay in the name. For `vamtx_rx{port="a b"} 7` the name is
    // `vamtx_rx{port="a b"}` and the value is 7.
    const size_t brace = line.find('{');
    size_t nameEnd = line.find(' ');
    if (brace != std::string_view::npos && brace < nameEnd) {
        const size_t close = line.find('}', brace);
        if (close == std::string_view::npos) return false;
        nameEnd = close + 1;
    }
    // A line with no space after the name, or with nothing after the name, is not a sample.
    if (nameEnd == std::string_view::npos || nameEnd >= line.size()) return false;
    name = std::string(line.substr(0, nameEnd));
    std::string_view rest = line.substr(nameEnd);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::string_view number = rest.substr(0, rest.find(' '));
    // from_chars must consume all of the value text, so "7x" or an empty value rejects the line.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    return ec == std::errc{} && end == number.data() + number.size();
}

}  // namespace

// An explicit --metrics wins, and parseArgs never leaves it empty. The database text is copied
// before cfg_free releases it, and an empty database value counts as none.
std::optional<std::string> metricsFile(const Options &opt) {
    if (opt.metrics) return opt.metrics;
    void *text = nullptr;
    if (cfg_getVal("VAMTX/STATS", "prometheusFile", &text, nullptr) != CFG_OK || text == nullptr)
        return std::nullopt;
    std::string path = static_cast<const CHAR *>(text);
    cfg_free(&text);
    if (path.empty()) return std::nullopt;
    return path;
}

// If the file cannot be opened or stat fails, error is set from errno and no values are read.
Counters readCounters(const std::string &path) {
    Counters c;
    c.file = path;
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    if (!in || ::stat(path.c_str(), &st) != 0) {
        c.error = std::string("cannot read: ") + std::strerror(errno);
        return c;
    }
    // The stat size refuses large files before reading. The read then asks for one byte more than
    // the limit, so a file that grew after stat is still caught by the gcount check.
    if (static_cast<size_t>(st.st_size) > kMaxMetricsBytes) {
        c.error = "larger than " + std::to_string(kMaxMetricsBytes) + " bytes";
        return c;
    }
    std::string text(kMaxMetricsBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxMetricsBytes) {
        c.error = "larger than " + std::to_string(kMaxMetricsBytes) + " bytes";
        return c;
    }
    // The age comes from the modification time, clamped at 0 so that a file stamped in the future
    // does not give a negative age.
    c.ageSeconds = std::max<long>(0, static_cast<long>(std::time(nullptr) - st.st_mtime));
    std::string_view rest = text;
    // Only parsed samples count toward kMaxSamples; once that many are kept, the remaining lines
    // are not looked at.
    while (!rest.empty() && c.values.size() < kMaxSamples) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // The last line needs no newline: with npos it takes the rest, and the loop ends after it.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.rfind("vamtx_", 0) != 0) continue;  // comments, blank lines, other metrics
        std::string name;
        double value = 0;
        // A "vamtx_" line that does not parse is dropped without a note.
        if (parseSample(line, name, value)) c.values.emplace_back(std::move(name), value);
    }
    return c;
}

int runOnce(const Options &opt, ctlmsg::Station &station) {
    std::string error;  // the first failure: the one line on standard error
    // fail keeps only the first message, so later failures do not hide the one that started them.
    auto fail = [&error](const std::string &what) {
        if (error.empty()) error = what;
    };

    // The time spans the blocking ask, so ms includes the whole wait, which can be up to
    // timeoutMs.
    const auto t0 = std::chrono::steady_clock::now();
    std::string why;
    const auto pong = station.ask(ctlmsg::ping(), opt.timeoutMs, why);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!pong) fail("vamtx did not answer the ping: " + why);

    std::optional<ctlmsg::LogStatus> levels, after;
    std::optional<ctlmsg::Request> change;
    UINT32 changeRet = 0;
    // out is set only when logStatus accepts the answer; an answer it rejects is reported as too
    // short. why is shared with the other asks and overwritten by each.
    auto readLevels = [&](std::optional<ctlmsg::LogStatus> &out) {
        const auto a = station.ask(ctlmsg::getLogStatus(), opt.timeoutMs, why);
        if (a) out = ctlmsg::logStatus(*a);
        if (!out) fail(a ? "the log status answer is too short" : "no log status: " + why);
    };
    // Levels are asked for only after an answered ping, and a change is sent only when levels were
    // read, because levelChange starts from them.
    if (pong) readLevels(levels);
    if (levels && opt.changesLevels()) {
        change = levelChange(opt, *levels);
        const auto a = station.ask(*change, opt.timeoutMs, why);
        // Any answer, whatever its retCode, leads to the read-back. retCode is only reported;
        // success is judged by comparing the read-back with wanted.
        if (a) {
            changeRet = a->retCode();
            readLevels(after);
        } else {
            fail("the level change was not answered: " + why);
        }
    }
    // wanted is filled in from the same options and current levels as the request. Without a
    // change it stays default and is neither printed nor compared.
    const ctlmsg::LogStatus wanted =
        change ? ctlmsg::LogStatus{1, static_cast<UINT32>(opt.display.value_or(levels->display)),
                                   static_cast<UINT32>(opt.file.value_or(levels->file)),
                                   opt.exclusive.value_or(levels->exclusive)}
               : ctlmsg::LogStatus{};
    // Only display, file and exclusive are compared. A missing read-back has already been reported
    // inside readLevels.
    if (after && (after->display != wanted.display || after->file != wanted.file ||
                  after->exclusive != wanted.exclusive))
        fail("the levels read back are not the ones set (" + levelsText(*after) + ")");

    std::optional<Counters> counters;
    // Counters come straight from the file, so they are read whether or not vamtx answered.
    if (const auto path = metricsFile(opt)) counters = readCounters(*path);

    // In JSON, ms is cut to three decimals toward zero: 1.23456 ms gives 1.234.
    if (opt.json) {
        std::string out =
            "{\"config\": " + jsonString(opt.config) + ", \"as\": " + jsonString(opt.name) +
            ", \"ping\": {\"answered\": " + (pong ? "true" : "false") +
            ", \"from\": " + (pong ? jsonString(pong->from()) : "null") +
            ", \"ms\": " + (pong ? numberText(static_cast<long>(ms * 1000) / 1000.0) : "null") +
            "}, \"levels\": " + levelsJson(levels);
        // "set" and "levels_after" appear only when a change was sent.
        if (change)
            out += ", \"set\": {\"display\": " + std::to_string(wanted.display) +
                   ", \"file\": " + std::to_string(wanted.file) +
                   ", \"exclusive\": " + (wanted.exclusive ? "true" : "false") +
                   ", \"retCode\": " + std::to_string(changeRet) +
                   "}, \"levels_after\": " + levelsJson(after);
        out += ", \"counters\": " + countersJson(counters) + "}";
        std::printf("%s\n", out.c_str());
    } else {
        // Text mode prints the uncut ms with one decimal.
        if (pong)
            std::printf("vamtx: answered the ping as %s in %.1f ms\n",
                        jsonString(pong->from()).c_str(), ms);
        else
            std::printf("vamtx: no answer to the ping\n");
        if (levels) std::printf("log levels: %s\n", levelsText(*levels).c_str());
        if (change)
            std::printf("set log levels: %s (retCode %u)\n", levelsText(wanted).c_str(), changeRet);
        if (after) std::printf("log levels now: %s\n", levelsText(*after).c_str());
        // File names go through jsonString, so they appear quoted and escaped, while counter names
        // go through printable.
        if (counters && !counters->error.empty())
            std::printf("counters: %s: %s\n", jsonString(counters->file).c_str(),
                        counters->error.c_str());
        else if (counters) {
            std::printf("counters (%s, %ld s old):\n", jsonString(counters->file).c_str(),
                        counters->ageSeconds);
            for (const auto &[name, value] : counters->values)
                std::printf("  %s %s\n", printable(name).c_str(), numberText(value).c_str());
        }
    }
    // The flush is checked before the status is chosen, so output that could not be written makes
    // the status 1 even when every answer came.
    if (std::fflush(stdout) != 0)
        fail(std::string("cannot write the report: ") + std::strerror(errno));
    // Only the first failure is printed, as one line, with status 1.
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", opt.prog.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tessaview
