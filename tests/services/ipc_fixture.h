// Shared ground of the conduit tests: configuration databases with conduit records written into a
// fresh folder, the conduit module's error line, and loopback helpers.
#ifndef IPC_FIXTURE_H
#define IPC_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cfg_fixture.h"
#include "error_line.h"
#include "ipc.h"
#include "mem.h"

namespace ipctest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One conduit record: quoted texts for the values given as text, the raw value otherwise (a value
// starting with "%" or "(" is written as it stands).
inline std::string record(unsigned number, const Fields &fields) {
    std::string r = "[IPC/conduit" + std::to_string(number) + "]\n";
    for (const auto &[k, v] : fields) {
        bool raw = !v.empty() && (v[0] == '%' || v[0] == '(');
        r += k + "=" + (raw ? v : "\"" + v + "\"") + "\n";
    }
    return r + "\n";
}

// The "output" value: a list given whole ("(2)%s :a, b;") or one name.
inline std::string outputList(const std::string &output) {
    return !output.empty() && output[0] == '(' ? output : "%s :" + output + ";";
}

inline std::string udpRecord(unsigned n, const std::string &name, const std::string &input,
                             const std::string &output, unsigned port,
                             const std::string &options = "NONE",
                             const std::string &addr = "127.0.0.1") {
    return record(n, {{"name", name},
                      {"input", input},
                      {"type", "udp"},
                      {"direction", "uni"},
                      {"ipAddr", addr},
                      {"port", std::to_string(port)},
                      {"options", options},
                      {"output", outputList(output)}});
}

inline std::string pathRecord(unsigned n, const std::string &name, const std::string &type,
                              const std::string &input, const std::string &output,
                              const std::string &path) {
    Fields f = {{"name", name}, {"input", input}, {"type", type}, {"direction", "uni"}};
    if (type == "pipe") f.push_back({"pipeName", path});
    if (type == "file") f.push_back({"fileName", path});
    f.push_back({"output", "%s :" + output + ";"});
    return record(n, f);
}

inline std::string ipcError() {
    CHAR *text = nullptr;
    ipc_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// The message of the module's last error line ("" when the line is not of the store's form).
inline std::string ipcMessage() {
    return errorMessage(ipcError(), "ipc").value_or("");
}

inline UINT32 ipcCode() {
    UINT32 code = 0;
    ipc_error(&code, nullptr);
    return code;
}

inline IPC_CONDUIT_STAT_t stat(IPC_CONDUIT_t h) {
    IPC_CONDUIT_STAT_t s;
    EXPECT_EQ(ipc_condStat(&h, &s), IPC_OK) << ipcError();
    return s;
}

// A message from ipc_allocMsg with the body filled with a pattern, released on scope exit.
struct Msg {
    explicit Msg(UINT32 bodySize, UINT8 seed = 1) {
        EXPECT_EQ(ipc_allocMsg(&m, bodySize), IPC_OK);
        std::memset(static_cast<void *>(&m->head), 0, sizeof m->head);
        m->head.len = bodySize;
        auto *b = static_cast<UINT8 *>(m->body);
        for (UINT32 i = 0; i < bodySize; ++i) b[i] = static_cast<UINT8>(seed + i * 7);
    }
    ~Msg() { mem_release(__LINE__, "test", m); }
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    IPC_MSG_t *operator->() { return m; }
    IPC_MSG_t *get() { return m; }
    IPC_MSG_t *m = nullptr;
};

// A record for receiving: header cleared, no body (the layer allocates it), no limit.
struct RecvMsg {
    RecvMsg() { std::memset(static_cast<void *>(&m), 0, sizeof m); }
    ~RecvMsg() { drop(); }
    RecvMsg(const RecvMsg &) = delete;
    RecvMsg &operator=(const RecvMsg &) = delete;
    void drop() {
        if (m.body != nullptr) mem_release(__LINE__, "test", m.body);
        m.body = nullptr;
        m.head.len = 0;  // no limit for the next receive
    }
    IPC_MSG_t m;
};

// A bare datagram socket on 127.0.0.1 with a port the kernel picks.
struct UdpSocket {
    UdpSocket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpSocket() { close(fd); }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    void sendTo(unsigned toPort, const void *data, size_t n) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(toPort));
        ASSERT_EQ(sendto(fd, data, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  static_cast<ssize_t>(n));
    }
    // Size of the next datagram, -1 when none came within 2 s.
    ssize_t recvSize(std::vector<UINT8> *data = nullptr) const {
        std::vector<UINT8> buf(70000);
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (data != nullptr && n >= 0) data->assign(buf.begin(), buf.begin() + n);
        return n;
    }
    int fd;
    unsigned port;
};

}  // namespace ipctest

#endif  // IPC_FIXTURE_H
