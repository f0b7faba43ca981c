// Conduit module: the conduit table from configuration records, the message image and dump, and
// sending and receiving over real loopback sockets, named pipes, files and standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ipc_fixture.h"
#include "ipc_internal.h"

namespace {

using namespace ipctest;
namespace fs = std::filesystem;

// Test fixture. TempDir's open writes the configuration records, init then builds this process's
// conduit table from them, and TearDown rebuilds the table once more before the base class cleans
// up.
class IpcTest : public cfgtest::TempDir {
  protected:
    // Writes the database and builds the table of `proc`.
    UINT32 init(const std::string &records, const std::string &proc = "tester") {
        // When no records are given, one unrelated section with a single key is written instead.
        // The file then still holds a section, but no conduit record.
        open(records.empty() ? "[OTHER]\nx=\"y\"\n\n" : records);
        // ipc_init takes a non-const CHAR pointer, so the name is copied into a local string whose
        // buffer can be handed over.
        std::string name = proc;
        return ipc_init(name.data());
    }

    // When the open fails, the error text is attached to the failed expectation and the handle
    // stays -1. Later calls with it then meet the index checks instead of touching another
    // conduit.
    IPC_CONDUIT_t openConduit(const std::string &name) {
        IPC_CONDUIT_t h = -1;
        std::string n = name;
        EXPECT_EQ(ipc_open(n.data(), &h), IPC_OK) << ipcError();
        return h;
    }

    // A udp input "loopIn" read by this process on a port the kernel picks and an output
    // "loopOut" towards it; returns {in, out}.
    std::pair<IPC_CONDUIT_t, IPC_CONDUIT_t> udpLoop(const std::string &extra = "") {
        // In loopIn this process is the input and port 0 lets the kernel choose a port at bind
        // time. In loopOut the output side names "tester", which makes it an output of this
        // process.
        EXPECT_EQ(init(udpRecord(0, "loopIn", "tester", "other", 0) +
                       udpRecord(1, "loopOut", "other", "tester", 1) + extra),
                  IPC_OK)
            << ipcError();
        IPC_CONDUIT_t in = openConduit("loopIn");
        // The port is known only after openConduit has bound the input. It is read back from the
        // conduit's socket address and written into the output's parameter before the output is
        // opened.
        UINT32 port = ntohs(stat(in).sockAdr.sin_port);
        CHAR out[] = "loopOut";
        EXPECT_EQ(ipc_updateCond(out, nullptr, &port), IPC_OK);
        return {in, openConduit("loopOut")};
    }

