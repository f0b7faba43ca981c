// The watch list run as a station process runs it: a program with known globals of every display
// format starts the services and the watch list on its own executable, with a configuration this
// test writes; its screen output, its log file and the messages of its display and control
// conduits are compared byte for byte.
#include "vwl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "vwl_fixture.h"
#include "vwl_internal.h"

namespace {

using vwltest::Var;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their blocks outside the heap mapping.
constexpr bool kHeapIsMapped = false;
#else
constexpr bool kHeapIsMapped = true;
#endif

const std::string kOutside = VWL_TEXT_OUTSIDE;

// Every display format, offsets into a structure, a pointer chain, statics inside a function
// and a file, and the texts shown in place of a value. Index 3 is left out (an unused entry) and
// index 30 lacks its format (the entry is skipped).
std::vector<std::pair<int, Var>> allFormats() {
    return {
        {0, Var("wl_char").fmt("CHAR").shows("Q ")},
        {1, Var("wl_bool").fmt("BOOL").shows("1 ")},
        {2, Var("wl_text").fmt("STRING").shows("hello watch ")},
        {4, Var("wl_s8").len("0").fmt("SINT8").shows("-5 ")},
        {5, Var("wl_u8").fmt("UINT8").shows("250 ")},
        {6, Var("wl_s16").fmt("SINT16").shows("-1234 ")},
        {7, Var("wl_u16").len("4").fmt("UINT16").shows("10 20 30 40 ")},
        {8, Var("wl_u16-3").at("6").fmt("UINT16").shows("40 ")},
        {9, Var("wl_s32").fmt("SINT32").shows("-123456 ")},
        {10, Var("wl_u32").fmt("UINT32").shows("4000000000 ")},
        {11, Var("wl_s64").fmt("SINT64").shows("-9000000000 ")},
        {12, Var("wl_u64").fmt("UINT64").shows("18000000000000000000 ")},
        {13, Var("wl_h8").fmt("HEX8").shows("0xab ")},
        {14, Var("wl_h16").fmt("HEX16").shows("0xbeef ")},
        {15, Var("wl_h32").fmt("HEX32").shows("0xdeadbeef ")},
        {16, Var("wl_f32").fmt("FLOAT32").shows("  1.500000e+00 ")},
        {17, Var("wl_f64").fmt("FLOAT64").shows("0.25 ")},
        {18, Var("wl_record.count").at("4").len("3").fmt("UINT16").shows("100 200 300 ")},
        {19, Var("wl_recPtrPtr").at("4").len("3").fmt("UINT16").ptr("2").shows("100 200 300 ")},
        {20, Var("wl_calls").fmt("SINT32").shows("41 ")},
        {21, Var("wl_hidden").fmt("UINT32").shows("99 ")},
        {22, Var("wl_nullPtr").fmt("UINT32").ptr("1").shows("<null pointer>")},
        {23, Var("wl_wild").fmt("UINT32").ptr("1").shows(kOutside)},
        {24, Var("wl_u8.far").at("1073741824").fmt("UINT8").shows(kOutside)},
        {25, Var("wl_long").fmt("STRING").shows(
                 "cannn't be displayed: <value is grater than 1024 bytes>")},
        {26, Var("wl_heapText")
                 .fmt("STRING")
                 .ptr("1")
                 .shows(kHeapIsMapped ? "on the heap " : kOutside)},
        {27, Var("no_such_variable").fmt("UINT32").shows(vwltest::kNotFound)},
        {28, Var("wl_h8.word").fmt("WORD").shows("<unknown format>")},
        {29, Var("wl_u16-0").len("2").fmt("UINT16").shows("10 20 ")},
        {30, Var("wl_skipped").fmt("")},
    };
}

// A run of the watched program in its own folder, with conduits towards this test.
class WatchedRun : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    void TearDown() override {
        // Marker files of the watch thread (the folder is the station's, not the test's).
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/tmp/iboc-proc", ec))
            if (e.path().extension() == "." VWL_THREAD_NAME) fs::remove(e.path(), ec);
    }

    // Writes main.cfg (conduits, start-up keys, the include "watch.cfg") and watch.cfg.
    void configure(const std::string &watchText, const std::string &extraInclude = "") {
        std::ofstream(dir.path / "main.cfg")
            << logtest::udpConduit(0, "vwlCtrlIn", "vwlview", ctrl.port()) +
                   logtest::udpConduit(1, "vwlDispIn", "vwlview", disp.port()) +
                   logtest::udpConduit(2, "admxLogRspIn", "admx", logRsp.port()) +
                   "[HARDWARE]\nmotherboard=\"PC1\"\n\n" + logtest::logSettings("", "") +
                   "[INCLUDES/RD]\nfn1=\"" + (dir.path / "watch.cfg").string() + "\"\n" +
                   (extraInclude.empty() ? ""
                                         : "fn2=\"" + (dir.path / extraInclude).string() + "\"\n") +
                   "\n";
        std::ofstream(dir.path / "watch.cfg") << watchText;
    }

