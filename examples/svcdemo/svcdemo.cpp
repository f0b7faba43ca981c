/*
 * Filename: svcdemo.cpp
 *
 * Description: System services demo program
 *
 */
#include "svcdemo.h"

#include <cstdio>

#include "mem.h"
#include "tmr.h"
#include "ver.h"

int svcdemo_run(const CLP_INFO_t *info) {
    std::printf("%s: configuration '%s', log %u, verbose %u\n", info->processName,
                info->configFile[0] != '\0' ? info->configFile : "olmo.cfg",
                static_cast<unsigned>(info->log), static_cast<unsigned>(info->verbose));
    for (UINT32 i = 1; i < info->argc; ++i) std::printf("  handed on: %s\n", info->argv[i]);

    struct timeval now {};
    tmr_gettimeofday(&now);
    std::printf("  wall clock: %ld.%06ld\n", static_cast<long>(now.tv_sec),
                static_cast<long>(now.tv_usec));
    return 0;
}

int main(int argc, char **argv) {
    if (ver_init() != 0 || clp_init() != 0) return 1;
    CLP_INFO_t info{};
    // -help, -version, -desc and errors on the command line end the process in here.
    if (clp_parse(static_cast<UINT32>(argc), argv, nullptr, &info) != 0) return 1;
    return svcdemo_run(&info);
}