    void TearDown() override {
        // Closes whatever a test left open.
        std::string name = "nobody-at-all";
        // The result is not checked: only the rebuilt table matters here, since no record in the
        // database names this process.
        ipc_init(name.data());
        cfgtest::TempDir::TearDown();
    }
};

// ---- The table ---------------------------------------------------------------------------------

TEST_F(IpcTest, HandlesFollowRecordOrderAndRecord513IsNeverRead) {
    // Only records that concern "tester" get handles, numbered 1, 2, 3 in order: "a" as input, and
    // "b" and "c" as outputs, one by name and one by "*". Record 513 lies past the scan and
    // "notMine" names neither side.
    ASSERT_EQ(init(udpRecord(3, "a", "tester", "x", 5000) + udpRecord(7, "b", "x", "tester", 5001) +
                   udpRecord(40, "c", "x", "*", 5002) + udpRecord(513, "d", "tester", "x", 5003) +
                   udpRecord(8, "notMine", "x", "y", 5004)),
              IPC_OK)
        << ipcError();
    // Each handle's expected state right after init: not opened, fd and smid -1, and sleepTime
    // 10000.
    const std::pair<const char *, int> want[] = {{"a", 1}, {"b", 2}, {"c", 3}};
    for (auto [name, handle] : want) {
        SCOPED_TRACE(name);
        IPC_CONDUIT_STAT_t s = stat(handle);
        EXPECT_STREQ(s.name, name);
        EXPECT_EQ(s.state, IPC_STATE_NULL);
        EXPECT_EQ(s.fd, -1);
        EXPECT_EQ(s.smid, -1);
        EXPECT_EQ(s.sleepTime, 10000);
    }
    EXPECT_EQ(stat(1).io, IPC_IO_INPUT);
    EXPECT_EQ(stat(2).io, IPC_IO_OUTPUT);
    EXPECT_STREQ(stat(2).toName, "x");
    EXPECT_STREQ(stat(2).param, "127.0.0.1:5001");
    EXPECT_EQ(stat(4).type, IPC_TYPE_NULL);  // "d" (513) and "notMine" are not in the table
    IPC_CONDUIT_t h = -1;
    CHAR d[] = "d";
    // A name that is not in the table fails to open, and the handle passed in keeps its -1.
    EXPECT_EQ(ipc_open(d, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_open(d) failed. not a valid conduit, check the .cfg file");
    EXPECT_EQ(h, -1);
}

// Process "adm": the output list is matched by substring, and a conduit whose input is this
// process is always its input.
TEST_F(IpcTest, OutputListMatching) {
    const std::string records = udpRecord(0, "both", "adm", "adm", 1) +
                                udpRecord(1, "list", "x", "(2)%s :vamtx, admx;", 2) +
                                udpRecord(2, "star", "x", "*", 3) +
                                udpRecord(3, "none", "x", "vamtx", 4);
    ASSERT_EQ(init(records, "adm"), IPC_OK);
    EXPECT_EQ(stat(1).io, IPC_IO_INPUT);  // its own input, even though the list names it
    EXPECT_STREQ(stat(2).name, "list");   // "adm" is a substring of "admx"
    EXPECT_EQ(stat(2).io, IPC_IO_OUTPUT);
    EXPECT_STREQ(stat(3).name, "star");
    // "none" lists only "vamtx", which does not contain "adm", so no fourth entry exists.
    EXPECT_EQ(stat(4).type, IPC_TYPE_NULL);
}

TEST_F(IpcTest, DirectionAndTypeChecksStopTheScan) {
    struct Case {
        const char *type;
        const char *dir;
        const char *message;
    } cases[] = {
        {"udp", "bi", "bi-directional conduits are not yet supported (conduit c)"},
        {"udp", "both", "unsupported direction \"both\" - cfg file line 2, conduit c"},
        {"carrier", "uni", "unsupported input type \"carrier\" - cfg file line 2, conduit c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Fields f = {{"name", "c"},        {"input", "tester"},     {"type", c.type},
                    {"direction", c.dir}, {"ipAddr", "127.0.0.1"}, {"port", "9"},
                    {"options", "NONE"},  {"output", "%s :x;"}};
        ASSERT_EQ(init(udpRecord(0, "first", "tester", "x", 1) + record(2, f) +
                       udpRecord(3, "later", "tester", "x", 1)),
                  IPC_ERROR);
        EXPECT_EQ(ipcMessage(), c.message);
        EXPECT_STREQ(stat(1).name, "first");  // entries before the failure stay
        EXPECT_STREQ(stat(3).name, "");       // the scan stopped
    }
    // An sm record may be "bi"; a foreign record of an unknown type is ignored.
    Fields sm = {{"name", "ring"},      {"input", "tester"},    {"type", "sm"},
                 {"direction", "bi"},   {"key", "%x :0x1234;"}, {"bufSize", "%d :1000;"},
                 {"bufNum", "%d :10;"}, {"output", "%s :x;"}};
    // Input "x", output "y": the record concerns neither side, so its unknown type never raises an
    // error and init returns IPC_OK.
    Fields foreign = {{"name", "f"},
                      {"input", "x"},
                      {"type", "carrier"},
                      {"direction", "uni"},
                      {"output", "%s :y;"}};
    ASSERT_EQ(init(record(0, sm) + record(1, foreign)), IPC_OK) << ipcError();
    EXPECT_EQ(stat(1).type, IPC_TYPE_SM);
    EXPECT_EQ(stat(1).dir, IPC_DIR_BI);
    // The trailing blank belongs to the expected parameter text.
    EXPECT_STREQ(stat(1).param, "key=4660,bufSize=1000,bufNum=10 ");
}

// A udp record without a port fails its lookup and is skipped. "fine" still becomes handle 1, and
// the skipped name cannot be opened.
TEST_F(IpcTest, UnreadableRecordIsSkippedWithItsMessage) {
    Fields noPort = {{"name", "broken"},   {"input", "tester"},     {"type", "udp"},
                     {"direction", "uni"}, {"ipAddr", "127.0.0.1"}, {"options", "NONE"},
                     {"output", "%s :x;"}};
    ASSERT_EQ(init(record(0, noPort) + udpRecord(1, "fine", "tester", "x", 1)), IPC_OK);
    EXPECT_STREQ(stat(1).name, "fine");
    IPC_CONDUIT_t h;
    CHAR broken[] = "broken";
    EXPECT_EQ(ipc_open(broken, &h), IPC_ERROR);

    // Nothing for this process: the failure carries the last failed lookup's text.
    ASSERT_EQ(init(record(0, noPort)), IPC_ERROR);
    EXPECT_EQ(ipcCode(), IPC_ERROR);
    // The text names conduit512, not record 0. The scan reads record numbers up to 512, and the
    // missing record 512 is the last failed lookup, so its text is the one kept.
    EXPECT_NE(ipcError().find("error getting values [IPC/conduit512]name= ["), std::string::npos)
        << ipcError();
}

// Each bad record sits at number 512 so that its message is the final one. The expectation then
// checks only that message's prefix.
TEST_F(IpcTest, ElementMessagesNameTheRecordAndElement) {
    Fields pipe = {{"name", "p"},
                   {"input", "tester"},
                   {"type", "pipe"},
                   {"direction", "uni"},
                   {"output", "%s :x;"}};
    Fields serial = {{"name", "s"},        {"input", "tester"}, {"type", "sp"},
                     {"direction", "uni"}, {"port", "%d :1;"},  {"output", "%s :x;"}};
    Fields textPort = {{"name", "t"},        {"input", "tester"},   {"type", "udp"},
                       {"direction", "uni"}, {"ipAddr", "1.2.3.4"}, {"port", "%d :5;"},
                       {"options", "NONE"},  {"output", "%s :x;"}};
    Fields floatList = {{"name", "f"},        {"input", "tester"},    {"type", "file"},
                        {"direction", "uni"}, {"fileName", "/tmp/x"}, {"output", "%sf :tester;"}};
    const std::pair<Fields, std::string> cases[] = {
        {pipe, "error getting values [IPC/conduit512]pipe=. ["},
        {serial, "error getting values [IPC/conduit512]name=["},
        {textPort, "error getting values [IPC/conduit512]port= [not a quoted text]"},
        // A format word with "f" holds numbers, whatever else it says.
        {floatList, "error getting values [IPC/conduit512]output= [not a list of texts]"},
    };
    for (const auto &[fields, prefix] : cases) {
        SCOPED_TRACE(prefix);
        init(record(512, fields));  // the last record number: its text is the one that stays
        EXPECT_EQ(ipcMessage().rfind(prefix, 0), 0u) << ipcMessage();
    }
}

// Name and process name are longer than their fields: the name is expected to keep 255 characters
// and the process name 15 in csuName.
TEST_F(IpcTest, LongTextsAreCutToTheirFields) {
    const std::string longName(300, 'n');
    const std::string longProc = "averyveryverylongprocessname";
    // toName takes the record's input process, here the long name itself, which it keeps whole.
    ASSERT_EQ(init(udpRecord(0, longName, longProc, "x", 1), longProc), IPC_OK);
    IPC_CONDUIT_STAT_t s = stat(1);
    EXPECT_EQ(std::string(s.name), longName.substr(0, 255));
    EXPECT_EQ(std::string(s.toName), longProc);
    // The process name travels in 16-byte fields: 15 characters and a NUL.
    EXPECT_EQ(std::string(IPCi_stat.csuName), longProc.substr(0, 15));
}

// Words in a usb record become numbers in the parameter text: ODD gives parity=1, TWO gives
// stopBit=2, TRUE gives 1 and FALSE gives 0.
TEST_F(IpcTest, SerialRecordsBuildTheParameterText) {
    Fields f = {{"name", "line"},        {"input", "tester"},  {"type", "usb"},
                {"direction", "uni"},    {"port", "%d :2;"},   {"devName", "ttyUSB3"},
                {"speed", "%d :19200;"}, {"parity", "ODD"},    {"stopBit", "TWO"},
                {"rtsCtsFlag", "TRUE"},  {"xonFlag", "FALSE"}, {"dataBits", "%d :7;"},
                {"output", "%s :x;"}};
    ASSERT_EQ(init(record(0, f)), IPC_OK) << ipcError();
    EXPECT_STREQ(stat(1).param,
                 "port=2,speed=19200,dataBits=7,parity=1,stopBit=2,rtsCtsFlag=1,xonFlag=0,"
                 "devName=ttyUSB3");
    // Index 5 is the devName pair (name, input, type, direction, port, devName). Without it the
    // parameter ends in "devName=" and two blanks.
    f.erase(f.begin() + 5);  // no devName: two blanks
    ASSERT_EQ(init(record(0, f)), IPC_OK) << ipcError();
    EXPECT_STREQ(stat(1).param,
                 "port=2,speed=19200,dataBits=7,parity=1,stopBit=2,rtsCtsFlag=1,xonFlag=0,"
                 "devName=  ");
}

// ipci_getSPSetting reads a parameter text back into port settings. It always sets raw input and
// output and no usb flag.
TEST(IpcSerialSettings, ParameterTextToSettings) {
    struct Case {
        const char *param;
        SP_PORT_NUMBER_t port;
        SP_PORT_SPEED_t speed;
        SP_DATA_BITS_t bits;
        SP_PORT_PARITY_t parity;
        SP_STOP_BITS_t stop;
        SP_FLOW_CONTROL_t hw, sw;
        const char *dev;
    } cases[] = {
        {"port=3,speed=19200,dataBits=5,parity=1,stopBit=1,rtsCtsFlag=1,xonFlag=0,devName=ttyUSB3",
         SP_COM3, SP_19200_BAUD, SP_5_BITS, SP_ODD_PARITY, SP_ONE_STOP_BIT, SP_ENABLED, SP_DISABLED,
         "ttyUSB3"},
        {"port=9,speed=300,dataBits=9,parity=2,stopBit=2,rtsCtsFlag=0,xonFlag=1,devName=  ",
         SP_COM1, SP_57600_BAUD, SP_8_BITS, SP_EVEN_PARITY, SP_TWO_STOP_BITS, SP_DISABLED,
         SP_ENABLED, ""},
        {"port=0,speed=4000000,dataBits=7,parity=0,stopBit=0,rtsCtsFlag=2,xonFlag=2,"
         "devName=averylongdevicename",
         SP_COM0, SP_4000000_BAUD, SP_7_BITS, SP_NO_PARITY, SP_NO_STOP_BIT, SP_DISABLED,
         SP_DISABLED, "averylong"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        SP_PORT_SETTINGS_t s;
        ASSERT_TRUE(ipci_getSPSetting(c.param, s));
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.speed, c.speed);
        EXPECT_EQ(s.dataBits, c.bits);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.stopBit, c.stop);
        EXPECT_EQ(s.hardwareFlowControl, c.hw);
        EXPECT_EQ(s.softwareFlowControl, c.sw);
        EXPECT_STREQ(s.devName, c.dev);
        EXPECT_EQ(s.inputOutput, SP_RAW);
        EXPECT_EQ(s.usb, SP_FALSE);
    }
    SP_PORT_SETTINGS_t s;
    // A text that lacks the later fields is refused.
    EXPECT_FALSE(ipci_getSPSetting("port=1,speed=9600", s));
}

// ipc_updateCond rewrites one part or both of an "address:port" parameter. It fails when neither
// part is given, when the name is unknown, or when the parameter has no such form, as with a
// pipe's path.
TEST_F(IpcTest, UpdateCondRewritesAddressOrPort) {
    ASSERT_EQ(init(udpRecord(0, "c", "x", "tester", 5000) +
                   pathRecord(1, "p", "pipe", "x", "tester", "/tmp/nothing")),
              IPC_OK);
    CHAR c[] = "c", p[] = "p", missing[] = "missing", addr[] = "10.0.0.2";
    UINT32 port = 6000;
    ASSERT_EQ(ipc_updateCond(c, nullptr, &port), IPC_OK);
    EXPECT_STREQ(stat(1).param, "127.0.0.1:6000");
    ASSERT_EQ(ipc_updateCond(c, addr, nullptr), IPC_OK);
    EXPECT_STREQ(stat(1).param, "10.0.0.2:6000");
    port = 7;
    ASSERT_EQ(ipc_updateCond(c, addr, &port), IPC_OK);
    EXPECT_STREQ(stat(1).param, "10.0.0.2:7");

    EXPECT_EQ(ipc_updateCond(c, nullptr, nullptr), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "nothing can be modified for \"c\" conduit");
    EXPECT_EQ(ipc_updateCond(missing, addr, nullptr), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "\"missing\" conduit not found in the list");
    EXPECT_EQ(ipc_updateCond(p, addr, nullptr), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "unable to parse conduit param (/tmp/nothing)");
}

// ipc_condStat accepts handles 0 to 512. The send and receive calls also refuse 0 and -1, so entry
// 0 exists but is never a usable conduit.
TEST_F(IpcTest, HandlesOutsideTheTableAreRefused) {
    ASSERT_EQ(init(udpRecord(0, "c", "tester", "x", 0)), IPC_OK);
    IPC_CONDUIT_STAT_t s;
    for (IPC_CONDUIT_t h : {513, 100000, -7}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(ipc_condStat(&h, &s), IPC_ERROR);
        EXPECT_EQ(ipcMessage(), "conduit out of range " + std::to_string(h));
    }
    IPC_CONDUIT_t zero = 0;
    EXPECT_EQ(ipc_condStat(&zero, &s), IPC_OK);  // the unused entry 0
    Msg m(8);
    for (IPC_CONDUIT_t h : {-1, 0, 513, -9}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(ipc_send(&h, m.get(), 0), IPC_ERROR);
        EXPECT_EQ(ipcMessage(), "ipc func failed because invlaid conduit index " +
                                    std::to_string(h) + " received");
        EXPECT_EQ(ipc_recv(&h, m.get(), 0), IPC_ERROR);
        EXPECT_EQ(ipc_close(&h), IPC_ERROR);
        EXPECT_EQ(ipc_ctrl(&h, IPC_CONTROL_FLUSH), IPC_ERROR);
        EXPECT_EQ(ipc_print(&h, m.get(), "x"), IPC_ERROR);
    }
}

// ---- Messages ----------------------------------------------------------------------------------

TEST(IpcMessage, ImageLayoutIsLittleEndianFieldByField) {
    IPC_HEAD_t h;
    // The header is zeroed first, so the unset bytes and padding are 0 both in the image and in
    // the comparisons below.
    std::memset(&h, 0, sizeof h);
    h.id = 0x80000001;
    std::strcpy(h.desc, "ping");
    std::strcpy(h.to, "vamtx");
    std::strcpy(h.from, "admx");
    h.rsp = 1;
    h.len = 0x01020304;
    h.sentSec = {0x11223344, 0x55};
    h.recvSec = {-2, 7};
    std::strcpy(h.sentTime, "Thu Dec 17 00:00:00 2026\n");
    h.sentCpu = 0x0102030405060708ull;
    h.sentCycles = 0xA1A2A3A4A5A6A7A8ull;
    h.diff = 0xDEADBEEF;
    h.pad[0] = 0x99;
    UINT8 img[IPC_MSG_IMAGE_SIZE];
    // The image is written field by field at fixed offsets, in little-endian order: id at 0, desc
    // at 4, to at 36, from at 52, rsp at 68, len at 72, the two second/fraction pairs at 76, the
    // sent time text at 92, and the cpu id, cycles, diff and first pad byte from 144.
    ipci_encodeHead(h, img);
    const UINT8 id[] = {0x01, 0x00, 0x00, 0x80};
    EXPECT_EQ(std::memcmp(img + 0, id, 4), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(img + 4), "ping");
    EXPECT_STREQ(reinterpret_cast<char *>(img + 36), "vamtx");
    EXPECT_STREQ(reinterpret_cast<char *>(img + 52), "admx");
    EXPECT_EQ(img[68], 1);
    const UINT8 len[] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(img + 72, len, 4), 0);
    // recvSec.tv_sec of -2 is written as the 32-bit two's-complement bytes fe ff ff ff.
    const UINT8 sec[] = {0x44, 0x33, 0x22, 0x11, 0x55, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 7, 0, 0, 0};
    EXPECT_EQ(std::memcmp(img + 76, sec, 16), 0);
    EXPECT_EQ(std::memcmp(img + 92, "Thu Dec 17 00:00:00 2026\n", 26), 0);
    const UINT8 cpu[] = {8,    7,    6,    5,    4,    3,    2,    1,    0xA8, 0xA7, 0xA6,
                         0xA5, 0xA4, 0xA3, 0xA2, 0xA1, 0xEF, 0xBE, 0xAD, 0xDE, 0x99};
    EXPECT_EQ(std::memcmp(img + 144, cpu, sizeof cpu), 0);
    const UINT8 slot[] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(img + 172, slot, 4), 0);

