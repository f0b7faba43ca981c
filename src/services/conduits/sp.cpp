// Serial ports: opens the device and puts the line settings into effect through the terminal
// interface. Used by the conduit layer for conduits of type sp and usb.
#include "sp.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "cboundary.hpp"
#include "err.hpp"

namespace {

// Holds the module's last code and text. Every refusal below records into it through fail(), whose
// result is the code the callers then return.
constinit ModuleError SPi_error{"sp", "NULL"};
// Changed only by sp_debug. When it is SP_TRUE, sp_init prints the terminal settings before and
// after applySettings.
constinit SP_BOOLEAN_t SPi_debug = SP_FALSE;

// The only speeds applySettings accepts. A value not listed is refused before any cfset call; for
// example, 9600 written as a plain number rather than as code 13 is refused.
constexpr SP_PORT_SPEED_t kSpeeds[] = {
    SP_1200_BAUD,    SP_2400_BAUD,    SP_4800_BAUD,    SP_9600_BAUD,    SP_19200_BAUD,
    SP_38400_BAUD,   SP_57600_BAUD,   SP_115200_BAUD,  SP_230400_BAUD,  SP_460800_BAUD,
    SP_500000_BAUD,  SP_576000_BAUD,  SP_921600_BAUD,  SP_1000000_BAUD, SP_1152000_BAUD,
    SP_1500000_BAUD, SP_2000000_BAUD, SP_2500000_BAUD, SP_3000000_BAUD, SP_3500000_BAUD,
    SP_4000000_BAUD,
};

// Retries while a signal interrupts the open (EINTR), so the caller sees either a descriptor or a
// real failure as -1. O_NOCTTY keeps the port from becoming the controlling terminal.
int openDevice(const CHAR *path) {
    int fd;
    do fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void printSettings(const CHAR *path, const struct termios &t) {
    // Format strings for the first 17 control characters, listed in the index order that the first
    // loop assumes.
    static constexpr const CHAR *kNames[] = {
        "c_cc[VINTR]    = %3d\n", "c_cc[VQUIT]    = %3d\n", "c_cc[VERASE]   = %3d\n",
        "c_cc[VKILL]    = %3d\n", "c_cc[VEOF]     = %3d\n", "c_cc[VTIME]    = %3d\n",
        "c_cc[VMIN]     = %3d\n", "c_cc[VSWTC]    = %3d\n", "c_cc[VSTART]   = %3d\n",
        "c_cc[VSTOP]    = %3d\n", "c_cc[VSUSP]    = %3d\n", "c_cc[VEOL]     = %3d\n",
        "c_cc[VREPRINT] = %3d\n", "c_cc[VDISCARD] = %3d\n", "c_cc[VWERASE]  = %3d\n",
        "c_cc[VLNEXT]   = %3d\n", "c_cc[VEOL2]    = %3d\n",
    };
    std::printf("\n");
    std::printf("device name is %s\n", path);
    std::printf("input mode flags:       c_iflag = 0o%o\n", static_cast<unsigned>(t.c_iflag));
    std::printf("output mode flags:      c_oflag = 0o%o\n", static_cast<unsigned>(t.c_oflag));
    std::printf("control mode flags:     c_cflag = 0o%o\n", static_cast<unsigned>(t.c_cflag));
    std::printf("local mode flags:       c_lflag = 0o%o\n", static_cast<unsigned>(t.c_lflag));
    std::printf("line discipline flags:  c_line  = 0x%x\n", static_cast<unsigned>(t.c_line));
    std::printf("control characters:\n");
    for (int i = 0; i < 17; ++i) std::printf(kNames[i], static_cast<int>(t.c_cc[i]));
    // Indices 17 to 19 have no name here, so they are printed by number, and only while they stay
    // below NCCS.
    for (int i = 17; i < 20 && i < NCCS; ++i)
        std::printf("c_cc[%d]       = %3d\n", i, static_cast<int>(t.c_cc[i]));
    std::printf("\n");
}

// An enumerated setting as the number the caller stored: callers in C may hand over any value.
template <class E>
long raw(const E &e) {
    // Copies the bytes instead of converting the enum. A value outside the enumerators that a C
    // caller stored comes back unchanged, so the checks below can refuse it.
    std::underlying_type_t<E> v;
    std::memcpy(&v, &e, sizeof v);
    return static_cast<long>(v);
}

// Puts the settings into t; SP_ERROR with the message for a refused value.
UINT32 applySettings(const SP_PORT_SETTINGS_t &s, struct termios &t) {
    bool known = false;
    // Linear search: known stays true once any entry matches.
    for (SP_PORT_SPEED_t sp : kSpeeds) known = known || sp == raw(s.speed);
    if (!known)
        return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid port speed", raw(s.speed));
    // The speed codes are the terminal interface's own speed_t values, so they pass through
    // unchanged.
    cfsetispeed(&t, static_cast<speed_t>(raw(s.speed)));
    cfsetospeed(&t, static_cast<speed_t>(raw(s.speed)));

    switch (raw(s.parity)) {
        case SP_NO_PARITY:
            t.c_cflag &= ~static_cast<tcflag_t>(PARENB);
            break;
        case SP_EVEN_PARITY:
            t.c_cflag |= PARENB;
            t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
            break;
        case SP_ODD_PARITY:
            t.c_cflag |= PARENB | PARODD;
            break;
        default:
            return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid parity", raw(s.parity));
    }
    // Only values outside 0..2 are refused. Within that range the value has no further effect.
    if (raw(s.stopBit) < 0 || raw(s.stopBit) > SP_TWO_STOP_BITS)
        return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid number of stop bits",
                              raw(s.stopBit));
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);  // one stop bit for every value