    // Runs the program until `cycles` listings; its exit status.
    int run(int cycles, const std::string &options = "", const std::string &second = "",
            const char *program = VWL_WATCHED_PATH) {
        const std::string cmd = "cd " + dir.path.string() + " && " + program +
                                " -config main.cfg -vwl watch.cfg " + options + " " +
                                std::to_string(cycles) + " " + second + " > out.txt 2> err.txt";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out() const { return vwltest::readFile(dir.path / "out.txt"); }

    vwltest::TempFolder dir;
    logtest::UdpSink ctrl, disp, logRsp;
};

// What the process prints at exit after the listings (the start-up module's exit record).
const std::string kExitLine = "vwl_watche: 0000: [exit]\n";

// The text with every date and time ("12-17-26 01:02:43:130") replaced by
// "MM-DD-YY HH:MM:SS:mmm".
std::string maskTimes(std::string text) {
    const std::string shape = "00-00-00 00:00:00:000";
    for (size_t at = 0; at + shape.size() <= text.size(); ++at) {
        bool match = true;
        for (size_t i = 0; i < shape.size() && match; ++i) {
            const char c = text[at + i];
            match = shape[i] == '0' ? (c >= '0' && c <= '9') : c == shape[i];
        }
        if (match) text.replace(at, shape.size(), "MM-DD-YY HH:MM:SS:mmm");
    }
    return text;
}

TEST_F(WatchedRun, ScreenFileAndConduitShowEveryFormatByteForByte) {
    const auto vars = allFormats();
    configure(vwltest::watchConfig(
        "watch",
        vwltest::display("0.02", true, "vwlCtrlIn", (dir.path / "watch.log").string(), "vwlDispIn",
                         {{"COLOR", "isEnabled=%d : 0;\n"}}),
        vars));
    ASSERT_EQ(run(3), 0) << out() << vwltest::readFile(dir.path / "err.txt");

    const std::string listing = vwltest::plainListing(vars);
    const std::string screen = out();
    ASSERT_TRUE(screen.ends_with(kExitLine)) << screen;
    const std::string listings = screen.substr(0, screen.size() - kExitLine.size());
    const size_t shown = vwltest::repetitions(listings, listing, 3);
    EXPECT_GE(shown, 3u) << listings;
    EXPECT_EQ(listings.size(), shown * listing.size()) << "a listing printed in part";

    const std::string file = vwltest::readFile(dir.path / "watch.log");
    EXPECT_GE(vwltest::repetitions(file, vwltest::plainFile(vars), 3), 3u) << file;

    // The display conduit: one message per cycle with the listing and the process ID; the control
    // conduit: registrations from the same process.
    std::set<uint32_t> pids;
    for (int i = 0; i < 3; ++i) {
        auto m = logtest::receiveMessage(disp, 2000);
        ASSERT_TRUE(m) << "display message " << i;
        EXPECT_EQ(m->id, VWLX_DATA_DISP_ID);
        EXPECT_EQ(m->desc, "VWLX_DATA_DISP_ID");
        EXPECT_EQ(m->rsp, 0);
        EXPECT_EQ(m->len, 4 + listing.size() + 1);
        auto d = vwli_decodeDisplay(m->body);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->text, listing);
        pids.insert(d->pid);
    }
    auto reg = logtest::receiveMessage(ctrl, 2000);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->id, VWLX_CTRL_REG_ID);
    EXPECT_EQ(reg->desc, "VWLX_CTRL_REG_ID");
    ASSERT_EQ(reg->len, 4u);
    ASSERT_EQ(reg->body.size(), 4u);
    EXPECT_EQ(pids, std::set<uint32_t>{logtest::le32(reg->body, 0)});

    // What the viewer makes of the listing.
    const auto lines = vwli_parseListing(listing);
    ASSERT_EQ(lines.size(), vars.size() - 1);
    EXPECT_EQ(lines[0].name, "wl_char");
    EXPECT_EQ(lines[0].value, "Q");
    EXPECT_EQ(lines[6].name, "wl_u16");
    EXPECT_EQ(lines[6].value, "10 20 30 40");
}