    IPC_HEAD_t back;
    ipci_decodeHead(img, back);
    // id is compared bytewise, so the test holds whatever signedness the field has.
    EXPECT_EQ(std::memcmp(&back.id, &h.id, 4), 0);
    EXPECT_EQ(back.len, h.len);
    EXPECT_EQ(back.recvSec.tv_sec, -2);
    EXPECT_EQ(back.sentCycles, h.sentCycles);
    EXPECT_EQ(back.diff, h.diff);
    EXPECT_STREQ(back.to, "vamtx");

    // Texts that fill their fields come back terminated within them.
    std::memset(img + 36, 'A', 16);
    ipci_decodeHead(img, back);
    EXPECT_EQ(std::string(back.to), std::string(15, 'A'));
}

TEST(IpcMessage, AllocPutsTheBodyBehindTheRecord) {
    IPC_MSG_t *m = nullptr;
    ASSERT_EQ(ipc_allocMsg(&m, 0), IPC_OK);
    // Length 0 asks for the default body of 32592 bytes, which is 32768 less the 176-byte image.
    EXPECT_EQ(m->head.len, 32592u);
    // The body lies directly after the message record in the same block, so a single mem_release
    // frees both.
    EXPECT_EQ(static_cast<UINT8 *>(m->body), reinterpret_cast<UINT8 *>(m) + sizeof(IPC_MSG_t));
    mem_release(__LINE__, "test", m);
    ASSERT_EQ(ipc_allocMsg(&m, 1057), IPC_OK);
    EXPECT_EQ(m->head.len, 1057u);
    // Writing the body's last byte, index 1056 of 1057, shows the allocation covers the requested
    // length.
    static_cast<UINT8 *>(m->body)[1056] = 1;  // the whole body is ours (ASan checks the end)
    mem_release(__LINE__, "test", m);
    EXPECT_EQ(ipc_allocMsg(nullptr, 5), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_allocMsg() called with invalid parameters");
}

// open_memstream collects what ipc_msgDump writes. fclose flushes it and sets text and size, and
// the buffer then belongs to the caller, who frees it.
std::string dump(IPC_MSG_t *m) {
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    ipc_msgDump(f, m);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

// A 3-byte body: the unprintable byte is shown as '.', and the hexa line stays empty because it
// prints only whole 4-byte words.
TEST(IpcMessage, DumpStopsAtTheBody) {
    Msg m(3);
    std::strcpy(m->head.desc, "d");
    m->head.id = 0x2a;
    auto *b = static_cast<UINT8 *>(m->body);
    b[0] = 0x41, b[1] = 0x01, b[2] = 0x42;
    std::string s = dump(m.get());
    EXPECT_NE(s.find("id  : 0x0000002a\n"), std::string::npos) << s;
    EXPECT_NE(s.find("rsp : false\n"), std::string::npos);
    EXPECT_NE(s.find("char: A.B\n"), std::string::npos) << s;
    EXPECT_NE(s.find("hexa: \n"), std::string::npos) << s;  // no whole word in 3 bytes

    // A 100-byte body of 'x': the char line shows 80 characters and the hexa line words [0] to
    // [5]. Each word is 0x78787878, which is 2021161080 in decimal.
    Msg big(100);
    std::memset(big->body, 'x', 100);
    s = dump(big.get());
    EXPECT_NE(s.find("char: " + std::string(80, 'x') + "\n"), std::string::npos);
    EXPECT_NE(s.find("[5] 78787878h \n"), std::string::npos) << s;
    EXPECT_EQ(s.find("[6]"), std::string::npos);
    EXPECT_NE(s.find("deci: [0] 2021161080d "), std::string::npos) << s;
}

// ---- udp ---------------------------------------------------------------------------------------

TEST_F(IpcTest, UdpSendAndReceiveStampsTheHeader) {
    // Sending fills in to (from the conduit's input process), from and the send time. Receiving
    // adds the sender's cpu id, a cycle difference and a 25-character receive time.
    auto [in, out] = udpLoop();
    Msg m(20);
    m->head.id = 0x80000000;
    std::strcpy(m->head.desc, "ping");
    m->head.rsp = 1;
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK) << ipcError();
    EXPECT_STREQ(m->head.to, "other");  // the conduit's input process
    EXPECT_STREQ(m->head.from, "tester");
    EXPECT_NE(m->head.sentSec.tv_sec, 0);

    RecvMsg r;
    ASSERT_EQ(ipc_recv(&in, &r.m, 1000), IPC_OK) << ipcError();
    EXPECT_EQ(r.m.head.id, 0x80000000u);
    EXPECT_STREQ(r.m.head.desc, "ping");
    EXPECT_EQ(r.m.head.rsp, 1);
    ASSERT_EQ(r.m.head.len, 20u);
    EXPECT_EQ(std::memcmp(r.m.body, m->body, 20), 0);
    EXPECT_EQ(r.m.head.sentCpu, ipci_cpuId());
    EXPECT_NE(r.m.head.diff, 0xFFFFFFFFu);
    EXPECT_EQ(std::strlen(r.m.head.recvTime), 25u);
    // After a receive, the input's address text holds the sender's address.
    EXPECT_STREQ(stat(in).sockAdrStr, "127.0.0.1");

    // A name already in "to" stays; a message from another processor has no cycle difference.
    std::strcpy(m->head.to, "someone");
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    r.drop();
    ASSERT_EQ(ipc_recv(&in, &r.m, 1000), IPC_OK);
    EXPECT_STREQ(r.m.head.to, "someone");
    IPC_HEAD_t h = r.m.head;
    // Flipping a bit of sentCpu makes it differ from this processor's id, so ipci_completeRecv
    // sets diff to 0xFFFFFFFF.
    h.sentCpu ^= 1;
    ipci_completeRecv(h);
    EXPECT_EQ(h.diff, 0xFFFFFFFFu);

    IPC_CONDUIT_STAT_t so = stat(out), si = stat(in);
    EXPECT_EQ(so.sendCallCnt, 2u);
    EXPECT_EQ(so.sendPassCnt, 2u);
    EXPECT_EQ(si.recvPassCnt, 2u);
}

TEST_F(IpcTest, UdpTimeouts) {
    auto [in, out] = udpLoop();
    RecvMsg r;
    // Timeout 0 checks once and returns IPC_TIMEOUT, leaving the length at 0. Both calls count as
    // calls and as timeouts.
    ASSERT_EQ(ipc_recv(&in, &r.m, 0), IPC_TIMEOUT);
    EXPECT_EQ(ipcMessage(), "loopIn: timed out");
    EXPECT_EQ(r.m.head.len, 0u);
    ASSERT_EQ(ipc_recv(&in, &r.m, 50), IPC_TIMEOUT);
    EXPECT_EQ(stat(in).recvToutCnt, 2u);
    EXPECT_EQ(stat(in).recvCallCnt, 2u);

    // Forever waits until a message comes.
    std::thread sender([out = out] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Msg m(4);
        IPC_CONDUIT_t h = out;
        EXPECT_EQ(ipc_send(&h, m.get(), IPC_WAIT_FOREVER), IPC_OK);
    });
    EXPECT_EQ(ipc_recv(&in, &r.m, IPC_WAIT_FOREVER), IPC_OK) << ipcError();
    sender.join();
    EXPECT_EQ(r.m.head.len, 4u);
}

