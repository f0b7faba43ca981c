// The watch list's pieces on their own: which mappings count as the program's data, the value
// texts read only inside them, the listing's size limit, and the display body and listing as the
// viewer reads them back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "procmaps.hpp"
#include "vwl_internal.h"

namespace {

const FileId kExe{8, 1, 4242};

// A maps text: the executable (inode 4242) with text, read-only data, data and a bss tail, the
// heap, a library, an anonymous mapping elsewhere and the stack.
const char *kMaps =
    "55d000000000-55d000001000 r--p 00000000 08:01 4242    /opt/bin/prog\n"
    "55d000001000-55d000005000 r-xp 00001000 08:01 4242    /opt/bin/prog\n"
    "55d000005000-55d000007000 r--p 00005000 08:01 4242    /opt/bin/prog\n"
    "55d000007000-55d000008000 rw-p 00007000 08:01 4242    /opt/bin/prog\n"
    "55d000008000-55d00000a000 rw-p 00000000 00:00 0 \n"
    "55d001000000-55d001021000 rw-p 00000000 00:00 0       [heap]\n"
    "7f0000000000-7f0000010000 rw-p 00000000 08:01 77      /usr/lib/libc.so.6\n"
    "7f0000100000-7f0000200000 rw-p 00000000 00:00 0 \n"
    "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0       [stack]\n"
    "not a mapping line\n";

TEST(ProcMaps, ParsesEveryFieldAndSkipsOtherLines) {
    const auto maps = procMapsParse(kMaps);
    ASSERT_EQ(maps.size(), 9u);
    EXPECT_EQ(maps[1].start, 0x55d000001000u);
    EXPECT_EQ(maps[1].end, 0x55d000005000u);
    EXPECT_TRUE(maps[1].read && maps[1].exec && !maps[1].write);
    EXPECT_EQ(maps[1].offset, 0x1000u);
    EXPECT_EQ(maps[1].devMajor, 8u);
    EXPECT_EQ(maps[1].inode, 4242u);
    EXPECT_EQ(maps[1].path, "/opt/bin/prog");
    EXPECT_EQ(maps[4].path, "");
    EXPECT_EQ(maps[5].path, "[heap]");
    EXPECT_TRUE(procMapsParse("5-4 rw-p 0 0:0 0\n").empty());  // end before start
}

TEST(ProcMaps, OnlyTheProgramsDataAndHeapQualify) {
    const ProgramMemory mem(procMapsParse(kMaps), kExe);
    EXPECT_EQ(mem.executableStart(), 0x55d000000000u);
    struct Case {
        uintptr_t addr;
        size_t len;
        bool readable, writable;
    };
    const Case cases[] = {
        {0x55d000000000, 16, true, false},      // the executable's first, read-only mapping
        {0x55d000002000, 4, false, false},      // its text
        {0x55d000005ff0, 16, true, false},      // read-only data
        {0x55d000006ffc, 8, true, false},       // read-only data running into the data
        {0x55d000007000, 8, true, true},        // data
        {0x55d000007ffc, 8, true, true},        // data running into the bss tail
        {0x55d000009ff8, 8, true, true},        // the bss tail's end
        {0x55d000009ff8, 9, false, false},      // one byte past it
        {0x55d001000000, 0x21000, true, true},  // the whole heap
        {0x7f0000000000, 4, false, false},      // a library's data
        {0x7f0000100000, 4, false, false},      // an anonymous mapping elsewhere
        {0x7ffc00000100, 4, false, false},      // the stack
        {0x10, 4, false, false},
        {UINTPTR_MAX - 2, 8, false, false},  // wraps around
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << "+" << c.len);
        EXPECT_EQ(mem.readable(c.addr, c.len), c.readable);
        EXPECT_EQ(mem.writable(c.addr, c.len), c.writable);
    }
    EXPECT_EQ(mem.readableFrom(0x55d000009ff0, 1024), 16u);
    EXPECT_EQ(mem.readableFrom(0x55d000002000, 1024), 0u);

