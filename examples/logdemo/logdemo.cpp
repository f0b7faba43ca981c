// logdemo: comes up the way every station process does (sys_init with the command line and the
// configuration database), starts one thread through sys_setupThreads and logs from it: a text
// record at levels 1, 2 and 3 and an event for the tag DEMO. Run it with "-config FILE",
// "-log N" (file level) and "-verbose N" (display level) and watch standard output and a
// logsink listening on the log conduit's port.
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "sys.h"

#define DEMO_LOG(levels, ...) log_print(__LINE__, "logdemo", (levels), __VA_ARGS__)

namespace {

void *worker(void *) {
    for (UINT32 level = 1; level <= 3; ++level)
        DEMO_LOG(LOG_LEVELS(level, level), "record at level %u from %s", level,
                 sys_getThreadName());
    log_event(__LINE__, "logdemo", "DEMO", "an event for tag DEMO");
    return nullptr;
}

SYS_THREAD_t threads[] = {
    {const_cast<CHAR *>("logdemo_worker"), worker, nullptr, nullptr, {}, {}},
    {const_cast<CHAR *>(SYS_END_LIST_NAME), nullptr, nullptr, nullptr, {}, {}},
};

}  // namespace

int main(int argc, char **argv) {
    CLP_INFO_t clp;
    if (sys_init("logdemo", __LINE__, argc, argv, &clp, nullptr, 1, nullptr) != SYS_OK) {
        std::fprintf(stderr, "logdemo: start-up failed\n");
        return 1;
    }
    sys_setupThreads(threads);
    sys_joinThreads(threads);
    return 0;
}