TEST_F(IpcTest, UdpLargeBodyTravelsInBlocks) {
    ASSERT_EQ(init(udpRecord(0, "toRaw", "other", "tester", 1)), IPC_OK);
    UdpSocket raw;
    UINT32 port = raw.port;
    CHAR name[] = "toRaw";
    ASSERT_EQ(ipc_updateCond(name, nullptr, &port), IPC_OK);
    IPC_CONDUIT_t out = openConduit("toRaw");
    Msg m(70000);
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK) << ipcError();
    // The raw socket sees the 176-byte header, then the body in blocks of at most 32768 bytes:
    // 70000 = 32768 + 32768 + 4464.
    for (ssize_t want : {176, 32768, 32768, 4464}) EXPECT_EQ(raw.recvSize(), want);
}

TEST_F(IpcTest, UdpLargeBodyArrivesWhole) {
    auto [in, out] = udpLoop();
    // The input's socket buffer is enlarged before messages of several datagrams arrive. 32768 is
    // a body of exactly one block.
    ASSERT_EQ(ipc_ctrl(&in, IPC_CONTROL_SET_UDP_SOCKBUF_128K), IPC_OK) << ipcError();
    for (UINT32 size : {32768u, 70000u}) {
        SCOPED_TRACE(size);
        Msg m(size, 3);
        ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK) << ipcError();
        RecvMsg r;
        ASSERT_EQ(ipc_recv(&in, &r.m, 1000), IPC_OK) << ipcError();
        ASSERT_EQ(r.m.head.len, size);
        EXPECT_EQ(std::memcmp(r.m.body, m->body, size), 0);
    }
}

