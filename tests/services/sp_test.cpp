// Serial-port module and serial conduits, with a pseudo-terminal standing in for the device.
#include "sp.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc_fixture.h"
#include "ipc_internal.h"

namespace {

using namespace ipctest;

// Fetches the last sp error text and reduces it to its "sp" message, or returns the raw text when
// it does not have that form.
std::string spMessage() {
    CHAR *text = nullptr;
    sp_error(nullptr, &text);
    return errorMessage(text, "sp").value_or(text);
}

// A pseudo-terminal pair; devName is the slave below "/dev/" ("pts/N").
class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[64];
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        // The slave path must start with "/dev/"; devName_ keeps the rest because sp puts "/dev/"
        // in front, as the debug print shows.
        ASSERT_EQ(std::strncmp(name, "/dev/", 5), 0);
        devName_ = name + 5;
        // The name and its terminator must fit devName, since settings() copies it there with
        // strcpy.
        ASSERT_LT(devName_.size(), sizeof(SP_PORT_SETTINGS_t{}.devName));
    }
    void TearDown() override {
        close(master_);
        close(slave_);
    }

    // The baseline is 19200 baud, 7 data bits, odd parity, two stop bits, raw mode, software flow
    // control on and hardware off; each test changes fields from here.
    SP_PORT_SETTINGS_t settings() const {
        SP_PORT_SETTINGS_t s{};
        std::strcpy(s.devName, devName_.c_str());
        s.speed = SP_19200_BAUD;
        s.dataBits = SP_7_BITS;
        s.parity = SP_ODD_PARITY;
        s.stopBit = SP_TWO_STOP_BITS;
        s.inputOutput = SP_RAW;
        s.hardwareFlowControl = SP_DISABLED;
        s.softwareFlowControl = SP_ENABLED;
        return s;
    }

    // Everything the master side can read within 1 s.
    std::vector<UINT8> drain(size_t want) const {
        std::vector<UINT8> got;
        UINT8 buf[4096];
        // Each wait lasts up to 1 s. The loop stops on timeout, on a failed read or once want
        // bytes have arrived, so it can return fewer or more bytes than want.
        while (got.size() < want) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    int master_ = -1, slave_ = -1;
    std::string devName_;
};

// The flags sp_init put into effect, as its debug print shows them after the change (a
// pseudo-terminal keeps its own character size and parity, so the device cannot tell).
struct Flags {
    unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
};
Flags flagsAfter(const std::string &debugOut) {
    Flags f;
    // rfind takes the last print block, the one written after the change.
    size_t at = debugOut.rfind("input mode flags:");
    EXPECT_NE(at, std::string::npos);
    // The four flag words are read as octal from the fixed print layout.
    std::sscanf(debugOut.c_str() + at,
                "input mode flags:       c_iflag = 0o%o\noutput mode flags:      c_oflag = "
                "0o%o\ncontrol mode flags:     c_cflag = 0o%o\nlocal mode flags:       c_lflag = "
                "0o%o",
                &f.iflag, &f.oflag, &f.cflag, &f.lflag);
    return f;
}

TEST_F(Pty, InitAppliesTheSettings) {
    SP_PORT_SETTINGS_t s = settings();
    SINT32 fd = -1;
    sp_debug(SP_TRUE);
    testing::internal::CaptureStdout();
    UINT32 rc = sp_init(&s, &fd);
    Flags f = flagsAfter(testing::internal::GetCapturedStdout());
    // Debug is switched off before the ASSERTs, so a failure cannot leave it on for later tests.
    sp_debug(SP_FALSE);
    ASSERT_EQ(rc, SP_OK) << spMessage();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(f.cflag & CSIZE, static_cast<unsigned>(CS7));
    EXPECT_TRUE(f.cflag & PARENB);
    EXPECT_TRUE(f.cflag & PARODD);
    EXPECT_FALSE(f.cflag & CSTOPB);  // two stop bits asked, one set
    EXPECT_TRUE(f.cflag & CREAD);
    EXPECT_TRUE(f.cflag & CLOCAL);
    EXPECT_FALSE(f.cflag & CRTSCTS);
    termios t{};
    // Speed and the input, local and output flags are checked on the device, which keeps them.
    ASSERT_EQ(tcgetattr(fd, &t), 0);  // what the device took
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_TRUE(t.c_iflag & IGNCR);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_TRUE(t.c_iflag & IXANY);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(t.c_oflag, 0u);
    // sp_init opens the device non-blocking.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);

    // The second pass flips every choice: even parity, canonical mode, hardware flow control on
    // and software off.
    s.parity = SP_EVEN_PARITY;
    s.inputOutput = SP_CANONICAL;
    s.hardwareFlowControl = SP_ENABLED;
    s.softwareFlowControl = SP_DISABLED;
    sp_debug(SP_TRUE);
    testing::internal::CaptureStdout();
    rc = sp_init(&s, &fd);
    f = flagsAfter(testing::internal::GetCapturedStdout());
    sp_debug(SP_FALSE);
    ASSERT_EQ(rc, SP_OK) << spMessage();
    EXPECT_TRUE(f.cflag & PARENB);
    EXPECT_FALSE(f.cflag & PARODD);
    EXPECT_TRUE(f.cflag & CRTSCTS);
    EXPECT_FALSE(f.iflag & IXON);
    EXPECT_TRUE(f.lflag & ICANON);
    EXPECT_FALSE(f.lflag & ECHO);
    // In canonical mode only output post-processing is set.
    EXPECT_EQ(f.oflag, static_cast<unsigned>(OPOST));
    close(fd);
}

