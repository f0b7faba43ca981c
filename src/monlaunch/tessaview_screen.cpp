// The monitor on a terminal: one screen redrawn on every change and every refresh period, with
// vamtx's ping, its log levels (changed with single keys), the relay's counters and the EL
// messages received in place of the audio transmit process. Nothing here blocks: requests go
// out and their answers are picked up by later turns of the loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "stationclient.h"
#include "tessaview_internal.h"

namespace tessaview {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

// Raw keys without echo and the alternate screen while it lives; the terminal as it was after.
class Terminal {
  public:
    bool enter(std::string &error) {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
            error = std::string("tcgetattr: ") + std::strerror(errno);
            return false;
        }
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
            error = std::string("tcsetattr: ") + std::strerror(errno);
            return false;
        }
        active_ = true;
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);
        return true;
    }
    ~Terminal() {
        if (!active_) return;
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

  private:
    termios saved_{};
    bool active_ = false;
};

struct Pending {
    ctlmsg::Request request;
    Clock::time_point sent;
};

struct State {
    // ping
    std::optional<Pending> ping;
    std::optional<double> pingMs;
    std::string pingFrom;
    std::optional<Clock::time_point> lastAnswer;
    std::string pingProblem;
    // log levels
    std::optional<Pending> status, change;
    std::optional<ctlmsg::LogStatus> levels;
    ctlmsg::LogStatus target;  // the levels of the last change sent; keys add to them
    unsigned changesInFlight = 0;
    std::string levelNote;
    // EL
    int elFd = -1;
    std::string elProblem;
    unsigned long elCount = 0;
    std::deque<std::string> elLines;
    elview::Pairing pairing;
    // counters, read again every refresh period
    std::optional<std::string> metrics;
    std::optional<Counters> counters;
    // what the terminal shows now
    std::string shown;
};

constexpr size_t kElLinesShown = 6;

unsigned columns() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

std::string levelsText(const ctlmsg::LogStatus &st) {
    return "display " + std::to_string(st.display) + "  file " + std::to_string(st.file) +
           "  exclusive " + (st.exclusive ? "on" : "off");
}

// Sends r and notes it in slot; false with problem set when it could not be sent.
bool sendRequest(ctlmsg::Station &station, const ctlmsg::Request &r, std::optional<Pending> &slot,
                 std::string &problem) {
    std::string error;
    if (!station.send(r, error)) {
        problem = error;
        return false;
    }
    slot = Pending{r, Clock::now()};
    return true;
}

// Picks up the answers that arrived and notes requests that waited too long.
void collect(const Options &opt, ctlmsg::Station &station, State &s) {
    while (auto a = station.poll(ctlmsg::ping().responseConduit)) {
        if (!s.ping || a->head.id != SYSMSG_CTRL_PING_ID) continue;
        const auto at = Clock::now();
        s.pingMs = std::chrono::duration<double, std::milli>(at - s.ping->sent).count();
        s.pingFrom = a->from();
        s.lastAnswer = at;
        s.pingProblem.clear();
        s.ping.reset();
    }
    // Answers on this conduit come in the order vamtx took the requests: a status answer that
    // arrives while changes are in flight predates them and is left for the read-back.
    while (auto a = station.poll(ctlmsg::getLogStatus().responseConduit)) {
        if (a->head.id == SYSMSG_CTRL_GET_LOG_STATUS_ID && s.status) {
            if (s.changesInFlight == 0) s.levels = ctlmsg::logStatus(*a);
            s.status.reset();
        } else if (a->head.id == SYSMSG_CTRL_SET_LOG_LEVELS_ID && s.changesInFlight > 0) {
            s.levelNote = "level change answered with retCode " + std::to_string(a->retCode());
            if (--s.changesInFlight == 0) {
                // Taken as set until the read-back says otherwise, so that a key pressed before
                // the read-back arrives starts from these levels.
                if (a->retCode() == 1) s.levels = s.target;
                s.change.reset();
                sendRequest(station, ctlmsg::getLogStatus(), s.status, s.levelNote);  // read back
            }
        }
    }
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(opt.timeoutMs);
    if (s.ping && now - s.ping->sent > limit) {
        s.pingProblem =
            "no answer on admxPingRspIn within " + std::to_string(opt.timeoutMs) + " ms";
        s.pingMs.reset();
        s.ping.reset();
    }
    if (s.status && now - s.status->sent > limit) s.status.reset();
    if (s.change && now - s.change->sent > limit) {
        s.levelNote = "the level change was not answered";
        s.change.reset();
        s.changesInFlight = 0;
    }
}

