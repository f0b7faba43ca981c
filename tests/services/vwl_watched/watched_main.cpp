// A station process in miniature for the watch-list tests: starts the services with sys_init,
// the watch list on its own executable with the "-vwl" file, and ends after a number of cycles.
// It calls vwl_init and vwl_start itself (to tell their failures apart by its exit status), so
// sys_init is not shown the "-vwl" switch, which would start the watch list a first time.
//
//   vwl_watched -config main.cfg -vwl watch.cfg [cycles [second-file]]
//
// With second-file, vwl_start is called again with it after the first cycle. Exit status: 0, or
// 3 when vwl_init failed, 4 when vwl_start failed, 5 when the cycles did not come in time.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "init.h"
#include "vwl.h"

extern "C" {
extern char wl_long[1100];
extern char *wl_heapText;
}

namespace {

UINT32 cycles() {
    VWL_STAT_t st{};
    vwl_stat(&st);
    return st.cycles;
}

bool waitCycles(UINT32 n) {
    for (int i = 0; i < 1000 && cycles() < n; ++i) {
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return cycles() >= n;
}

}  // namespace

int main(int argc, char **argv) {
    std::memset(wl_long, 'x', sizeof wl_long);
    wl_heapText = static_cast<char *>(std::malloc(16));
    std::strcpy(wl_heapText, "on the heap");
    const CHAR *vwlFile = "";
    std::vector<CHAR *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-vwl") == 0 && i + 1 < argc) {
            vwlFile = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    CLP_INFO_t clp;
    if (sys_init("vwl_watched", __LINE__, static_cast<SINT32>(args.size() - 1), args.data(), &clp,
                 nullptr, 1, nullptr) != SYS_OK)
        return 1;
    if (vwl_init(argv[0]) != VWL_OK) return 3;
    if (vwl_start(vwlFile) != VWL_OK) return 4;
    const UINT32 n = clp.argc > 1 ? static_cast<UINT32>(std::atoi(clp.argv[1])) : 2;
    if (clp.argc > 2) {
        if (!waitCycles(1)) return 5;
        if (vwl_start(clp.argv[2]) != VWL_OK) return 4;
    }
    return waitCycles(n) ? 0 : 5;
}
