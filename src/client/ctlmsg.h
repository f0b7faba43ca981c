// The station administrator's side of the system control messages (ping, shutdown, log status,
// log levels): the requests as they travel to a process's control conduit, sending one, waiting
// for its answer and reading the answer's body. Shared by vamctl and the monitor tool library;
// part of the station client (programs include stationclient.h).
//
//   ctlmsg::Station st;
//   if (!st.open("config/olmo.cfg", "admx", {ctlmsg::ping().responseConduit}, error)) fail(error);
//   auto answer = st.ask(ctlmsg::ping(), 3000, error);  // nullopt: error says why
#ifndef CTLMSG_H
#define CTLMSG_H

#include <optional>
#include <string>
#include <vector>

#include "ipc.h"
#include "sysmsg.h"

namespace ctlmsg {

// The control conduit of vamtx.
inline constexpr const char *kControlConduit = "vamtxCtrlIn";

struct Request {
    UINT32 id = 0;
    const char *desc = "";
    const char *responseConduit = "";  // where the framework answers this id
    UINT8 body[SYSMSG_CTRL_SET_LOG_LVL_CMD_LEN] = {};
    UINT32 len = 0;
};

Request ping();
Request shutdown();
Request getLogStatus();
Request setLogLevels(unsigned display, unsigned file, bool exclusive);

struct Answer {
    IPC_HEAD_t head{};
    std::vector<UINT8> body;
    // The answering process's name, with anything unprintable shown as '?'.
    std::string from() const;
    // The body's first number (retCode of shutdown and set-log-levels answers); 0 when short.
    UINT32 retCode() const;
};

struct LogStatus {
    UINT32 retCode = 0;
    UINT32 display = 0;
    UINT32 file = 0;
    bool exclusive = false;
};

// The body of a get-log-status answer; nullopt when it is shorter than 16 bytes.
std::optional<LogStatus> logStatus(const Answer &answer);

// The conduit module's last error line.
const char *ipcText();

// The conduits of one configuration database, opened as one station process.
class Station {
  public:
    // Reads the database, builds the conduit table for process `name` and opens the control
    // conduit and the given response conduits. false with one line in error on failure. Opens
    // the process-wide conduit table: one Station per process.
    bool open(const std::string &config, const std::string &name,
              const std::vector<const char *> &responseConduits, std::string &error);

    // Sends the request and waits up to timeoutMs for the answer with its id on its response
    // conduit; answers to other ids (left from an earlier request) are skipped.
    std::optional<Answer> ask(const Request &request, unsigned timeoutMs, std::string &error);

    // Sends the request without waiting. false with error on failure.
    bool send(const Request &request, std::string &error);

    // One try, no wait: the next answer of any id on the named response conduit.
    std::optional<Answer> poll(const char *responseConduit);

  private:
    struct Opened {
        std::string name;
        IPC_CONDUIT_t conduit = -1;
    };
    IPC_CONDUIT_t *responseFor(const char *responseConduit);
    std::optional<Answer> receive(const char *responseConduit, UINT32 timeoutMs);

    IPC_CONDUIT_t control_ = -1;
    std::vector<Opened> responses_;
};

}  // namespace ctlmsg

#endif  // CTLMSG_H