void receiveEl(State &s) {
    std::string error;
    while (auto d = elview::receive(s.elFd, error)) {
        for (const elview::Message &msg : s.pairing.add(std::move(*d))) {
            const elview::Description e = elview::describe(msg, true);
            char when[16];
            const std::time_t t = std::time(nullptr);
            std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&t));
            std::string line =
                std::string(when) + " #" + std::to_string(++s.elCount) + " from " + e.from + ": ";
            if (!e.hasStart)
                line += "no start datagram; ";
            else if (!e.startOk)
                line += "bad start datagram; ";
            if (!e.hasPsd) {
                line += "no second datagram";
            } else {
                line += std::to_string(e.length) + " bytes";
                if (!e.headerOk) line += ", bad header";
                if (!e.prefixOk) line += ", bad prefix";
                if (e.tagLength == 0)
                    line += ", empty tag";
                else if (!e.tagError.empty())
                    line += ", " + e.tagError;
                else
                    line += ", tag " + std::to_string(e.tagLength) + " bytes: " + e.frames;
            }
            s.elLines.push_back(std::move(line));
            if (s.elLines.size() > kElLinesShown) s.elLines.pop_front();
        }
    }
    if (!error.empty()) s.elProblem = error;
}

// Writes the screen when it differs from what the terminal shows.
void draw(const Options &opt, State &s) {
    const size_t width = columns();
    std::string out = "\x1b[H";
    // Received texts come escaped (controls as \u escapes, the rest UTF-8); a control that got
    // here anyway shows as '?'. Lines are cut at the width, between characters.
    auto line = [&out, width](std::string text) {
        size_t chars = 0, cut = text.size();
        for (size_t i = 0; i < text.size(); ++i) {
            auto &c = reinterpret_cast<unsigned char &>(text[i]);
            if (c < 0x20 || c == 0x7f) c = '?';
            if ((c & 0xC0) != 0x80 && chars++ == width) {
                cut = i;
                break;
            }
        }
        text.resize(cut);
        out += text + "\x1b[K\n";
    };
    const auto now = Clock::now();
    char clock[32];
    const std::time_t t = std::time(nullptr);
    std::strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    line(opt.prog + ": vamtx monitor   config " + opt.config + " as " + opt.name + "   " + clock);
    line("");
    std::string ping = "vamtx       ";
    if (s.pingMs) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f", *s.pingMs);
        ping += "answers the ping (" + s.pingFrom + ", " + ms + " ms)";
    } else if (!s.pingProblem.empty()) {
        ping += "NOT ANSWERING: " + s.pingProblem;
        if (s.lastAnswer)
            ping +=
                " (last answer " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(now - *s.lastAnswer).count()) +
                " s ago)";
    } else {
        ping += "waiting for the first answer";
    }
    line(ping);
    line("log levels  " + (s.levels ? levelsText(*s.levels) : std::string("unknown")) +
         (s.levels && !s.pingProblem.empty() ? "   (as last read)" : "") +
         (s.levelNote.empty() ? "" : "   (" + s.levelNote + ")"));
    line("");
    if (!s.counters) {
        line("counters    no metrics file (--metrics, or prometheusFile of VAMTX/STATS)");
    } else {
        const Counters &c = *s.counters;
        if (!c.error.empty()) {
            line("counters    " + printable(c.file) + ": " + c.error);
        } else {
            line("counters    " + printable(c.file) + ", written " + std::to_string(c.ageSeconds) +
                 " s ago");
            std::string row = " ";
            for (const auto &[name, value] : c.values) {
                std::string item = " " + printable(name.substr(6)) + " " + numberText(value);
                if (row.size() + item.size() > width) {
                    line(row);
                    row = " ";
                }
                row += item;
            }
            if (row.size() > 1) line(row);
        }
    }
    line("");
    if (!opt.watchEl)
        line("EL output   not watched (--no-el)");
    else if (s.elFd < 0)
        line("EL output   not watched: " + s.elProblem);
    else
        line("EL output   127.0.0.1:" + std::to_string(opt.elPort) + ", messages received: " +
             std::to_string(s.elCount) + (s.elProblem.empty() ? "" : " (" + s.elProblem + ")"));
    for (const std::string &l : s.elLines) line("  " + l);
    line("");
    line("keys: d/D display level -/+   f/F file level -/+   x exclusive   p ping   q quit");
    out += "\x1b[J";
    if (out == s.shown) return;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    s.shown = std::move(out);
}

