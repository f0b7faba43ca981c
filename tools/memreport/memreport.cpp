// memreport: reads a memory record file (the ".mem" file that "-mema" makes, or a ".mmgr" debug
// file of the pooled manager) and shows the blocks still held at its end, grouped by the file and
// line that allocated them (count, bytes, the oldest), then the releases that match no
// allocation (blocks allocated before the records began, or released twice).
//
//   memreport vamtx.mem          a report for people
//   memreport --json vamtx.mem   one JSON object
//
// Exit status: 0 done, 1 a failure (one line on standard error), 2 usage.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "memreport_scan.h"
#include "stationclient.h"

namespace {

// Exit status 2 means a bad command line, as the header comment lists.
constexpr int kUsage = 2;

const char *kUsageText =
    "usage: memreport [--json] FILE      (FILE - reads standard input)\n"
    "\n"
    "Reads a memory record file (FILE.mem of -mema, or FILE.mmgr) and prints the blocks still\n"
    "held at its end, grouped by allocating file and line (count, bytes, oldest allocation),\n"
    "and the releases that match no allocation.\n"
    "  --json   one JSON object\n";

int fail(const std::string &line) { return toolutil::fail("memreport", line); }

// Builds the "file:line" label for the text report. The file name comes from the record file, so
// it is escaped.
std::string site(const std::string &file, int64_t line) {
    return toolutil::escape(file) + ":" + std::to_string(line);
}

// Prints seconds and microseconds joined by a dot, with microseconds zero-padded to six digits.
// For example, sec 12 and usec 5 give "12.000005". The buffer has room for two 64-bit numbers and
// the dot.
std::string timeText(const MemTime &t) {
    char b[48];
    std::snprintf(b, sizeof b, "%" PRId64 ".%06" PRId64, t.sec, t.usec);
    return b;
}

// Prints the totals, then a note if the last line was dropped, then the held summary and its
// sites. The sites come in the order the report already sorted them, with most bytes first.
// Unmatched release sites follow last.
void printText(const std::string &name, const MemReport &r) {
    std::printf("%s: %" PRIu64 " records: %" PRIu64 " allocations (%" PRIu64 " failed), %" PRIu64
                " releases\n",
                toolutil::escape(name).c_str(), r.lines, r.allocations, r.failedAllocations,
                r.releases);
    if (r.truncatedLastLine) std::printf("the last line is unfinished and was left out\n");
    std::printf("held at end: %" PRIu64 " blocks, %" PRIu64 " bytes\n", r.heldBlocks, r.heldBytes);
    for (const MemHeldSite &s : r.held)
        std::printf("  %-24s %8" PRIu64 " blocks %12" PRIu64 " bytes  oldest %s (%s)\n",
                    site(s.file, s.line).c_str(), s.count, s.bytes, timeText(s.oldest).c_str(),
                    toolutil::escape(s.oldestThread).c_str());
    std::printf("releases without allocation: %" PRIu64 "\n", r.unmatchedReleases);
    for (const MemUnmatchedSite &s : r.unmatched)
        std::printf("  %-24s %8" PRIu64 " releases\n", site(s.file, s.line).c_str(), s.count);
}

// Builds the whole object in one string and writes it with a single call. Names go through
// jsonString, and counts are written as bare numbers. Site arrays keep the report's order, with a
// comma before every element except the first.
void printJson(const std::string &name, const MemReport &r) {
    std::string out = "{\"file\":" + toolutil::jsonString(name);
    out += ",\"records\":" + std::to_string(r.lines);
    out += ",\"allocations\":" + std::to_string(r.allocations);
    out += ",\"failedAllocations\":" + std::to_string(r.failedAllocations);
    out += ",\"releases\":" + std::to_string(r.releases);
    out += std::string(",\"truncatedLastLine\":") + (r.truncatedLastLine ? "true" : "false");
    out += ",\"held\":{\"blocks\":" + std::to_string(r.heldBlocks);
    out += ",\"bytes\":" + std::to_string(r.heldBytes) + ",\"sites\":[";
    for (size_t i = 0; i < r.held.size(); ++i) {
        const MemHeldSite &s = r.held[i];
        if (i > 0) out += ",";
        out += "{\"file\":" + toolutil::jsonString(s.file) + ",\"line\":" + std::to_string(s.line);
        out += ",\"count\":" + std::to_string(s.count) + ",\"bytes\":" + std::to_string(s.bytes);
        out += ",\"oldest\":{\"sec\":" + std::to_string(s.oldest.sec);
        out += ",\"usec\":" + std::to_string(s.oldest.usec);
        out += ",\"thread\":" + toolutil::jsonString(s.oldestThread) + "}}";
    }
    out += "]},\"unmatchedReleases\":{\"count\":" + std::to_string(r.unmatchedReleases);
    out += ",\"sites\":[";
    for (size_t i = 0; i < r.unmatched.size(); ++i) {
        const MemUnmatchedSite &s = r.unmatched[i];
        if (i > 0) out += ",";
        out += "{\"file\":" + toolutil::jsonString(s.file) + ",\"line\":" + std::to_string(s.line);
        out += ",\"count\":" + std::to_string(s.count) + "}";
    }
    out += "]}}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

int main(int argc, char **argv) {
    bool json = false;
    std::string path;
    // Takes one path plus an optional --json, in any order. A lone "-" is not treated as an
    // option, because only arguments longer than one character that start with '-' are options.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsageText, stdout);
            return 0;
        }
        if (a == "--json") {
            json = true;
        } else if ((a.size() > 1 && a[0] == '-') || !path.empty()) {
            // An unknown option or a second file.
            std::fputs(kUsageText, stderr);
            return kUsage;
        } else {
            path = a;
        }
    }
    if (path.empty()) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    // The path "-" reads standard input, which is never closed below.
    FILE *in = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (in == nullptr) return fail(toolutil::escape(path) + ": " + std::strerror(errno));
    MemFileScan scan;
    std::string why;
    // Reads in 64 KiB chunks that may split a line. MemFileScan joins the pieces back together.
    static char buf[1 << 16];
    bool ok = true;
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = scan.push({buf, n}, why);
    // A return of 0 from fread means either end of file or an error, so ferror tells them apart
    // here.
    const bool readError = std::ferror(in) != 0;
    // errno is saved before fclose, which could overwrite it.
    const int readErrno = errno;
    if (in != stdin) std::fclose(in);
    // A rejected line is reported ahead of a read error.
    if (!ok) return fail(toolutil::escape(path) + ": " + why);
    if (readError) return fail(toolutil::escape(path) + ": " + std::strerror(readErrno));
    // Runs only after all input has been read. An unfinished last line is noted in the report and
    // is not treated as a failure.
    const MemReport report = scan.finish();
    if (json) {
        printJson(path, report);
    } else {
        printText(path, report);
    }
    // Checking the flush turns a failed write of buffered output into exit status 1 instead of 0.
    return std::fflush(stdout) == 0 ? 0
                                    : fail(std::string("standard output: ") + std::strerror(errno));
}
