// The monitor tool's entry (TessaviewToolStart): reads the options, opens the station's conduits
// from the configuration database and runs the one-shot report or the terminal screen. No C++
// exception leaves the entry.
#include "tessaview.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "tessaview_internal.h"

namespace tessaview {
namespace {

// The three %s all take the program name, and the help branch passes opt.prog three times, so a %s
// added here needs one more argument there.
constexpr const char *kUsage =
    "usage: %s [--config FILE] [--as NAME] [--timeout MS] [--metrics FILE]\n"
    "          [--el-port P | --no-el] [--refresh MS]\n"
    "       %s --once [--json] [--display N] [--file N] [--exclusive on|off] [options above]\n"
    "       %s --help | --version\n"
    "\n"
    "A monitor of the PSD link process vamtx. It reads the configuration database FILE\n"
    "(the file vamtx runs with; default /etc/psdlink/olmo.cfg for the installed monlaunch,\n"
    "olmo.cfg in the working folder for one in a build tree) to find vamtx's control conduit\n"
    "\"vamtxCtrlIn\" and the administrator's response conduits, and speaks as the\n"
    "administrator (process NAME, default admx).\n"
    "\n"
    "On a terminal it shows, refreshed every MS milliseconds (default 2000):\n"
    "  - whether vamtx answers a ping, and how fast;\n"
    "  - its log levels (display, file, exclusive), which the keys change:\n"
    "      d / D  display level down / up     f / F  file level down / up\n"
    "      x      exclusive on / off          p      ping now       q  quit\n"
    "  - the relay's counters, read from the metrics file vamtx writes: --metrics FILE, or\n"
    "    \"prometheusFile\" of record \"VAMTX/STATS\" in the database (none: not shown);\n"
    "  - the EL messages vamtx sends, received on 127.0.0.1:P (default 10000) in place of\n"
    "    the audio transmit process, as elsink shows them. --no-el leaves the port alone.\n"
    "\n"
    "--once works without a terminal: one ping, the log levels, the level change that\n"
    "--display, --file and --exclusive ask for (the levels not named keep their values)\n"
    "followed by the levels read back, and the counters; as text, or with --json as one\n"
    "JSON object:\n"
    "  {\"config\", \"as\", \"ping\": {\"answered\", \"from\", \"ms\"}, \"levels\": {\"display\",\n"
    "   \"file\", \"exclusive\"}|null, \"set\": {\"display\", \"file\", \"exclusive\", "
    "\"retCode\"},\n"
    "   \"levels_after\": {...}|null, \"counters\": {\"file\", \"age_seconds\",\n"
    "   \"values\": {NAME: NUMBER}}|{\"file\", \"error\"}|null}\n"
    "(\"set\" and \"levels_after\" only with a level change.)\n"
    "\n"
    "  --timeout MS  how long to wait for each answer (default 3000).\n"
    "Options take one dash or two (-config, --config). --help and --version print this text\n"
    "or the version (status 0).\n"
    "\n"
    "Texts received are shown escaped, never raw. Exit status: 0 when every answer came (and a\n"
    "level change reads back as asked); 1 otherwise, with one line on standard error; 2 on a\n"
    "usage error.\n";

// Every usage error goes through toolutil::usageError with the program name and an empty third
// argument; parseArgs returns its result unchanged, and run turns it into the exit status.
int usageError(const Options &opt, const std::string &what) {
    return toolutil::usageError(opt.prog, what, "");
}

// 0 to go on, -1 after --help, 2 on a usage error.
int parseArgs(int argc, char **argv, Options &opt) {
    // Arguments are read left to right, and a null entry reads as empty. An option with a value
    // takes argv[i + 1] by advancing i, so a later copy of the same option overrides an earlier
    // one.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        // hasValue only asks whether a next argument exists, which may itself look like an option:
        // "--config --once" takes "--once" as the file name.
        const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr;
        const std::string_view value = hasValue ? argv[i + 1] : "";
        // number reads the next argument into out within [min, max] and returns 0 or the usage
        // error status. The caller keeps that in rc and checks it after the whole chain. The
        // argument is consumed before parsing, but a bad value stops the loop anyway.
        auto number = [&](unsigned min, unsigned max, unsigned &out, const char *what) {
            if (!hasValue) return usageError(opt, std::string(arg) + " needs a value");
            ++i;
            if (!toolutil::parseNumber(value, min, max, out))
                return usageError(opt, std::string("bad ") + what + " (" + std::to_string(min) +
                                           " to " + std::to_string(max) + ")");
            return 0;
        };
        int rc = 0;
        // --help is matched in exactly these three spellings instead of through isOption.
        // Returning -1 makes run exit with status 0 without opening the station.
        if (arg == "--help" || arg == "-h" || arg == "-help") {
            std::printf(kUsage, opt.prog.c_str(), opt.prog.c_str(), opt.prog.c_str());
            return -1;
        } else if (toolutil::isOption(arg, "version")) {
            toolutil::printVersion(opt.prog);
            return -1;
        } else if (toolutil::isOption(arg, "once")) {
            opt.once = true;
        } else if (toolutil::isOption(arg, "json")) {
            opt.json = true;
        } else if (toolutil::isOption(arg, "no-el")) {
            opt.watchEl = false;
        } else if (toolutil::isOption(arg, "config") || toolutil::isOption(arg, "as") ||
                   toolutil::isOption(arg, "metrics")) {
            // For these three options an empty value is refused here, while an empty numeric value
            // fails in parseNumber instead.
            if (!hasValue || value.empty())
                return usageError(opt, std::string(arg) + " needs a value");
            ++i;
            if (toolutil::isOption(arg, "as")) {
                // The check is >=, so the longest accepted name is IPC_CSU_NAME_LEN - 1
                // characters; an empty name was already refused above.
                if (value.size() >= IPC_CSU_NAME_LEN)
                    return usageError(opt, "the name must have 1 to 15 characters");
                opt.name = value;
            } else if (toolutil::isOption(arg, "metrics")) {
                opt.metrics = std::string(value);
            } else {
                opt.config = value;
            }
        } else if (toolutil::isOption(arg, "timeout")) {
            rc = number(1, 600000, opt.timeoutMs, "time-out");
        } else if (toolutil::isOption(arg, "refresh")) {
            rc = number(100, 600000, opt.refreshMs, "refresh period");
        } else if (toolutil::isOption(arg, "el-port")) {
            rc = number(1, 65535, opt.elPort, "port");
        } else if (toolutil::isOption(arg, "display") || toolutil::isOption(arg, "file")) {
            // The level is stored even when parsing failed, but rc is then nonzero and the
            // function returns right after the chain, before the stored value is used.
            unsigned level = 0;
            rc = number(0, 255, level, "level");
            (toolutil::isOption(arg, "display") ? opt.display : opt.file) = level;
        } else if (toolutil::isOption(arg, "exclusive")) {
            // value is "" when no argument follows, so a missing value gets the same on/off error.
            // i advances only past a valid value.
            if (value != "on" && value != "off")
                return usageError(opt, "--exclusive takes on or off");
            ++i;
            opt.exclusive = value == "on";
        } else {
            // The unknown text goes through printable, so control and non-ASCII bytes show as '?'
            // in the message.
            return usageError(opt, "unknown option " + printable(arg));
        }
        if (rc != 0) return rc;
    }
    // These checks run after the whole command line is read, so option order does not matter:
    // "--json --once" is accepted.
    if (opt.json && !opt.once) return usageError(opt, "--json goes with --once");
    if (opt.changesLevels() && !opt.once)
        return usageError(opt,
                          "--display, --file and --exclusive go with --once (on the screen "
                          "the keys change the levels)");
    return 0;
}

// The last path part of argv[0] becomes the message prefix; an absent or empty argv[0] keeps the
// default "tessaview".
int run(int argc, char **argv) {
    Options opt;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
        const char *slash = std::strrchr(argv[0], '/');
        opt.prog = printable(slash ? slash + 1 : argv[0]);
    }
    // The -1 that parseArgs returns after --help or --version becomes status 0; any other nonzero
    // value is returned as it is.
    if (const int rc = parseArgs(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;

    // The station listens only on the response conduits of the ping and of the log status request.
    // The screen also picks up the answers to level changes on the log status conduit.
    std::vector<const char *> responses = {ctlmsg::ping().responseConduit,
                                           ctlmsg::getLogStatus().responseConduit};
    ctlmsg::Station station;
    std::string error;
    // A station that cannot be opened gives one line on standard error and status 1 before either
    // mode starts.
    if (!station.open(opt.config, opt.name, responses, error)) {
        std::fprintf(stderr, "%s: %s\n", opt.prog.c_str(), error.c_str());
        return 1;
    }
    return opt.once ? runOnce(opt, station) : runScreen(opt, station);
}

}  // namespace

// Each level not given on the command line keeps its current value. With display 3, file 5,
// exclusive off and only "--file 2", the request asks for 3, 2, off.
ctlmsg::Request levelChange(const Options &opt, const ctlmsg::LogStatus &now) {
    return ctlmsg::setLogLevels(opt.display.value_or(now.display), opt.file.value_or(now.file),
                                opt.exclusive.value_or(now.exclusive));
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f)
            ch = '?';
    return out;
}

// std::to_chars with no format gives the shortest round-trip text in the 64-byte buffer; if it
// reports an error, the result falls back to "0".
std::string numberText(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : "0";
}

}  // namespace tessaview

// The try covers parsing, opening the station and either mode. Each kind of exception prints one
// line and ends with status 1, the same status as a reported failure.
extern "C" int32_t TessaviewToolStart(int32_t argc, char **argv) {
    try {
        return tessaview::run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("tessaview: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tessaview: %s\n", e.what());
    } catch (...) {
        std::fputs("tessaview: unexpected failure\n", stderr);
    }
    return 1;
}
