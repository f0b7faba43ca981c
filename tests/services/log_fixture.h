// Shared ground of the logging and start-up suites: a log collector stand-in (a UDP socket on
// 127.0.0.1 with a port the kernel picks), the configuration text of conduit records and of the
// logging keys, and a reader of the records and conduit messages that arrive.
#ifndef SERVICES_TEST_LOG_FIXTURE_H
#define SERVICES_TEST_LOG_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace logtest {

// A bound UDP socket that receives what the process under test sends.
class UdpSink {
  public:
    UdpSink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        // Room for every record a test sends before it reads them (loopback drops datagrams
        // that find the buffer full); beyond the system's limit where the process may.
        const int size = 4 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~UdpSink() {
        if (fd_ >= 0) close(fd_);
    }
    UdpSink(const UdpSink &) = delete;
    UdpSink &operator=(const UdpSink &) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }

    // One datagram, or nothing within timeoutMs.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs = 5000) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        std::vector<uint8_t> buf(65536);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    // Drops whatever is queued.
    void drain() const {
        while (receive(0)) {
        }
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

inline uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A text field of the message image (NUL-terminated within `size` bytes).
inline std::string field(const std::vector<uint8_t> &b, size_t at, size_t size) {
    const auto *p = reinterpret_cast<const char *>(b.data() + at);
    return std::string(p, strnlen(p, size));
}

// A conduit message as received: the 176-byte image's fields and the body.
struct Message {
    uint32_t id = 0;
    std::string desc;
    std::vector<uint8_t> descBytes;  // all 32 bytes
    std::string to, from;
    uint8_t rsp = 0;
    uint32_t len = 0;
    std::vector<uint8_t> body;
};

inline Message parseImage(const std::vector<uint8_t> &d) {
    Message m;
    m.id = le32(d, 0);
    m.desc = field(d, 4, 32);
    m.descBytes.assign(d.begin() + 4, d.begin() + 36);
    m.to = field(d, 36, 16);
    m.from = field(d, 52, 16);
    m.rsp = d[68];
    m.len = le32(d, 72);
    return m;
}

// One conduit message: a contiguous datagram (image and body), or an image datagram followed by
// a body datagram when the image announces a body.
inline std::optional<Message> receiveMessage(const UdpSink &sink, int timeoutMs = 5000) {
    auto first = sink.receive(timeoutMs);
    if (!first || first->size() < 176) return std::nullopt;
    Message m = parseImage(*first);
    if (first->size() > 176) {
        m.body.assign(first->begin() + 176, first->end());
    } else if (m.len > 0) {
        auto body = sink.receive(timeoutMs);
        if (!body) return std::nullopt;
        m.body = *body;
    }
    return m;
}

// A udp conduit record numbered n.
inline std::string udpConduit(int n, const std::string &name, const std::string &input, int port,
                              const std::string &outputs = "*") {
    return "[IPC/conduit" + std::to_string(n) + "]\nname=\"" + name + "\"\ninput=\"" + input +
           "\"\ntype=\"udp\"\ndirection=\"uni\"\nipAddr=\"127.0.0.1\"\nport=\"" +
           std::to_string(port) + "\"\noptions=\"NONE\"\noutput=%s : " + outputs + ";\n\n";
}

// A shared-memory conduit record numbered n.
inline std::string smConduit(int n, const std::string &name, const std::string &input, int key,
                             int bufSize, int bufNum, const std::string &outputs = "*") {
    return "[IPC/conduit" + std::to_string(n) + "]\nname=\"" + name + "\"\ninput=\"" + input +
           "\"\ntype=\"sm\"\ndirection=\"uni\"\nkey=%d : " + std::to_string(key) +
           ";\nbufSize=%d : " + std::to_string(bufSize) +
           ";\nbufNum=%d : " + std::to_string(bufNum) + ";\noutput=%s : " + outputs + ";\n\n";
}

// The logging keys; udpName empty switches the UDP log conduit off, smName empty the data
// records. tags: "name=1" or "name=0" per record, numbered from 0.
inline std::string logSettings(const std::string &udpName, const std::string &smName,
                               const std::vector<std::string> &tags = {}, int retryCount = 3,
                               int retryTimeout = 10, int pollCount = 10) {
    std::string s = "[LOG/MUTEX]\nretryCount=%d : " + std::to_string(retryCount) +
                    ";\nretryTimeout=%d : " + std::to_string(retryTimeout) + ";\n\n";
    s += "[LOG/UDP/CONDUIT]\nisEnabled=%d : " + std::string(udpName.empty() ? "0" : "1") + ";\n";
    if (!udpName.empty()) s += "name=\"" + udpName + "\"\n";
    s += "\n[LOG/SM/CONDUIT]\nisEnabled=%d : " + std::string(smName.empty() ? "0" : "1") + ";\n";
    if (!smName.empty()) s += "name=\"" + smName + "\"\n";
    s += "\n[LOG]\nlogTagPollCount=%d : " + std::to_string(pollCount) + ";\n\n";
    for (size_t i = 0; i < tags.size(); ++i) {
        const size_t eq = tags[i].find('=');
        s += "[LOG/TAG/info" + std::to_string(i) + "]\ntagName=\"" + tags[i].substr(0, eq) +
             "\"\nisTagEnabled=%d : " + tags[i].substr(eq + 1) + ";\n\n";
    }
    return s;
}

}  // namespace logtest

#endif  // SERVICES_TEST_LOG_FIXTURE_H
