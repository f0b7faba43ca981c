// vamctl: sends a system control message (ping, shutdown, log status, log levels) to a running
// vamtx through its control conduit "vamtxCtrlIn", as the station's administrator would, and
// prints the answer. It reads the same configuration database as vamtx to find the conduits.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "stationclient.h"

namespace {

// Shown with --help on standard output; each usage error goes through usageError with only its
// one-line reason.
constexpr const char *kUsage =
    "usage: vamctl [-config FILE] [--as NAME] [--timeout MS] COMMAND\n"
    "       vamctl --help\n"
    "\n"
    "Sends one system control message to vamtx on its control conduit \"vamtxCtrlIn\" and waits\n"
    "for the answer on the administrator's response conduit. The conduits come from the\n"
    "configuration database FILE (default olmo.cfg), the same file vamtx runs with.\n"
    "\n"
    "commands:\n"
    "  ping                         answered on \"admxPingRspIn\"\n"
    "  shutdown                     answered on \"admxRspIn\"; vamtx stops answering requests\n"
    "  get-log-status               the display and file levels and the exclusive switch\n"
    "                               (answered on \"admxLogRspIn\")\n"
    "  set-log-levels DISP FILE [exclusive]\n"
    "                               sets the maximum display and file levels (0 to 255);\n"
    "                               'exclusive' lets only records of exactly those levels pass\n"
    "\n"
    "  -config FILE  the configuration database (as for vamtx: -config config/olmo.cfg).\n"
    "  --as NAME     the process name to speak as (default admx): the conduits whose input is\n"
    "                NAME are the ones answers arrive on.\n"
    "  --timeout MS  how long to wait for the answer (default 3000).\n"
    "\n"
    "Exit status: 0 when the answer came; 1 when it did not come in time or a conduit could not\n"
    "be used (one line on standard error); 2 on a usage error.\n";

// Defaults apply when a flag is absent; request is set only when parseArgs returns 0, and main
// reads it after that.
struct Options {
    std::string config = "olmo.cfg";
    std::string name = "admx";
    unsigned timeoutMs = 3000;
    ctlmsg::Request request;
};

// Fixes the lower bound at 0 so callers give only the upper one, such as 255 for a level or 600000
// for the time-out.
bool parseUnsigned(std::string_view text, unsigned max, unsigned &out) {
    return toolutil::parseNumber(text, 0u, max, out);
}

int usageError(const char *what) { return toolutil::usageError("vamctl", what, ""); }

// 0 to go on, -1 after --help, 2 on a usage error.
int parseArgs(int argc, char **argv, Options &opt) {
    // i lives outside the loop so that after the break it indexes the first word that is not an
    // option, which is read as the command.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "-help") {
            std::fputs(kUsage, stdout);
            return -1;
        }
        // An option given as the last word has no value, falls to the else and becomes the
        // command: "vamctl --as" ends as an unknown-command usage error.
        if ((arg == "-config" || arg == "--config") && i + 1 < argc) {
            opt.config = argv[++i];
        } else if (arg == "--as" && i + 1 < argc) {
            opt.name = argv[++i];
            // The length must stay below IPC_CSU_NAME_LEN, and an empty name is refused too.
            if (opt.name.empty() || opt.name.size() >= IPC_CSU_NAME_LEN)
                return usageError("the name must have 1 to 15 characters");
        } else if (arg == "--timeout" && i + 1 < argc) {
            // Zero passes the parse but is refused afterwards, so the accepted range is 1 to
            // 600000 ms.
            if (!parseUnsigned(argv[++i], 600000, opt.timeoutMs) || opt.timeoutMs == 0)
                return usageError("bad time-out (1 to 600000 ms)");
        } else {
            break;
        }
    }
    if (i >= argc) return usageError("no command");
    const std::string_view cmd = argv[i++];
    ctlmsg::Request &r = opt.request;
    // The number of words after the command, which each command must match exactly:
    // "set-log-levels 10 20 exclusive" gives 3, while "ping x" gives 1 and is a usage error.
    const int rest = argc - i;
    if (cmd == "ping" && rest == 0) {
        r = ctlmsg::ping();
    } else if (cmd == "shutdown" && rest == 0) {
        r = ctlmsg::shutdown();
    } else if (cmd == "get-log-status" && rest == 0) {
        r = ctlmsg::getLogStatus();
    } else if (cmd == "set-log-levels" && (rest == 2 || rest == 3)) {
        unsigned disp = 0, file = 0;
        if (!parseUnsigned(argv[i], 255, disp) || !parseUnsigned(argv[i + 1], 255, file))
            return usageError("levels are numbers from 0 to 255");
        // Only the literal word "exclusive" is taken, and its presence (rest == 3) becomes the
        // exclusive flag.
        if (rest == 3 && std::string_view(argv[i + 2]) != "exclusive")
            return usageError("the third word of set-log-levels can only be 'exclusive'");
        r = ctlmsg::setLogLevels(disp, file, rest == 3);
    } else {
        return usageError("unknown command or wrong number of arguments");
    }
    return 0;
}

// Chooses the output by the request's id, not the answer's; the default case can only be
// set-log-levels, because parseArgs builds just these four requests.
void printAnswer(const ctlmsg::Request &r, const ctlmsg::Answer &answer) {
    const std::string from = answer.from();
    switch (r.id) {
        case SYSMSG_CTRL_PING_ID:
            std::printf("ping: answered by %s\n", from.c_str());
            break;
        case SYSMSG_CTRL_SHUTDOWN_ID:
            std::printf("shutdown: answered by %s, retCode %u\n", from.c_str(), answer.retCode());
            break;
        case SYSMSG_CTRL_GET_LOG_STATUS_ID:
            // When ctlmsg::logStatus yields no status, the body's byte count is printed instead of
            // the levels.
            if (const auto st = ctlmsg::logStatus(answer))
                std::printf(
                    "log status of %s: retCode %u, display level %u, file level %u, "
                    "exclusive %s\n",
                    from.c_str(), st->retCode, st->display, st->file, st->exclusive ? "on" : "off");
            else
                std::printf("log status of %s: short answer (%zu bytes)\n", from.c_str(),
                            answer.body.size());
            break;
        default:
            std::printf("set-log-levels: answered by %s, retCode %u\n", from.c_str(),
                        answer.retCode());
            break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    // The -1 from --help becomes exit status 0, and a usage error keeps its 2.
    if (const int rc = parseArgs(argc, argv, opt); rc != 0) return rc < 0 ? 0 : rc;
    const ctlmsg::Request &r = opt.request;

    ctlmsg::Station station;
    std::string error;
    // The station listens only on the response conduit of this request, so the answer is read from
    // the conduit that suits the command; it must be opened before ask.
    if (!station.open(opt.config, opt.name, {r.responseConduit}, error)) {
        std::fprintf(stderr, "vamctl: %s\n", error.c_str());
        return 1;
    }
    // ask waits at most timeoutMs for the answer; an empty result leaves its reason in error.
    const auto answer = station.ask(r, opt.timeoutMs, error);
    if (!answer) {
        std::fprintf(stderr, "vamctl: %s (is vamtx running with %s?)\n", error.c_str(),
                     opt.config.c_str());
        return 1;
    }
    printAnswer(r, *answer);
    // If standard output cannot be flushed (a closed pipe, a full disk), the exit status is 1, so
    // an answer that was never written does not count as success.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