TEST_F(IpcTest, UdpBodyTooBigAndEmptyBody) {
    auto [in, out] = udpLoop();
    Msg m(40);
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    RecvMsg r;
    // A length with no body sets the largest body the caller accepts. The 40-byte message is
    // refused, len reports the actual size and no body is kept.
    r.m.head.len = 16;
    EXPECT_EQ(ipc_recv(&in, &r.m, 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, body too big: exp:16 act:40");
    EXPECT_EQ(r.m.head.len, 40u);
    EXPECT_EQ(r.m.body, nullptr);
    // The flush clears the refused message from the input before the next exchange.
    ipc_ctrl(&in, IPC_CONTROL_FLUSH);

    Msg empty(4);
    empty->head.len = 0;
    ASSERT_EQ(ipc_send(&out, empty.get(), 1000), IPC_OK);
    RecvMsg e;
    EXPECT_EQ(ipc_recv(&in, &e.m, 1000), IPC_OK);
    EXPECT_EQ(e.m.body, nullptr);
    EXPECT_EQ(e.m.head.len, 0u);
    EXPECT_EQ(stat(in).recvPassCnt, 0u);  // complete, but not counted as done
}

TEST_F(IpcTest, UdpCallerBufferReceivesTheBody) {
    auto [in, out] = udpLoop();
    Msg m(300, 9);
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    std::vector<UINT8> buf(300);
    // When the caller supplies a body and its length, the received bytes go into that buffer and
    // the body pointer is left as it was.
    IPC_MSG_t r{};
    r.body = buf.data();
    r.head.len = 300;
    ASSERT_EQ(ipc_recv(&in, &r, 1000), IPC_OK);
    EXPECT_EQ(r.body, buf.data());
    EXPECT_EQ(std::memcmp(buf.data(), m->body, 300), 0);
}

TEST_F(IpcTest, UdpContiguousMode) {
    ASSERT_EQ(init(udpRecord(0, "toRaw", "other", "tester", 1)), IPC_OK);
    UdpSocket raw;
    UINT32 port = raw.port;
    CHAR name[] = "toRaw";
    ipc_updateCond(name, nullptr, &port);
    IPC_CONDUIT_t out = openConduit("toRaw");
    // In contiguous mode a small message travels as one datagram of 176 + 100 = 276 bytes, with
    // the body at offset 176.
    ASSERT_EQ(ipc_ctrl(&out, IPC_CONTROL_CONTIGUOUS_ON), IPC_OK);
    EXPECT_EQ(stat(out).contiguousMsg, IPC_CONTROL_CONTIGUOUS_ON);
    Msg small(100), large(32592);
    ASSERT_EQ(ipc_send(&out, small.get(), 1000), IPC_OK);
    std::vector<UINT8> got;
    EXPECT_EQ(raw.recvSize(&got), 276);
    EXPECT_EQ(std::memcmp(got.data() + 176, small->body, 100), 0);
    ASSERT_EQ(ipc_send(&out, large.get(), 1000), IPC_OK);  // 32768 in all: the block way
    EXPECT_EQ(raw.recvSize(), 176);
    EXPECT_EQ(raw.recvSize(), 32592);
}

TEST_F(IpcTest, UdpContiguousReceive) {
    auto [in, out] = udpLoop();
    const unsigned port = ntohs(stat(in).sockAdr.sin_port);  // a receive puts the sender there
    ipc_ctrl(&in, IPC_CONTROL_CONTIGUOUS_ON);
    ipc_ctrl(&out, IPC_CONTROL_CONTIGUOUS_ON);
    Msg m(1000, 5);
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    // Contiguous receive uses the same three body rules: no buffer means a body of the exact
    // length, a given buffer is filled, and one that is too small is refused.
    RecvMsg r;  // no buffer: a body of exactly the received length
    ASSERT_EQ(ipc_recv(&in, &r.m, 1000), IPC_OK) << ipcError();
    ASSERT_EQ(r.m.head.len, 1000u);
    EXPECT_EQ(std::memcmp(r.m.body, m->body, 1000), 0);

    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    Msg into(0);  // the caller's message with its room
    ASSERT_EQ(ipc_recv(&in, into.get(), 1000), IPC_OK) << ipcError();
    EXPECT_EQ(into->head.len, 1000u);
    EXPECT_EQ(std::memcmp(into->body, m->body, 1000), 0);

    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    Msg tooSmall(100);
    EXPECT_EQ(ipc_recv(&in, tooSmall.get(), 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, body too big: exp:100 act:1000");

    EXPECT_EQ(ipc_recv(&in, &r.m, 0), IPC_TIMEOUT);
    // The contiguous timeout text ends with a period, unlike the one checked in UdpTimeouts.
    EXPECT_EQ(ipcMessage(), "loopIn: timed out.");

    // A datagram shorter than an image is no message.
    UdpSocket peer;
    peer.sendTo(port, "short", 5);
    r.drop();
    EXPECT_EQ(ipc_recv(&in, &r.m, 1000), IPC_ERROR);
    // Five bytes cannot hold the 176-byte image, so the datagram is refused and no body is kept.
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, short read hdr: exp:176 act:5");
    EXPECT_EQ(r.m.body, nullptr);
}

TEST_F(IpcTest, UdpDatagramsThatAreNoMessage) {
    auto [in, out] = udpLoop();
    UdpSocket peer;
    const unsigned port = ntohs(stat(in).sockAdr.sin_port);
    const std::string junk = "hello, not a conduit message";
    peer.sendTo(port, junk.data(), junk.size());
    RecvMsg r;
    EXPECT_EQ(ipc_recv(&in, &r.m, 1000), IPC_ERROR);
    // In block mode a header datagram must be exactly 176 bytes. The 400-byte one is refused with
    // the same text.
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, short read hdr: exp:176 act:28");
    std::vector<UINT8> oversized(400, 0);
    peer.sendTo(port, oversized.data(), oversized.size());
    EXPECT_EQ(ipc_recv(&in, &r.m, 1000), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, short read hdr: exp:176 act:400");
    // A header that promises a body that never comes.
    std::vector<UINT8> head(176, 0);
    // Byte 72 is the low byte of len in the image, so this header promises a 10-byte body. None
    // follows, the receive times out and keeps no body.
    head[72] = 10;
    peer.sendTo(port, head.data(), head.size());
    EXPECT_EQ(ipc_recv(&in, &r.m, 100), IPC_TIMEOUT);
    EXPECT_EQ(r.m.body, nullptr);
    // A header that claims more than any unlimited receive takes allocates nothing.
    head[72] = 0, head[75] = 0x7f;
    peer.sendTo(port, head.data(), head.size());
    EXPECT_EQ(ipc_recv(&in, &r.m, 100), IPC_ERROR);
    EXPECT_EQ(ipcMessage().rfind("ipc_recv failed, body too big", 0), 0u) << ipcMessage();
    // The junk, oversized and too-big datagrams count as failures; the timeout does not.
    EXPECT_EQ(stat(in).recvFailCnt, 3u);
    // The conduit still works.
    Msg m(8);
    ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    EXPECT_EQ(ipc_recv(&in, &r.m, 1000), IPC_OK) << ipcError();
}

TEST_F(IpcTest, SecondReaderOfAUdpInputFailsToBind) {
    auto [in, out] = udpLoop();
    const unsigned port = ntohs(stat(in).sockAdr.sin_port);
    // Another process's table on the same record: its open must fail loudly.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);

    // A free port is found by opening "first" on port 0. It is closed again, and both records are
    // then written with that port.
    ASSERT_EQ(init(udpRecord(0, "first", "tester", "x", 0)), IPC_OK);
    IPC_CONDUIT_t h1 = openConduit("first");
    UINT32 p = ntohs(stat(h1).sockAdr.sin_port);
    std::string second = udpRecord(1, "second", "tester", "x", p);
    ASSERT_EQ(ipc_close(&h1), IPC_OK);
    ASSERT_EQ(init(udpRecord(0, "first", "tester", "x", p) + second), IPC_OK);
    h1 = openConduit("first");
    IPC_CONDUIT_t h2 = -1;
    CHAR name[] = "second";
    EXPECT_EQ(ipc_open(name, &h2), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_open(cond2=second) failed, bind: Address already in use");
    // The failed open still reports handle 2, and its entry goes back to the unopened state with
    // the timer released.
    EXPECT_EQ(h2, 2);
    EXPECT_EQ(stat(2).tmrHandle, nullptr);  // what the failed open obtained is released
    EXPECT_EQ(stat(2).state, IPC_STATE_NULL);
}

TEST_F(IpcTest, UdpAddressAndBroadcastOptions) {
    ASSERT_EQ(init(udpRecord(0, "bcast", "x", "tester", 9, "NONE", "192.168.1.255") +
                   udpRecord(1, "all", "x", "tester", 9, "NONE", "255.255.255.255") +
                   udpRecord(2, "nocolon", "x", "tester", 9, "NONE", "127.0.0.1") +
                   udpRecord(3, "ext", "tester", "x", 0, "EXTERNAL", "10.9.9.9") +
                   udpRecord(4, "bad", "x", "tester", 9, "NONE", "not.an.address")),
              IPC_OK)
        << ipcError();
    IPC_CONDUIT_t h = openConduit("bcast");
    EXPECT_STREQ(stat(h).options, "BROADCAST");
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(stat(h).sd, SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1);
    CHAR all[] = "all", bad[] = "bad", nocolon[] = "nocolon";
    EXPECT_EQ(ipc_open(all, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(),
              "ipc_open(all) failed, inet_addr did not like \"255.255.255.255\" as a param");
    EXPECT_EQ(ipc_open(bad, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(),
              "ipc_open(bad) failed, inet_addr did not like \"not.an.address\" as a param");
    // The entry's parameter is overwritten directly, because init always writes an address with a
    // port.
    std::strcpy(ipci_find("nocolon")->param, "127.0.0.1");
    EXPECT_EQ(ipc_open(nocolon, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_open(nocolon) failed, no \":\" found in address");
    // EXTERNAL binds every interface whatever the address says.
    h = openConduit("ext");
    EXPECT_EQ(stat(h).sockAdr.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST_F(IpcTest, OpenTwiceCloseAndReopen) {
    auto [in, out] = udpLoop();
    IPC_CONDUIT_t again = -1;
    CHAR name[] = "loopIn";
    // A second open of an open conduit returns IPC_ALREADY_OPEN and hands back the handle it
    // already has.
    EXPECT_EQ(ipc_open(name, &again), IPC_ALREADY_OPEN);
    EXPECT_EQ(again, in);
    EXPECT_EQ(ipc_close(&in), IPC_OK);
    EXPECT_EQ(stat(in).state, IPC_CONDUIT_CLOSED);
    EXPECT_EQ(stat(in).tmrHandle, nullptr);
    EXPECT_EQ(ipc_close(&in), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because \"loopIn\" is not in open state");
    Msg m(4);
    EXPECT_EQ(ipc_recv(&in, m.get(), 0), IPC_ERROR);
    EXPECT_EQ(ipc_open(name, &again), IPC_OK);
    // After reopening, a send on the input and a receive on the output are refused by direction.
    // The refused receive counts as a receive failure.
    EXPECT_EQ(ipc_send(&in, m.get(), 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed, loopIn is not an output conduit");
    EXPECT_EQ(ipc_recv(&out, m.get(), 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, loopOut is not an input conduit");
    EXPECT_EQ(stat(out).recvFailCnt, 1u);
}

TEST_F(IpcTest, Controls) {
    auto [in, out] = udpLoop();
    // As a C caller hands it over: any int, also none that the enumeration can hold.
    using CtrlFromC = UINT32 (*)(IPC_CONDUIT_t *, int);
    // The function is called through an int-taking pointer so that values outside the enumeration
    // can be passed, as a C caller could.
    const auto ctrlFromC = reinterpret_cast<CtrlFromC>(&ipc_ctrl);
    for (int c : {1, 2, 8, 13, 15, 16, -1, 1000, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(ctrlFromC(&in, c), IPC_ERROR);
        EXPECT_EQ(ipcMessage(), "invalid control " + std::to_string(c));
    }
    EXPECT_EQ(ipc_ctrl(&in, IPC_CONTROL_SP_HEADER_ON), IPC_OK);
    EXPECT_EQ(stat(in).spHeaderFlag, 1);
    EXPECT_EQ(ipc_ctrl(&in, IPC_CONTROL_SM_ZERO_COPY_RECV), IPC_OK);
    EXPECT_EQ(stat(in).smZeroCopyCtrl, 7u);
    EXPECT_EQ(ipc_ctrl(&out, IPC_CONTROL_SET_UDP_SOCKBUF_128K), IPC_OK);
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(stat(out).sd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    // The kernel may report a larger send buffer than was set, so only a lower bound is checked.
    EXPECT_GE(size, 131072);

    // Flush drops every message that is ready.
    Msg m(10);
    // Three messages are waiting when the flush runs, and the following zero-timeout receive finds
    // none.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipc_send(&out, m.get(), 1000), IPC_OK);
    EXPECT_EQ(ipc_ctrl(&in, IPC_CONTROL_FLUSH), IPC_OK);
    RecvMsg r;
    EXPECT_EQ(ipc_recv(&in, &r.m, 0), IPC_TIMEOUT);
    // Modes stay across close and reopen.
    ipc_ctrl(&in, IPC_CONTROL_CONTIGUOUS_ON);
    ipc_close(&in);
    in = openConduit("loopIn");
    EXPECT_EQ(stat(in).contiguousMsg, IPC_CONTROL_CONTIGUOUS_ON);
}

TEST_F(IpcTest, PrintFormatsIntoTheBodyWithinItsLength) {
    auto [in, out] = udpLoop();
    Msg m(12);
    std::memset(m->body, '#', 12);
    // The text is cut to fit the body's 12 bytes. After the four kept '#', the last 8 bytes hold
    // "value 4" and a NUL.
    ASSERT_EQ(ipc_print(&out, m.get(), "value %d and more text", 42), IPC_OK) << ipcError();
    RecvMsg r;
    ASSERT_EQ(ipc_recv(&in, &r.m, 1000), IPC_OK);
    ASSERT_EQ(r.m.head.len, 12u);
    EXPECT_EQ(std::memcmp(r.m.body, "####value 4\0", 12), 0);  // cut to the 8 bytes after the four
}

TEST_F(IpcTest, TcpOpenPreparesOnly) {
    UdpSocket portSource;  // a free port number for the listener
    Fields f = {{"name", "stream"},   {"input", "tester"},     {"type", "tcp"},
                {"direction", "uni"}, {"ipAddr", "127.0.0.1"}, {"port", "0"},
                {"options", "NONE"},  {"output", "%s :x;"}};
    ASSERT_EQ(init(record(0, f)), IPC_OK);
    IPC_CONDUIT_t h = -1;
    CHAR name[] = "stream";
    // A tcp open creates the socket but leaves the conduit unopened, so send and close are both
    // refused as not open.
    ASSERT_EQ(ipc_open(name, &h), IPC_OK) << ipcError();
    EXPECT_EQ(stat(h).state, IPC_STATE_NULL);
    EXPECT_GT(stat(h).sd, 0);
    Msg m(4);
    EXPECT_EQ(ipc_send(&h, m.get(), 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because \"stream\" is not in open state");
    EXPECT_EQ(ipc_close(&h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc func failed because \"stream\" is not in open state");
}

// ---- pipes, files, standard output --------------------------------------------------------------

TEST_F(IpcTest, PipeCarriesMessagesAndTimesOut) {
    const std::string fifo = path("ctl.fifo").string();
    ASSERT_EQ(init(pathRecord(0, "pin", "pipe", "tester", "x", fifo) +
                   pathRecord(1, "pout", "pipe", "x", "tester", fifo)),
              IPC_OK);
    IPC_CONDUIT_t in = -1, out = -1;
    // The opens meet: a reader waits for a writer and the other way round.
    std::thread reader([&] {
        CHAR n[] = "pin";
        EXPECT_EQ(ipc_open(n, &in), IPC_OK) << ipcError();
    });
    for (int i = 0; i < 200; ++i) {
        struct stat st {};
        if (lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CHAR n[] = "pout";
    ASSERT_EQ(ipc_open(n, &out), IPC_OK) << ipcError();
    reader.join();

    RecvMsg r;
    EXPECT_EQ(ipc_recv(&in, &r.m, 0), IPC_TIMEOUT);
    EXPECT_EQ(ipc_recv(&in, &r.m, 30), IPC_TIMEOUT);
    EXPECT_EQ(ipcMessage(), "pin: timed out");

    // A body larger than the pipe holds needs the reader while it is written.
    Msg big(70000, 4);
    // The send runs in its own thread because its write blocks until the receive drains the pipe.
    std::thread writer([&] { EXPECT_EQ(ipc_send(&out, big.get(), 5000), IPC_OK) << ipcError(); });
    ASSERT_EQ(ipc_recv(&in, &r.m, 5000), IPC_OK) << ipcError();
    writer.join();
    ASSERT_EQ(r.m.head.len, 70000u);
    EXPECT_EQ(std::memcmp(r.m.body, big->body, 70000), 0);

    Msg m(30);
    ASSERT_EQ(ipc_send(&out, m.get(), 0), IPC_OK);
    r.drop();
    // A length limit of 10 is below the 30-byte body, so the receive is refused.
    r.m.head.len = 10;
    EXPECT_EQ(ipc_recv(&in, &r.m, 100), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, body too big: exp:10 act:30");

    // A reader that went away: the write fails, the process lives on.
    ASSERT_EQ(ipc_close(&in), IPC_OK);
    // With the reader closed, the write fails with EPIPE. No SIGPIPE is left pending for this
    // thread.
    EXPECT_EQ(ipc_send(&out, m.get(), 100), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_send failed, write: Broken pipe");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(ipc_close(&out), IPC_OK);
}

TEST_F(IpcTest, PipeInputRemovesOnlyANamedPipe) {
    const std::string file = path("precious.txt").string();
    cfgtest::writeFile(file, "keep me");
    // The pipe input's mkfifo finds a regular file at the path. The open fails, the file keeps its
    // contents and the timer is released.
    ASSERT_EQ(init(pathRecord(0, "pin", "pipe", "tester", "x", file)), IPC_OK);
    IPC_CONDUIT_t h = -1;
    CHAR n[] = "pin";
    EXPECT_EQ(ipc_open(n, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_open(pin) failed, mkfifo: File exists");
    EXPECT_EQ(cfgtest::readFile(file), "keep me");
    EXPECT_EQ(stat(1).tmrHandle, nullptr);

    CHAR o[] = "pout";
    ASSERT_EQ(init(pathRecord(0, "pout", "pipe", "x", "tester", path("none").string())), IPC_OK);
    // An output pipe does not create the path, so its open fails when nothing is there.
    EXPECT_EQ(ipc_open(o, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_open(pout) failed, open: No such file or directory");
}

TEST_F(IpcTest, FileConduitWritesAndReadsMessages) {
    const std::string file = path("record.bin").string();
    const std::string link = path("link.bin").string();
    ASSERT_EQ(init(pathRecord(0, "fout", "file", "x", "tester", file) +
                   pathRecord(1, "fin", "file", "tester", "x", file)),
              IPC_OK);
    // The file holds old contents before the output is opened. The size checked below is only the
    // two messages, so the open replaces those contents.
    cfgtest::writeFile(file, "old contents");
    IPC_CONDUIT_t out = openConduit("fout");
    Msg a(5, 1), b(40000, 2);
    ASSERT_EQ(ipc_send(&out, a.get(), 0), IPC_OK);
    ASSERT_EQ(ipc_send(&out, b.get(), 0), IPC_OK);
    ipc_close(&out);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Each message is written as its 176-byte image followed by its body.
    EXPECT_EQ(st.st_size, 176 + 5 + 176 + 40000);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    IPC_CONDUIT_t in = openConduit("fin");
    RecvMsg r;
    ASSERT_EQ(ipc_recv(&in, &r.m, 0), IPC_OK);
    EXPECT_EQ(r.m.head.len, 5u);
    r.drop();
    ASSERT_EQ(ipc_recv(&in, &r.m, 0), IPC_OK);
    EXPECT_EQ(std::memcmp(r.m.body, b->body, 40000), 0);
    r.drop();
    // At end of file the header read gets 0 bytes and is reported as a short header read.
    EXPECT_EQ(ipc_recv(&in, &r.m, 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, short hdr read: exp:176 act:0");

    // A cut file: the body ends early.
    ipc_close(&in);
    // Cutting the file to 179 bytes leaves a whole header but only 3 of the 5 body bytes.
    truncate(file.c_str(), 176 + 3);
    in = openConduit("fin");
    EXPECT_EQ(ipc_recv(&in, &r.m, 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, short body read: exp:5 act:3");
    EXPECT_EQ(r.m.body, nullptr);
}

TEST_F(IpcTest, StdioOutputWritesTheImage) {
    ASSERT_EQ(init(record(0, {{"name", "out"},
                              {"input", "x"},
                              {"type", "stdio"},
                              {"direction", "uni"},
                              {"output", "%s :tester;"}})),
              IPC_OK);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        // The child's standard output becomes the pipe's write end. _exit then ends the child
        // without running exit handlers or flushing stdio buffers copied from the parent.
        dup2(p[1], 1);
        IPC_CONDUIT_t h = -1;
        CHAR n[] = "out";
        Msg m(7);
        std::strcpy(static_cast<char *>(m->body), "stdio!");
        _exit(ipc_open(n, &h) == IPC_OK && ipc_send(&h, m.get(), 1000) == IPC_OK ? 0 : 1);
    }
    // The parent closes its write end, so the read loop sees end of file once the child exits.
    close(p[1]);
    std::vector<UINT8> got(1000);
    size_t total = 0;
    for (ssize_t n; (n = read(p[0], got.data() + total, got.size() - total)) > 0;) total += n;
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // 183 = the 176-byte image + the 7-byte body "stdio!" with its NUL. The to field at offset 36
    // holds the conduit's input process, "x".
    ASSERT_EQ(total, 183u);
    EXPECT_STREQ(reinterpret_cast<char *>(got.data() + 176), "stdio!");
    EXPECT_STREQ(reinterpret_cast<char *>(got.data() + 36), "x");
}

}  // namespace

namespace {

using namespace ipctest;

TEST(IpcWaits, LongTimeoutsAreCapped) {
    // IPC_WAIT_FOREVER maps to poll's -1 and 0 to a single check. Very long waits are capped near
    // IPC_MAX_TIMEOUT_MS, and a 50 ms wait never reports more than 50.
    EXPECT_EQ(IpcDeadline(IPC_WAIT_FOREVER).pollMs(), -1);
    EXPECT_EQ(IpcDeadline(0).pollMs(), 0);
    EXPECT_LE(IpcDeadline(0xFFFFFFFEu).pollMs(), static_cast<int>(IPC_MAX_TIMEOUT_MS));
    EXPECT_GT(IpcDeadline(0xFFFFFFFEu).pollMs(), static_cast<int>(IPC_MAX_TIMEOUT_MS) - 1000);
    EXPECT_LE(IpcDeadline(50).pollMs(), 50);
}

// The handler does nothing. It exists so that SIGUSR1 interrupts the wait instead of ending the
// process.
void noop(int) {}

TEST(IpcWaits, InterruptedWaitsGoOn) {
    // A handler without SA_RESTART makes every signal interrupt the wait.
    struct sigaction sa {};
    sa.sa_handler = noop;
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::atomic<bool> done{false};
    // The waiting thread is captured so that each signal reaches it and no other thread.
    pthread_t waiter = pthread_self();
    std::thread kicker([&] {
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const CHAR *why = nullptr;
    CHAR buf[kErrnoTextLen];
    auto start = std::chrono::steady_clock::now();
    // Even with a signal every 5 ms, the wait must last its full 200 ms: an interruption neither
    // ends it early nor starts the timeout again.
    EXPECT_EQ(ipci_waitFd(p[0], IpcWait::Read, IpcDeadline(200), &why, buf), IPC_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    UINT8 data[8];
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(p[1], "abcd", 4), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(p[1], "efgh", 4), 4);
    });
    // The two 4-byte writes, 50 ms apart, must be put together into 8 bytes despite the short
    // first read and the interruptions.
    IpcIo io = ipci_readFull(p[0], data, sizeof data, IpcDeadline(2000), true);
    writer.join();
    done = true;
    kicker.join();
    EXPECT_EQ(io.code, IPC_OK);
    EXPECT_EQ(io.done, 8u);  // finished across the partial read and the interruptions
    EXPECT_EQ(std::memcmp(data, "abcdefgh", 8), 0);
    // The old handler is restored only after the kicker has stopped, so no SIGUSR1 arrives under
    // the default action, which ends the process.
    sigaction(SIGUSR1, &old, nullptr);
    close(p[0]);
    close(p[1]);
}

}  // namespace
