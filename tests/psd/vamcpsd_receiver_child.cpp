// A second process for the receiver tests: it opens the library's receiver on a port and tells
// its parent on standard output, one line per event.
//
//   vamcpsd_receiver_child hold PORT
//     "open 1", or "open 2 <transfer text>"; then waits until standard input closes.
//     Exit status 0 when the port opened, 1 when not.
//   vamcpsd_receiver_child exit-while-receiving PORT
//     "open 1"; a thread receives with batches of 32 and writes "received <title>" for each
//     message; once the first arrived, the main thread ends the process with exit(0) while the
//     receiving thread waits for the next message.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kuro_vam.h"
#include "vamcxfer.h"

namespace {

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int hold(KURO_SINT32 port) {
    const KURO_UINT32 opened = kuro_vam_openPsdRecv(port, nullptr);
    say(opened == 1 ? "open 1" : std::string("open 2 ") + vamcxfer_error());
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return opened == 1 ? 0 : 1;
}

int exitWhileReceiving(KURO_SINT32 port) {
    if (kuro_vam_openPsdRecv(port, nullptr) != 1) {
        say(std::string("open 2 ") + vamcxfer_error());
        return 1;
    }
    say("open 1");
    std::mutex mutex;
    std::condition_variable changed;
    bool first = false;
    std::thread([&] {
        for (;;) {
            KURO_VAM_HANDLE_t h = 0;
            kuro_vam_allocPsdMsg(&h);
            KURO_UINT32 pending = 0;
            KURO_UINT16 id = 0;
            if (kuro_vam_recvPsdMsgBatched(h, port, 32, &pending) == 1 &&
                kuro_vam_parsePsdMsg(h, &id) == 1) {
                KURO_CHAR *title = kuro_vam_getPsdTitle(h);
                say(std::string("received ") + (title != nullptr ? title : ""));
                std::free(title);
            }
            kuro_vam_deletePsdMsg(h);
            std::lock_guard lock(mutex);
            first = true;
            changed.notify_one();
        }
    }).detach();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first; });
    std::exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vamcpsd_receiver_child hold|exit-while-receiving PORT\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<KURO_SINT32>(std::atoi(argv[2]));
    if (mode == "hold") return hold(port);
    if (mode == "exit-while-receiving") return exitWhileReceiving(port);
    std::fprintf(stderr, "vamcpsd_receiver_child: unknown mode %s\n", argv[1]);
    return 2;
}