// Stores a number that is no enumerator, as a C caller may.
template <class E>
void setRaw(E &field, int value) {
    // The int's bytes are copied into the enum field, so a value outside the enumerators reaches
    // sp_init as stored.
    std::memcpy(&field, &value, sizeof field);
}

TEST_F(Pty, RefusedSettings) {
    struct Case {
        void (*set)(SP_PORT_SETTINGS_t &);
        const char *message;
    } cases[] = {
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.speed, 10); }, "10 is invalid port speed"},
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.stopBit, 3); }, "3 is invalid number of stop bits"},
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.dataBits, 8); }, "8 is invalid number of data bits"},
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.parity, 3); }, "3 is invalid parity"},
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.inputOutput, 3); }, "3 is invalid input_output type"},
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.softwareFlowControl, 2); },
         "2 is invalid softwareFlowControl type"},
        {[](SP_PORT_SETTINGS_t &s) { setRaw(s.hardwareFlowControl, 2); },
         "2 is invalid hardwareFlowControl type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        SP_PORT_SETTINGS_t s = settings();
        // Each case changes exactly one field of the baseline.
        c.set(s);
        // fd starts at a non-negative value so the check below shows sp_init writes -1 on refusal.
        SINT32 fd = 123;
        EXPECT_EQ(sp_init(&s, &fd), SP_ERROR);
        EXPECT_EQ(spMessage(), c.message);
        EXPECT_EQ(fd, -1);  // the device is closed again
    }
    // The lowest and highest speeds are both accepted.
    for (SP_PORT_SPEED_t ok : {SP_1200_BAUD, SP_4000000_BAUD}) {
        SP_PORT_SETTINGS_t s = settings();
        s.speed = ok;
        SINT32 fd = -1;
        EXPECT_EQ(sp_init(&s, &fd), SP_OK) << spMessage();
        close(fd);
    }
}

TEST(Sp, DeviceNameFallsBackToThePortNumber) {
    SP_PORT_SETTINGS_t s{};
    // With no such device and usb set, sp_init builds the path from /dev/ttyUSB and the port
    // number, 9 here.
    std::strcpy(s.devName, "nosuchdev");
    s.usb = SP_TRUE;
    s.port = SP_COM9;
    SINT32 fd = 5;
    EXPECT_EQ(sp_init(&s, &fd), SP_ERROR);
    EXPECT_EQ(spMessage(), "Cannot open /dev/ttyUSB9, status is -1.");
    EXPECT_EQ(fd, -1);
    UINT32 code = 0;
    CHAR *text = nullptr;
    // sp_error itself succeeds while reporting SP_ERROR as the last code.
    EXPECT_EQ(sp_error(&code, &text), SP_OK);
    EXPECT_EQ(code, SP_ERROR);
}

TEST_F(Pty, DebugPrintsTheSettingsOnlyWhenOn) {
    SP_PORT_SETTINGS_t s = settings();
    SINT32 fd = -1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sp_init(&s, &fd), SP_OK);
    // With debug off, sp_init prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    close(fd);
    sp_debug(SP_TRUE);
    testing::internal::CaptureStdout();
    ASSERT_EQ(sp_init(&s, &fd), SP_OK);
    sp_debug(SP_FALSE);
    std::string out = testing::internal::GetCapturedStdout();
    close(fd);
    // rfind at position 0 tests that the output starts with the device line.
    EXPECT_EQ(out.rfind("\ndevice name is /dev/" + devName_ + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("c_cc[VINTR]    = "), std::string::npos);
    // Control characters print by name where one is known, and by index otherwise.
    EXPECT_NE(out.find("c_cc[17]       = "), std::string::npos);
}

