// The receivers of the PSD handle layer: one per port, shared by every handle that receives on
// it and kept when those handles are deleted; a second receiver on the port, in this process or
// another, is refused; a process may end while one of its threads waits in a receive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "kuro_vam.h"
#include "vamcpsd_test_util.h"
#include "vamcxfer.h"

extern "C" char **environ;

namespace {

using psdtest::Handle;
using psdtest::sint8;
using psdtest::take;

// Sends a message with this title to 127.0.0.1:port through a handle of its own.
void sendTitle(KURO_SINT32 port, const std::string &title) {
    Handle h;
    kuro_vam_setPsdTitle(h, title.c_str());
    ASSERT_EQ(kuro_vam_createPsdMsg(h, 1), 1u);
    ASSERT_EQ(kuro_vam_sendPsdMsg(h, sint8("127.0.0.1"), port), 1u);
}

// The title of the message a receive on `port` puts into `h`; "" when the receive failed.
std::string titleReceived(KURO_VAM_HANDLE_t h, KURO_UINT32 received) {
    KURO_UINT16 id = 0;
    if (received != 1 || kuro_vam_parsePsdMsg(h, &id) != 1) return "";
    return take(kuro_vam_getPsdTitle(h)).value_or("");
}

// vamcpsd_receiver_child with its standard input and output on pipes; killed if still running at
// the end.
class Child {
  public:
    Child(const char *mode, KURO_SINT32 port) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        const std::string portText = std::to_string(port);
        char *argv[] = {const_cast<char *>(RECEIVER_CHILD_PATH), const_cast<char *>(mode),
                        const_cast<char *>(portText.c_str()), nullptr};
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Child() {
        closeInput();
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next line the child writes, without its line feed; "" when it ends its output or writes
    // nothing for 20 s (a bound for a failing test, not a wait on time).
    std::string line() {
        std::string text;
        char c;
        while (true) {
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0 || ::read(fromChild_, &c, 1) != 1) return text;
            if (c == '\n') return text;
            text += c;
        }
    }
    void closeInput() {
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
    }
    // The exit status, or 128 + the signal that ended it, once the child closed its output
    // (when it ends); -1 when it still runs after 20 s, and it is then killed.
    int wait() {
        while (!line().empty()) {
        }
        pollfd p{fromChild_, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) != 1 || ::read(fromChild_, &c, 1) != 0) return -1;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool exited_ = false;
};

// Messages that wait in the port's socket go to whichever handle receives next; a batch fetched
// through one handle is held by the receiver after that handle is deleted, and the next handle
// takes from it.
TEST(VamcpsdReceiver, OneReceiverServesEveryHandleOfThePort) {
    const KURO_SINT32 port = psdtest::freePort();
    ASSERT_EQ(kuro_vam_openPsdRecv(port, nullptr), 1u) << "opened without any handle";
    for (const char *title : {"one", "two", "three", "four"}) sendTitle(port, title);

    KURO_VAM_HANDLE_t first = 0;
    ASSERT_EQ(kuro_vam_allocPsdMsg(&first), 1u);
    EXPECT_EQ(titleReceived(first, kuro_vam_recvPsdMsg(first, port)), "one");
    EXPECT_EQ(kuro_vam_deletePsdMsg(first), 1u);

    KURO_VAM_HANDLE_t batcher = 0;
    ASSERT_EQ(kuro_vam_allocPsdMsg(&batcher), 1u);
    KURO_UINT32 pending = 0;
    EXPECT_EQ(titleReceived(batcher, kuro_vam_recvPsdMsgBatched(batcher, port, 8, &pending)),
              "two");
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(kuro_vam_deletePsdMsg(batcher), 1u);

    Handle third, fourth;
    EXPECT_EQ(titleReceived(third, kuro_vam_recvPsdMsg(third, port)), "three");
    EXPECT_EQ(titleReceived(fourth, kuro_vam_recvPsdMsgBatched(fourth, port, 8, &pending)), "four");
    EXPECT_EQ(pending, 0u);

    sendTitle(port, "five");
    Handle fifth;
    EXPECT_EQ(titleReceived(fifth, kuro_vam_recvPsdMsg(fifth, port)), "five")
        << "the same socket, open all along";
}

// Another process cannot open a receiver on a port this one holds, and this one cannot open one
// on a port another process holds; the holder keeps its traffic either way.
TEST(VamcpsdReceiver, ASecondProcessOnThePortIsRefused) {
    const KURO_SINT32 mine = psdtest::freePort();
    ASSERT_EQ(kuro_vam_openPsdRecv(mine, nullptr), 1u);
    {
        Child second("hold", mine);
        EXPECT_EQ(second.line(), "open 2 bind() fail");
        second.closeInput();
        EXPECT_EQ(second.wait(), 1);
    }
    sendTitle(mine, "still mine");
    Handle h;
    EXPECT_EQ(titleReceived(h, kuro_vam_recvPsdMsg(h, mine)), "still mine");

    const KURO_SINT32 theirs = psdtest::freePort();
    Child holder("hold", theirs);
    ASSERT_EQ(holder.line(), "open 1");
    KURO_UINT32 size = 77;
    EXPECT_EQ(kuro_vam_openPsdRecv(theirs, &size), 2u);
    EXPECT_EQ(size, 77u);
    EXPECT_STREQ(vamcxfer_error(), "bind() fail");
    Handle g;
    psdtest::CapturedLog log;
    EXPECT_EQ(kuro_vam_recvPsdMsg(g, theirs), 2u);
    EXPECT_EQ(kuro_vam_getErrorNum(g), 10u);
    EXPECT_NE(log.text().find("XFER_RX error in the vamcxfer_openRx"), std::string::npos)
        << "the refusal is reported: " << log.text();
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
}

// A process ends with exit() while its receiving thread waits in a batched receive: the receiver
// outlives everything the exit tears down, so the process ends cleanly.
TEST(VamcpsdReceiver, AProcessEndsWhileAThreadWaitsInAReceive) {
    const KURO_SINT32 port = psdtest::freePort();
    Child child("exit-while-receiving", port);
    ASSERT_EQ(child.line(), "open 1");
    sendTitle(port, "last");
    EXPECT_EQ(child.line(), "received last");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
