// A station process in miniature for the diagnostic and console tests: starts the services with
// sys_init (so "-diag" and "-console" start their threads), prints "ready" and runs until a
// client writes dt_stop (exit status dt_stop - 1) or, with "keys", until the console thread ends.
//
//   diag_target -config main.cfg -diag
//   diag_target -config main.cfg -console keys
//
// With "keys": 'a' prints "key a", 'b' prints "key b2" (its first function was replaced), 'z' was
// registered and freed again, 'q' ends the program (status 0). Exit status 5 when nothing ends it
// within 30 seconds, 1 when sys_init fails.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cons.h"
#include "init.h"

extern "C" {
extern char *dt_heapText;
extern volatile int32_t dt_stop;
}

namespace {

void say(const char *text) {
    const ssize_t n = write(STDOUT_FILENO, text, std::strlen(text));
    (void)n;
}

void keyA() {
    say("key a\r\n");
}
void keyB1() {
    say("key b1\r\n");
}
void keyB2() {
    say("key b2\r\n");
}
void keyZ() {
    say("key z\r\n");
}
// Set on the console thread, read by main.
std::atomic<bool> g_quit{false};

void keyQ() {
    g_quit = true;
}

bool consoleRunning() {
    CONS_STAT_t st{};
    cons_stat(&st);
    return st.running == 1;
}

}  // namespace

int main(int argc, char **argv) {
    dt_heapText = static_cast<char *>(std::malloc(32));
    std::strcpy(dt_heapText, "text on the heap");
    CLP_INFO_t clp;
    if (sys_init("diag_target", __LINE__, argc, argv, &clp, nullptr, 1, nullptr) != SYS_OK)
        return 1;
    const bool keys = clp.argc > 1 && std::strcmp(clp.argv[1], "keys") == 0;
    if (keys) {
        cons_regFunc('a', keyA);
        cons_regFunc('b', keyB1);
        cons_regFunc('b', keyB2);
        cons_regFunc('z', keyZ);
        cons_unregFunc('z');
        cons_regFunc('q', keyQ);
    }
    say("ready\r\n");
    for (int i = 0; i < 3000; ++i) {
        if (dt_stop != 0) std::exit(dt_stop - 1);  // written through the kernel by diag
        if (g_quit) std::exit(0);
        if (keys && !consoleRunning()) {
            say("console ended\r\n");
            std::exit(0);
        }
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return 5;
}