class SerialConduit : public Pty {
  protected:
    void SetUp() override {
        Pty::SetUp();
        // One database per test process: tests of this suite run side by side.
        dir_ = testing::TempDir() + "spconduit." + std::to_string(getpid()) + ".cfg";
        // Record 0 defines the conduit "line" from "device" to "tester" over the pty, type sp, one
        // way, 9600 baud, 8 data bits, no parity, one stop bit and no flow control.
        std::string text = record(0, {{"name", "line"},
                                      {"input", "device"},
                                      {"type", "sp"},
                                      {"direction", "uni"},
                                      {"port", "%d :1;"},
                                      {"devName", devName_},
                                      {"speed", "%d :9600;"},
                                      {"parity", "NONE"},
                                      {"stopBit", "ONE"},
                                      {"rtsCtsFlag", "FALSE"},
                                      {"xonFlag", "FALSE"},
                                      {"dataBits", "%d :8;"},
                                      {"output", "%s :tester;"}});
        cfgtest::writeFile(dir_, text);
        ASSERT_EQ(cfg_init(dir_.c_str()), CFG_OK);
        CHAR me[] = "tester";
        // The process joins ipc as "tester", the record's output side.
        ASSERT_EQ(ipc_init(me), IPC_OK) << ipcError();
    }
    void TearDown() override {
        CHAR nobody[] = "nobody-at-all";
        // ipc is re-initialised under a name that no record here uses, so the next test starts
        // without this conduit.
        ipc_init(nobody);
        std::remove(dir_.c_str());
        Pty::TearDown();
    }
    std::string dir_;
};

TEST_F(SerialConduit, SendsBodyOrHeaderAndBody) {
    IPC_CONDUIT_t h = -1;
    CHAR name[] = "line";
    ASSERT_EQ(ipc_open(name, &h), IPC_OK) << ipcError();
    Msg m(5);
    std::memcpy(m->body, "hello", 5);
    // With the header off, only the body bytes reach the device.
    ASSERT_EQ(ipc_send(&h, m.get(), 1000), IPC_OK) << ipcError();
    std::vector<UINT8> got = drain(5);
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");

    ASSERT_EQ(ipc_ctrl(&h, IPC_CONTROL_SP_HEADER_ON), IPC_OK);
    m->head.id = 0x01020304;
    ASSERT_EQ(ipc_send(&h, m.get(), 1000), IPC_OK) << ipcError();
    // With the header on, a 172-byte header comes before the 5 body bytes.
    got = drain(172 + 5);
    ASSERT_EQ(got.size(), 177u);
    const UINT8 id[] = {4, 3, 2, 1};
    // The id 0x01020304 arrives low byte first.
    EXPECT_EQ(std::memcmp(got.data(), id, 4), 0);
    // Offset 36 of the header holds the record's input name as a NUL-terminated string.
    EXPECT_STREQ(reinterpret_cast<char *>(got.data() + 36), "device");
    EXPECT_EQ(std::string(got.begin() + 172, got.end()), "hello");

    EXPECT_EQ(ipc_close(&h), IPC_OK);
    // After close, the conduit's file descriptor is -1.
    EXPECT_EQ(stat(h).fd, -1);
}

TEST_F(SerialConduit, ReceiveIsNotOffered) {
    CHAR me[] = "device";
    // The process joins as "device", the conduit's input side, and still gets no receive.
    ASSERT_EQ(ipc_init(me), IPC_OK);
    IPC_CONDUIT_t h = -1;
    CHAR name[] = "line";
    ASSERT_EQ(ipc_open(name, &h), IPC_OK) << ipcError();
    RecvMsg r;
    EXPECT_EQ(ipc_recv(&h, &r.m, 0), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_recv failed, this feature is not implemented");
}

TEST_F(SerialConduit, BadParameterTextFailsTheOpen) {
    // Stored parameter text holding only a port makes the settings parse fail inside ipc_open.
    std::strcpy(IPCi_stat.conduit[1].param, "port=1");
    IPC_CONDUIT_t h = -1;
    CHAR name[] = "line";
    EXPECT_EQ(ipc_open(name, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage(), "ipc_open(line) failed, ipci_getSPsetting");
    std::strcpy(IPCi_stat.conduit[1].param,
                "port=9,speed=9600,dataBits=8,parity=0,stopBit=1,rtsCtsFlag=0,xonFlag=0,"
                "devName=nosuchdev");
    // With complete text, a missing device and a USB type, the failure moves to sp_init, and its
    // error text is carried inside the ipc message.
    IPCi_stat.conduit[1].type = IPC_TYPE_USB;
    EXPECT_EQ(ipc_open(name, &h), IPC_ERROR);
    EXPECT_EQ(ipcMessage().rfind("ipc_open(line) failed, sp_init [sp:", 0), 0u) << ipcMessage();
    EXPECT_NE(ipcMessage().find("Cannot open /dev/ttyUSB1, status is -1."), std::string::npos)
        << ipcMessage();
}

}  // namespace
