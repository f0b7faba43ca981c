// vamtx from the repository root with the shipped configuration and every optional facility that
// needs no terminal: the watch list on config/vamtx.cfg, the diagnostic thread, the system
// monitor and the memory analyser. The facilities start, a message is relayed, the monitor logs
// the EL channel and the relay's counters, the watch list shows its variables, and Ctrl-C ends
// the process with status 0. Holds the locks of both fixed ports.
#include <gtest/gtest.h>

#include <algorithm>

#include "vamtx_test_util.h"

namespace {

using namespace vamtxtest;

constexpr unsigned kPsdPort = 11000;
constexpr unsigned kElPort = 10000;

bool contains(const Bytes &data, const std::string &text) {
    return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

TEST(VamtxFacilities, ShippedConfigurationWithMonitorAnalyserDiagnosticsAndWatchList) {
    TempDir dir;
    UdpSocket el(kElPort);
    ASSERT_TRUE(el.bound()) << "127.0.0.1:10000 is taken";
    // The documented command line, with display level 2 to show the monitor's records.
    Process vamtx({VAMTX_PATH, "-config", "config/olmo.cfg", "-smon", "-mema", "1", "-diag", "-vwl",
                   "config/vamtx.cfg", "-verbose", "2"},
                  SOURCE_DIR, dir.path() / "out");
    ASSERT_TRUE(vamtx.waitForOutput("VAMTCM is up", 5000)) << vamtx.output();

    // The facilities came up in their order, none failed.
    const std::string started = vamtx.output();
    size_t last = 0;
    for (const char *line :
         {"[starting thread vwli_watchThread]", "[starting thread diagi_watchThread]",
          "[starting thread smoni_monThread]", "[starting thread memi_monThread]",
          "[starting thread vamtdi_exec]"}) {
        const size_t at = started.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << started;
        EXPECT_LT(last, at) << line;
        last = at;
    }
    EXPECT_TRUE(vamtx.waitForOutput("[variable watch list thread started]", 5000));
    for (const char *failure :
         {"vwl_init failed", "vwl_start failed", "diag_init failed", "smon_init failed",
          "mem_init failed", "mem_debug failed", "the system monitor refused"})
        EXPECT_EQ(started.find(failure), std::string::npos) << failure << "\n" << started;

    // A message is relayed as two EL datagrams, the second carrying the title.
    PsdHandle h;
    kuro_vam_setPsdTitle(h.h, "Facilities Song");
    UdpSocket src;
    ASSERT_TRUE(src.sendTo(kPsdPort, wrap(renderTag(h.h))));
    const auto first = el.recv(5000);
    const auto second = first ? el.recv(5000) : std::nullopt;
    ASSERT_TRUE(first && second) << vamtx.output();
    EXPECT_EQ(*first, kElStart);
    EXPECT_TRUE(contains(*second, "Facilities Song")) << hex(*second);

    // The monitor's records of the EL channel's queue and of the relay's counters (one period,
    // monitorMilliseconds in the shipped configuration), and the watch list's listing.
    EXPECT_TRUE(
        vamtx.waitForOutput("[\"EL channel\"[ stat:OPENED, mode = PTR_COPY, length = 20", 20000))
        << vamtx.output();
    EXPECT_TRUE(
        vamtx.waitForOutput("[\"PSD relay\"[ relay: 1 datagrams received, 1 relayed", 20000))
        << vamtx.output();
    EXPECT_TRUE(vamtx.waitForOutput("SYSi_clpProcName", 5000)) << vamtx.output();

    vamtx.signal(SIGINT);
    EXPECT_EQ(vamtx.wait(5000), std::optional<int>(0)) << vamtx.output();
}

}  // namespace
