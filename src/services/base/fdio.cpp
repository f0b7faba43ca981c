// File-descriptor I/O that finishes interrupted and partial calls.
#include "fdio.hpp"

#include <unistd.h>

bool writeAll(int fd, const void *data, size_t n) noexcept {
    const auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
        const ssize_t w = retryOnEintr([&] { return ::write(fd, p, n); });
        if (w < 0) return false;
        // A short write, say 100 of 300 bytes, moves p past those bytes and leaves n at 200 for
        // the next pass.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t readFull(int fd, void *data, size_t n) noexcept {
    auto *p = static_cast<unsigned char *>(data);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = retryOnEintr([&] { return ::read(fd, p + got, n - got); });
        if (r < 0) return -1;
        // Zero from read is the end of the file: the count so far, below n, is returned.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void sleepFully(struct timespec interval) noexcept {
    // nanosleep stores the time left in interval, so each retry after a signal sleeps only the
    // remainder; any other error ends the wait.
    while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}

void Fd::reset(int fd) noexcept {
    // A negative fd_ holds nothing, so nothing is closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
