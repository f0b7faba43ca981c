// Fuzz target for the conduit table: an arbitrary configuration database through ipc_init, for a
// process name taken from the input. Every entry that comes out must be well formed (texts
// terminated in their fields, known type, direction and role) and its parameter text must read
// back: serial settings parse, and a udp/tcp address rewrite keeps the form "address:port".
//
// Input: PROCESS-NAME NUL FILE-TEXT.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg.h"
#include "ipc_internal.h"

namespace {

const std::string &dbFile() {
    static const std::string file = [] {
        std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ipc_cfg_fuzz.XXXXXX"
                                                           : "/tmp/ipc_cfg_fuzz.XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) std::abort();
        return folder + "/fuzz.cfg";
    }();
    return file;
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

template <size_t N>
bool terminated(const CHAR (&t)[N]) {
    return std::memchr(t, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > CFG_MAX_FILE_SIZE) return 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos || nul > 64) return 0;
    std::string process(in.substr(0, nul));
    std::string_view text = in.substr(nul + 1);
    const std::string &file = dbFile();
    FILE *f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    if (cfg_init(file.c_str()) != CFG_OK) return 0;

    UINT32 rc = ipc_init(process.data());
    check(rc == IPC_OK || rc == IPC_ERROR, "result code");
    check(IPCi_stat.conduitCount <= IPC_MAX_CONDUITS, "count");
    check(terminated(IPCi_stat.csuName), "process name");
    for (UINT32 i = 1; i <= IPCi_stat.conduitCount; ++i) {
        IPC_CONDUIT_STAT_t &e = IPCi_stat.conduit[i];
        check(terminated(e.name) && terminated(e.toName) && terminated(e.param) &&
                  terminated(e.options),
              "texts terminated");
        if (rc != IPC_OK && i == IPCi_stat.conduitCount) continue;  // the entry that stopped it
        check(e.io == IPC_IO_INPUT || e.io == IPC_IO_OUTPUT, "role");
        check(e.type <= IPC_TYPE_USB && (e.dir == IPC_DIR_UNI || e.dir == IPC_DIR_BI), "type");
        check(e.dir == IPC_DIR_UNI || e.type == IPC_TYPE_SM, "direction");
        check(e.state == IPC_STATE_NULL && e.fd == -1, "never opened");
        if (e.type == IPC_TYPE_SP || e.type == IPC_TYPE_USB) {
            SP_PORT_SETTINGS_t s;
            check(ipci_getSPSetting(e.param, s), "serial parameter text reads back");
            check(s.port <= SP_COM7 && terminated(s.devName), "serial settings");
        }
        if ((e.type == IPC_TYPE_UDP || e.type == IPC_TYPE_TCP) && std::strchr(e.param, ':') &&
            e.param[0] != ':' && std::strchr(e.param, ':')[1] != '\0') {
            UINT32 port = 4242;
            CHAR addr[] = "10.1.2.3";
            check(ipc_updateCond(e.name, addr, &port) == IPC_OK || ipci_find(e.name) != &e,
                  "address rewrite");
            if (ipci_find(e.name) == &e)
                check(std::strcmp(e.param, "10.1.2.3:4242") == 0, "rewrite");
        }
    }
    return 0;
}