TEST_F(WatchedRun, ColoursColumnsAndTimeLine) {
    const std::string longName = "wl_record.abcdefghijklmnopqrst";  // 30 characters
    ASSERT_EQ(longName.size(), 30u);
    const std::vector<std::pair<int, Var>> vars = {
        {0, Var("wl_u8").fmt("UINT8").col("RED").shows("250 ")},
        {1, Var("wl_h16").fmt("HEX16").col("MAUVE").shows("0xbeef ")},
        {2, Var("gone").fmt("UINT8").col("GREEN").shows(vwltest::kNotFound)},
        {3, Var(longName).fmt("UINT32").shows("7 ")},
    };
    configure(vwltest::watchConfig(
        "watch",
        vwltest::display(
            "0.02", true, "vwlCtrlIn", (dir.path / "cols.log").string(), "",
            {{"TIME/DISP", "isEnabled=%d : 1;\n"}, {"COLUMN/MODE", "isEnabled=%d : 1;\n"}}),
        vars));
    ASSERT_EQ(run(2, "", "", VWL_WATCHED_PATH), 0) << out();

    // Names right-aligned to the longest (30), in bold and their colour (none for an unknown
    // colour text), reset after the values; a time line first.
    auto pad = [](size_t n) { return std::string(n, ' '); };
    const std::string time = "MM-DD-YY HH:MM:SS:mmm";
    const std::string unit = "\x1b[2J\x1b[0;0H" + pad(26) + "Time = " + time + "\n\r" +
                             "\x1b[1m\x1b[31m" + pad(25) + "wl_u8 = 250 \x1b[0m\n\r" + "\x1b[1m" +
                             pad(24) + "wl_h16 = 0xbeef \x1b[0m\n\r" + "\x1b[1m\x1b[32m" + pad(26) +
                             "gone = <variable not found>\x1b[0m\n" +
                             "\x1b[1mwl_record.abcdefghijklmnopqrst = 7 \x1b[0m\n\r";
    // The terminal's colours are reset once more at exit, before the exit record.
    const std::string end = "\x1b[0m" + kExitLine;
    const std::string screen = maskTimes(out());
    ASSERT_TRUE(screen.ends_with(end)) << screen;
    const std::string listings = screen.substr(0, screen.size() - end.size());
    EXPECT_EQ(listings.size(), vwltest::repetitions(listings, unit, 2) * unit.size()) << screen;

    // Column mode: a header row (a 30-character name as its last 25 characters), then one row
    // per cycle with the 21-character time and each value in 25 columns.
    auto col = [&](const std::string &text) { return text + pad(25 - text.size()) + " "; };
    const std::string file = maskTimes(vwltest::readFile(dir.path / "cols.log"));
    const std::string header = col("TimeStamp") + col("wl_u8") + col("wl_h16") + col("gone") +
                               col("cord.abcdefghijklmnopqrst") + "\n";
    ASSERT_TRUE(file.starts_with(header)) << file;
    const std::string row =
        col(time) + col("250") + col("0xbeef") + col("<variable not found>") + col("7") + "\n";
    EXPECT_GE(vwltest::repetitions(file.substr(header.size()), row, 2), 2u) << file;
}

// A second configuration without variables leaves the first one watched.
TEST_F(WatchedRun, SecondStartWithoutVariablesChangesNothing) {
    const std::vector<std::pair<int, Var>> vars = {
        {0, Var("wl_s32").fmt("SINT32").shows("-123456 ")}};
    std::ofstream(dir.path / "none.cfg") << vwltest::watchConfig(
        "none", vwltest::display("0.02", true, "vwlCtrlIn", "", ""), {{0, Var("").fmt("UINT8")}});
    configure(vwltest::watchConfig("watch",
                                   vwltest::display("0.02", true, "vwlCtrlIn", "", "",
                                                    {{"COLOR", "isEnabled=%d : 0;\n"}}),
                                   vars),
              "none.cfg");
    ASSERT_EQ(run(4, "", "/some/folder/none.cfg"), 0) << out();
    const std::string screen = out();
    ASSERT_TRUE(screen.ends_with(kExitLine)) << screen;
    const std::string listings = screen.substr(0, screen.size() - kExitLine.size());
    EXPECT_EQ(listings.size(), vwltest::repetitions(listings, vwltest::plainListing(vars), 4) *
                                   vwltest::plainListing(vars).size())
        << listings;
}

TEST_F(WatchedRun, MoreDataSymbolsThanTheTableHoldsFailsInit) {
    configure(vwltest::watchConfig("watch", vwltest::display("0.02", true, "vwlCtrlIn", "", ""),
                                   {{0, Var("wl_u8").fmt("UINT8")}}));
    EXPECT_EQ(run(1, "-verbose 1", "", VWL_CROWDED_PATH), 3);
    const std::string text = out();
    EXPECT_NE(text.find("[symbol count is more than expected 5000]"), std::string::npos) << text;
    EXPECT_NE(text.find("[vwli_getSymTable failed]"), std::string::npos) << text;
}

TEST_F(WatchedRun, AStartThatFailsIsReported) {
    // The display conduit is not one of the program's conduits.
    configure(vwltest::watchConfig("watch",
                                   vwltest::display("0.02", true, "vwlCtrlIn", "", "noSuchConduit"),
                                   {{0, Var("wl_u8").fmt("UINT8")}}));
    EXPECT_EQ(run(1, "-verbose 1"), 4);
    EXPECT_NE(out().find("noSuchConduit"), std::string::npos) << out();
}

}  // namespace
