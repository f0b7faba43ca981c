// File-descriptor I/O that finishes what an interrupted or partial call left: a call that a
// signal interrupted (EINTR) is made again, a short write is continued, a read is continued up
// to the count or the end of the file. `close` is never retried (the descriptor is gone either
// way on Linux). Fd owns a descriptor and closes it once.
//
//   Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return fail(errno);
//   ssize_t n = retryOnEintr([&] { return ::recv(sd, buf, len, 0); });
#ifndef FDIO_HPP
#define FDIO_HPP

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <utility>

// Calls `call` until it does not fail with EINTR (a result below 0 with errno EINTR) and
// returns its last result, errno as that call left it.
template <class Call>
auto retryOnEintr(Call &&call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (!(r < 0 && errno == EINTR)) return r;
    }
}

// Writes all n bytes to a blocking descriptor. True when all were written; false with errno
// set by the write that failed (a partial write is continued, never reported).
bool writeAll(int fd, const void *data, size_t n) noexcept;

// Reads until n bytes or the end of the file; the count read (below n only at the end of the
// file), or -1 with errno set.
ssize_t readFull(int fd, void *data, size_t n) noexcept;

// Sleeps the whole interval, across interruptions.
void sleepFully(struct timespec interval) noexcept;

// Owns one descriptor (-1 for none) and closes it when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held and holds `fd` instead.
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

#endif  // FDIO_HPP
