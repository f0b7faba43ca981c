// Helpers the PSD handle tests share: an owned handle, owned texts, a captured error log, a
// fresh temporary folder, and UDP ports chosen by the kernel.
#ifndef VAMCPSD_TEST_UTIL_H
#define VAMCPSD_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kuro_vam.h"

namespace psdtest {

using Bytes = std::vector<KURO_UINT8>;

// A handle for the length of a test.
class Handle {
  public:
    Handle() { EXPECT_EQ(kuro_vam_allocPsdMsg(&h_), 1u); }
    ~Handle() {
        if (h_ != 0) kuro_vam_deletePsdMsg(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator KURO_VAM_HANDLE_t() const { return h_; }
    KURO_VAM_HANDLE_t release() {
        const KURO_VAM_HANDLE_t h = h_;
        h_ = 0;
        return h;
    }

  private:
    KURO_VAM_HANDLE_t h_ = 0;
};

// Takes a text the library handed out and frees it; nullopt for null.
inline std::optional<std::string> take(KURO_CHAR *text) {
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

inline std::optional<std::string> errorText(KURO_VAM_HANDLE_t h) {
    const KURO_CHAR *text = kuro_vam_getPsdErrorStr(h);
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

inline const KURO_SINT8 *sint8(const char *text) {
    return reinterpret_cast<const KURO_SINT8 *>(text);
}

// The error log written to a temporary stream for the length of a test; switched off after.
class CapturedLog {
  public:
    CapturedLog() : fp_(std::tmpfile()) { kuro_vam_enableErrorLog(1, fp_); }
    ~CapturedLog() {
        kuro_vam_enableErrorLog(0, nullptr);
        std::fclose(fp_);
    }
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;
    std::string text() const {
        std::fflush(fp_);
        std::string out;
        std::rewind(fp_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp_)) > 0) out.append(buf, n);
        return out;
    }

  private:
    FILE *fp_;
};

// A fresh folder under the system's temporary folder, removed with its contents afterwards.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "psdtest.XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A UDP socket of the test's own, closed on scope exit.
class UdpSocket {
  public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    int fd() const { return fd_; }
    // Binds 127.0.0.1:0 and returns the port the kernel chose (0 on failure).
    KURO_SINT32 bindLoopback(bool reuse = false) {
        const int on = 1;
        if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool sendTo(KURO_SINT32 port, const void *data, size_t size) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
               static_cast<ssize_t>(size);
    }

  private:
    int fd_;
};

// A port the kernel just chose on 127.0.0.1 and took back: the library's receive endpoint
// refuses port 0, so it is handed a port that was free a moment ago.
inline KURO_SINT32 freePort() {
    UdpSocket probe;
    return probe.bindLoopback();
}

// True once some socket is bound to the wildcard address on `port` (the library's receive
// endpoint binds any local address). Waits on the condition itself, with a bound so that a
// failing test ends.
inline bool waitUntilBound(KURO_SINT32 port) {
    char needle[32];
    std::snprintf(needle, sizeof needle, " 00000000:%04X ", static_cast<unsigned>(port));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        while (std::getline(table, line)) {
            if (line.find(needle) != std::string::npos) return true;
        }
        std::this_thread::yield();
    }
    return false;
}

}  // namespace psdtest

#endif  // VAMCPSD_TEST_UTIL_H