    // Another program's file is not the executable: nothing of it qualifies.
    const ProgramMemory other(procMapsParse(kMaps), FileId{8, 1, 77});
    EXPECT_FALSE(other.readable(0x55d000007000, 8));
    EXPECT_TRUE(other.readable(0x55d001000000, 8));  // the heap still does
}

TEST(ProcMaps, TheRunningProgramsOwnData) {
    static int global = 5;
    int onStack = 6;
    const ProgramMemory mem = ProgramMemory::snapshot();
    EXPECT_TRUE(mem.executableStart().has_value());
    EXPECT_TRUE(mem.readable(reinterpret_cast<uintptr_t>(&global), sizeof global));
    EXPECT_FALSE(mem.readable(reinterpret_cast<uintptr_t>(&onStack), sizeof onStack));
    int copy = 0;
    EXPECT_TRUE(programMemRead(reinterpret_cast<uintptr_t>(&global), &copy, sizeof copy));
    EXPECT_EQ(copy, 5);
}

// A variable over a buffer that a fabricated heap mapping covers exactly.
class Values : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(buf, 0, sizeof buf);
        const auto start = reinterpret_cast<uintptr_t>(buf);
        ProcMapping heap;
        heap.start = start;
        heap.end = start + sizeof buf;
        heap.read = heap.write = true;
        heap.path = "[heap]";
        mem = ProgramMemory({heap}, FileId{});
    }
    VWLi_VAR_INFO_t var(VWLi_DATA_TYPE_t type, size_t at, UINT32 pointer = 0) const {
        VWLi_VAR_INFO_t v{};
        v.init = 1;
        v.address = reinterpret_cast<uintptr_t>(buf) + at;
        v.dataType = type;
        v.pointerLvl = pointer;
        v.arrayLen = 1;
        return v;
    }
    alignas(8) char buf[2048];
    ProgramMemory mem;
};

TEST_F(Values, StringsEndInsideTheDataOrAreRefused) {
    std::memcpy(buf + 10, "abc", 4);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_STRING, 10), 0, mem), "abc ");
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_STRING, 10), 2, mem), "c ");  // k bytes further
    // 1023 characters: shown, cut to the 1023 characters a value text holds.
    std::memset(buf + 100, 'y', 1023);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_STRING, 100), 0, mem), std::string(1023, 'y'));
    std::memset(buf + 100, 'y', 1024);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_STRING, 100), 0, mem),
              "cannn't be displayed: <value is grater than 1024 bytes>");
    // A text that runs to the end of the data without its NUL is not read past it.
    std::memset(buf + sizeof buf - 20, 'z', 20);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_STRING, sizeof buf - 20), 0, mem), VWL_TEXT_OUTSIDE);
}

TEST_F(Values, PointersAndElementsAreCheckedBeforeEveryRead) {
    const uintptr_t inside = reinterpret_cast<uintptr_t>(buf) + 64;
    const uintptr_t outside = 0x10;
    std::memcpy(buf, &inside, sizeof inside);
    std::memcpy(buf + 8, &outside, sizeof outside);
    const UINT32 value = 0x01020304;
    std::memcpy(buf + 64, &value, sizeof value);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_HEX32, 0, 1), 0, mem), "0x01020304 ");
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_HEX32, 8, 1), 0, mem), VWL_TEXT_OUTSIDE);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_HEX32, 16, 1), 0, mem), VWL_TEXT_NULL_POINTER);
    // The last whole element inside, the next one straddling the end.
    const size_t last = sizeof buf - 4;
    EXPECT_NE(vwli_getVal(var(VWLi_DATA_TYPE_UINT32, last), 0, mem), VWL_TEXT_OUTSIDE);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_UINT32, last - 2), 1, mem), VWL_TEXT_OUTSIDE);
    EXPECT_EQ(vwli_getVal(var(VWLi_DATA_TYPE_INVALID, 0), 0, mem), VWL_TEXT_UNKNOWN_FORMAT);
}