// A key that changes the levels: the change goes out from the levels last read, or from those of
// the changes still in flight, so that keys pressed quickly add up.
void changeLevels(ctlmsg::Station &station, State &s, char key) {
    if (!s.levels && s.changesInFlight == 0) {
        s.levelNote = "levels not known yet";
        return;
    }
    ctlmsg::LogStatus want = s.changesInFlight > 0 ? s.target : *s.levels;
    auto step = [](UINT32 v, int d) {
        return static_cast<UINT32>(std::clamp<int>(int(v) + d, 0, 255));
    };
    switch (key) {
        case 'd':
            want.display = step(want.display, -1);
            break;
        case 'D':
            want.display = step(want.display, +1);
            break;
        case 'f':
            want.file = step(want.file, -1);
            break;
        case 'F':
            want.file = step(want.file, +1);
            break;
        default:
            want.exclusive = !want.exclusive;
            break;
    }
    s.target = want;
    s.levelNote = "setting " + levelsText(want);
    if (sendRequest(station, ctlmsg::setLogLevels(want.display, want.file, want.exclusive),
                    s.change, s.levelNote))
        ++s.changesInFlight;
}

}  // namespace

int runScreen(const Options &opt, ctlmsg::Station &station) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%s: the monitor screen needs a terminal (--once for a report)\n",
                     opt.prog.c_str());
        return 1;
    }
    State s;
    s.metrics = metricsFile(opt);
    if (opt.watchEl) {
        s.elFd = elview::listenOn(opt.elPort, s.elProblem);
        if (s.elFd >= 0) {
            const int fl = ::fcntl(s.elFd, F_GETFL);
            ::fcntl(s.elFd, F_SETFL, fl | O_NONBLOCK);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: poll returns at once
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    int rc = 0;
    std::string error;  // written after the terminal is back to normal
    {
        Terminal term;
        if (!term.enter(error)) {
            std::fprintf(stderr, "%s: %s\n", opt.prog.c_str(), error.c_str());
            if (s.elFd >= 0) ::close(s.elFd);
            return 1;
        }
        auto nextRefresh = Clock::now();
        while (!gStop) {
            const auto now = Clock::now();
            if (now >= nextRefresh) {
                if (!s.ping) sendRequest(station, ctlmsg::ping(), s.ping, s.pingProblem);
                if (!s.status && !s.change)
                    sendRequest(station, ctlmsg::getLogStatus(), s.status, s.levelNote);
                if (s.metrics) s.counters = readCounters(*s.metrics);
                nextRefresh = now + std::chrono::milliseconds(opt.refreshMs);
            }
            collect(opt, station, s);
            draw(opt, s);
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {s.elFd, POLLIN, 0}};
            // Answers arrive on the conduits: look again soon while any is awaited.
            const bool waiting = s.ping || s.status || s.change;
            const int wait = waiting ? 5 : 500;
            if (::poll(fds, s.elFd >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) {
                error = std::string("poll: ") + std::strerror(errno);
                rc = 1;
                break;
            }
            if (fds[1].revents & POLLIN) receiveEl(s);
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char key = 0;
                const ssize_t n = ::read(STDIN_FILENO, &key, 1);
                if (n == 0) break;  // the terminal is gone
                if (n < 0) continue;
                if (key == 'q' || key == 'Q') break;
                if (key == 'p') {
                    if (!s.ping) sendRequest(station, ctlmsg::ping(), s.ping, s.pingProblem);
                } else if (std::strchr("dDfFx", key) != nullptr && key != 0) {
                    changeLevels(station, s, key);
                }
            }
        }
    }
    if (rc != 0) std::fprintf(stderr, "%s: %s\n", opt.prog.c_str(), error.c_str());
    if (s.elFd >= 0) ::close(s.elFd);
    return rc;
}

}  // namespace tessaview