    if (const long bits = raw(s.dataBits);
        bits != SP_5_BITS && bits != SP_6_BITS && bits != SP_7_BITS && bits != SP_8_BITS)
        return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid number of data bits",
                              raw(s.dataBits));
    // The dataBits values are CSIZE bit patterns, so the field is cleared and the value ORed in.
    // For example, SP_8_BITS (48) selects 8-bit characters.
    t.c_cflag =
        (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | static_cast<tcflag_t>(raw(s.dataBits));

    // CREAD enables the receiver and CLOCAL ignores the modem control lines. IGNCR drops received
    // carriage returns unless a later step clears it.
    t.c_cflag |= CREAD | CLOCAL;
    t.c_iflag |= IGNCR;

    switch (raw(s.inputOutput)) {
        case SP_RAW:
            // Input is neither line-buffered, echoed nor turned into signals, and output
            // processing is off. The other input flags keep the values read from the device.
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
            t.c_oflag = 0;
            break;
        case SP_RAW_SYSTEM:
            // cfmakeraw also clears IGNCR and parity and sets 8-bit characters, replacing what the
            // steps above chose. The flow-control switches after it still apply.
            cfmakeraw(&t);
            break;
        case SP_CANONICAL:
            t.c_lflag |= ICANON | ISIG;
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE);
            t.c_oflag = OPOST;
            break;
        default:
            return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid input_output type",
                                  raw(s.inputOutput));
    }
    switch (raw(s.softwareFlowControl)) {
        case SP_ENABLED:
            t.c_iflag |= IXON | IXOFF | IXANY;
            break;
        case SP_DISABLED:
            t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
            break;
        default:
            return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid softwareFlowControl type",
                                  raw(s.softwareFlowControl));
    }
    switch (raw(s.hardwareFlowControl)) {
        case SP_ENABLED:
            t.c_cflag |= CRTSCTS;
            break;
        case SP_DISABLED:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            break;
        default:
            return SPi_error.fail(__LINE__, SP_ERROR, "%ld is invalid hardwareFlowControl type",
                                  raw(s.hardwareFlowControl));
    }
    return SP_OK;
}

}  // namespace

UINT32 sp_init(SP_PORT_SETTINGS_t *portSettings, SINT32 *comPort) SYS_NOEXCEPT {
    return cBoundary(SPi_error, SP_ERROR, [&]() -> UINT32 {
        // Storing -1 first means every failure path below leaves *comPort at -1.
        if (comPort != nullptr) *comPort = -1;
        if (portSettings == nullptr || comPort == nullptr)
            return SPi_error.fail(__LINE__, SP_ERROR, "sp_init called with null pointer");
        const SP_PORT_SETTINGS_t &s = *portSettings;
        CHAR path[32] = "";
        int fd = -1;
        // A named device is tried first, and an empty name or a failed open falls back to the
        // numbered port. For example, devName "ttyUSB0" opens "/dev/ttyUSB0". The %.* bound keeps
        // the read inside devName even without a NUL.
        if (s.devName[0] != '\0') {
            std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(sizeof s.devName),
                          s.devName);
            fd = openDevice(path);
        }
        if (fd < 0) {
            // The fallback path ends in one character computed from port. For example, usb SP_TRUE
            // with SP_COM1 gives "/dev/ttyUSB1".
            std::snprintf(path, sizeof path, "%s%c",
                          raw(s.usb) == SP_TRUE ? "/dev/ttyUSB" : "/dev/ttyS",
                          static_cast<CHAR>('0' + raw(s.port)));
            fd = openDevice(path);
            if (fd < 0)
                return SPi_error.fail(__LINE__, SP_ERROR, "Cannot open %s, status is %d.", path,
                                      fd);
        }
        // The current settings are read and then modified, so any flag that applySettings does not
        // touch keeps its present value.
        struct termios t {};
        if (tcgetattr(fd, &t) != 0) {
            CHAR buf[kErrnoTextLen];
            UINT32 rc = SPi_error.fail(__LINE__, SP_ERROR, "tcgetattr(%s) failed, %s", path,
                                       errnoText(errno, buf));
            ::close(fd);
            return rc;
        }
        if (SPi_debug == SP_TRUE) printSettings(path, t);
        if (UINT32 rc = applySettings(s, t); rc != SP_OK) {
            ::close(fd);  // a refused setting leaves no device open
            return rc;
        }
        if (SPi_debug == SP_TRUE) printSettings(path, t);
        // The settings take effect at once. O_NONBLOCK is added to the existing status flags, so
        // reads do not wait. Then pending input and output are discarded.
        tcsetattr(fd, TCSANOW, &t);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        tcflush(fd, TCIOFLUSH);
        *comPort = fd;
        return SP_OK;
    });
}

UINT32 sp_debug(SP_BOOLEAN_t debug) SYS_NOEXCEPT {
    return cBoundary(SPi_error, SP_ERROR, [&]() -> UINT32 {
        // Any value other than SP_TRUE, including one outside the enum, turns the printing off.
        SPi_debug = raw(debug) == SP_TRUE ? SP_TRUE : SP_FALSE;
        return SP_OK;
    });
}

UINT32 sp_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    return cBoundary(SPi_error, SP_ERROR, [&]() -> UINT32 {
        SPi_error.handOut(lastRetCode, lastErrorStr);
        return SP_OK;
    });
}