TEST(VwlListing, TheLastPiecesThatDoNotFitAreLeftOutWhileTheFileGetsEveryValue) {
    static char chars[VWL_MAX_ELEMENTS + 100];
    std::memset(chars, 'c', sizeof chars);
    const auto start = reinterpret_cast<uintptr_t>(chars);
    ProcMapping m;
    m.start = start;
    m.end = start + sizeof chars;
    m.read = true;
    m.path = "[heap]";
    const ProgramMemory mem({m}, FileId{});
    auto cfg = std::make_unique<VWLi_VAR_LIST_INFO_t>();
    std::memset(static_cast<void *>(cfg.get()), 0, sizeof *cfg);
    cfg->varCount = 2;
    cfg->formatLen = 1;
    for (int i = 0; i < 2; ++i) {
        VWLi_VAR_INFO_t &v = cfg->varList[i];
        std::strcpy(v.name, i == 0 ? "a" : "b");
        v.init = 1;
        v.address = start;
        v.dataType = VWLi_DATA_TYPE_CHAR;
        v.arrayLen = i == 0 ? 20000 : 1;  // more than a listing holds: cut to VWL_MAX_ELEMENTS
    }
    VwlCycle cycle;
    vwli_buildCycle(*cfg, mem, "", cycle);
    EXPECT_TRUE(cycle.listing.full());
    EXPECT_LE(cycle.listing.text().size(), VWLX_DATA_DISP_LEN - 1);
    // Every value that fits, then nothing: the line end and the next variable are left out.
    const std::string head = "\x1b[2J\x1b[0;0Ha = ";
    const size_t values = (VWLX_DATA_DISP_LEN - 1 - head.size()) / 2;
    EXPECT_EQ(cycle.listing.text().size(), head.size() + 2 * values);
    EXPECT_EQ(
        cycle.file, "a = " + [] {
            std::string s;
            for (int i = 0; i < VWL_MAX_ELEMENTS; ++i) s += "c ";
            return s;
        }() + "\nb = c \n");
}

TEST(VwlListing, ColumnHeaderKeepsTheLast25Characters) {
    auto cfg = std::make_unique<VWLi_VAR_LIST_INFO_t>();
    std::memset(static_cast<void *>(cfg.get()), 0, sizeof *cfg);
    cfg->varCount = 1;
    std::strcpy(cfg->varList[0].name, "abcde0123456789012345678901234");  // 30 characters
    EXPECT_EQ(vwli_columnHeader(*cfg), "TimeStamp                 0123456789012345678901234 \n");
}

TEST(Vwlx, DisplayBodyRoundTripAndRefusals) {
    const std::string listing = "\x1b[2J\x1b[0;0H  rx = 1 2 \x1b[0m\n\rname = <null pointer>\n";
    const auto body = vwli_encodeDisplay(4321, listing);
    ASSERT_EQ(body.size(), 4 + listing.size() + 1);
    const auto d = vwli_decodeDisplay(body);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pid, 4321u);
    EXPECT_EQ(d->text, listing);
    std::vector<UINT8> noNul(body.begin(), body.end() - 1);
    EXPECT_FALSE(vwli_decodeDisplay(noNul));
    EXPECT_FALSE(vwli_decodeDisplay(std::vector<UINT8>{1, 2, 3, 4}));
    // A listing longer than the body holds is cut to it.
    EXPECT_EQ(vwli_encodeDisplay(1, std::string(40000, 'x')).size(), 4 + VWLX_DATA_DISP_LEN);

    const auto lines = vwli_parseListing(listing);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].name, "rx");
    EXPECT_EQ(lines[0].value, "1 2");
    EXPECT_EQ(lines[1].name, "name");
    EXPECT_EQ(lines[1].value, "<null pointer>");
    const auto odd = vwli_parseListing("no equals sign here\n\x1b[31");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].name, "");
    EXPECT_EQ(odd[0].value, "no equals sign here");
}

}  // namespace
