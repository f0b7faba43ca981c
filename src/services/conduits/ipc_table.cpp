// The conduit table: reads the conduit records of the configuration database into the process's
// table (ipc_init), hands out entries (ipc_condStat) and rewrites a udp/tcp address
// (ipc_updateCond). Used by every other conduit file through ipci_entry and ipci_find.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cboundary.hpp"
#include "cfg.h"
#include "ipc_internal.h"

// The process-wide table. Entries 1..conduitCount hold this process's conduits, and index 0 is
// reachable only through ipci_entry with allowUnused.
IpcTable IPCi_stat;
constinit ModuleError IPCi_error{"ipc"};

namespace {

// Records are looked up by number: record 3 has the key "IPC/conduit3".
constexpr const CHAR *kRecordKey = "IPC/conduit%u";

struct TypeWord {
    const CHAR *word;
    IPC_CONDUIT_TYPE_t type;
};
// Maps a record's type word to the entry's type; addEntry refuses any word not listed here.
constexpr TypeWord kTypeWords[] = {
    {"udp", IPC_TYPE_UDP},   {"pipe", IPC_TYPE_PIPE}, {"stdio", IPC_TYPE_STDIO},
    {"file", IPC_TYPE_FILE}, {"sm", IPC_TYPE_SM},     {"tcp", IPC_TYPE_TCP},
    {"sp", IPC_TYPE_SP},     {"usb", IPC_TYPE_USB},
};

// One record as read (IPCi_PARSED_CONDUIT_t).
struct ParsedConduit {
    CHAR name[IPC_NAME_LEN];
    CHAR input[IPC_NAME_LEN];
    CHAR output[IPC_NAME_LEN];
    CHAR type[IPC_NAME_LEN];
    CHAR dir[IPC_NAME_LEN];
    CHAR param[IPC_NAME_LEN];
    CHAR options[IPC_NAME_LEN];
    UINT32 lineNum;  // the record number: the database reports no line numbers
};

// The value type of the last format word: the first of "f", "d", "x", "s", in this order, that
// the word contains (the database decides the same way).
CHAR formatType() {
    // cfg_getFormat describes the most recent lookup, so callers use this right after their own
    // get and before any other lookup.
    CHAR *format = nullptr;
    if (cfg_getFormat(&format) != CFG_OK || format == nullptr) return '\0';
    for (CHAR letter : {'f', 'd', 'x', 's'})
        if (std::strchr(format, letter) != nullptr) return letter;
    return '\0';
}

// Gives the database's current error text, or an empty text when there is none, so it can go
// straight into a message.
const CHAR *cfgText() {
    CHAR *text = nullptr;
    cfg_error(nullptr, &text);
    return text != nullptr ? text : "";
}

// A block handed out by the database, released on every path.
class CfgBlock {
  public:
    CfgBlock() = default;
    CfgBlock(const CfgBlock &) = delete;
    CfgBlock &operator=(const CfgBlock &) = delete;
    // Releases the block the database handed out on every return path of the lookups below.
    ~CfgBlock() {
        if (block_ != nullptr) cfg_free(&block_);
    }
    // Looks the element up; false when the database fails.
    bool get(const CHAR *key, const CHAR *element) {
        // A count of zero marks a quoted text; a count above zero is the number of values in the
        // block.
        return cfg_getVal(key, element, &block_, &count_) == CFG_OK && block_ != nullptr;
    }
    void *block() const { return block_; }
    UINT32 count() const { return count_; }

  private:
    void *block_ = nullptr;
    UINT32 count_ = 0;
};

// Record lookups. Each stores the element's message (with `what`, the element's label in the
// message) and returns false on failure, including a value of the wrong form.
class RecordReader {
  public:
    explicit RecordReader(UINT32 number) {
        // The 32-byte key holds the prefix plus any UINT32 record number.
        std::snprintf(key_, sizeof key_, kRecordKey, static_cast<unsigned>(number));
    }
    const CHAR *key() const { return key_; }

    // A quoted text, cut to the field.
    template <size_t N>
    bool text(const CHAR *element, const CHAR *what, CHAR (&out)[N]) {
        CfgBlock b;
        if (!b.get(key_, element)) return fail(what, cfgText());
        // A block with values is a number or a list, not a text.
        if (b.count() != 0) return fail(what, "not a quoted text");
        ipci_copyText(out, static_cast<const CHAR *>(b.block()));
        return true;
    }

    // A single number ("%d" or "%x" form).
    bool number(const CHAR *element, const CHAR *what, SINT32 &out) {
        CfgBlock b;
        if (!b.get(key_, element)) return fail(what, cfgText());
        CHAR t = formatType();
        if (b.count() == 0 || (t != 'd' && t != 'x')) return fail(what, "not a number");
        // Only the first value is read, as a raw SINT32 copied out of the block.
        std::memcpy(&out, b.block(), sizeof out);
        return true;
    }

    // "%s" values joined with ", ", cut to the field.
    template <size_t N>
    bool list(const CHAR *element, const CHAR *what, CHAR (&out)[N]) {
        CfgBlock b;
        if (!b.get(key_, element)) return fail(what, cfgText());
        if (b.count() == 0 || formatType() != 's') return fail(what, "not a list of texts");
        // A block of texts is an array of count text pointers.
        auto *const *values = static_cast<CHAR *const *>(b.block());
        size_t used = 0;
        out[0] = '\0';
        // used is clamped to N - 1 when snprintf reports a cut, and that ends the loop. Example:
        // with N = 8 and values "ab", "cdef", "gh", "ab" makes used 2. ", cdef" reports 6, so used
        // becomes 7 and the loop stops, leaving out as "ab, cde".
        for (UINT32 i = 0; i < b.count() && used + 1 < N; ++i) {
            int n = std::snprintf(out + used, N - used, i == 0 ? "%s" : ", %s", values[i]);
            if (n < 0) break;
            used = std::min(used + static_cast<size_t>(n), N - 1);
        }
        return true;
    }

  private:
    // Each failure leaves its message in IPCi_error with the record key and the element's label.
    // It returns false, so the caller's chain of lookups stops at the first failure.
    bool fail(const CHAR *what, const CHAR *why) {
        IPCi_error.fail(__LINE__, IPC_ERROR, "error getting values [%s]%s[%s]", key_, what, why);
        return false;
    }
    CHAR key_[32];
};

// Turns a serial word into the number ipci_getSPSetting expects: 1 for `one`, 2 for `two`, 0 for
// anything else. For parity, "EVEN" gives 2, which is read back as even parity, and "NONE" gives
// 0, no parity.
int serialCode(const CHAR *word, const CHAR *one, const CHAR *two) {
    if (std::strcmp(word, one) == 0) return 1;
    if (two != nullptr && std::strcmp(word, two) == 0) return 2;
    return 0;
}

// The serial elements into the parameter text.
bool readSerial(RecordReader &r, ParsedConduit &p) {
    SINT32 port = 0, speed = 0, dataBits = 0;
    // devName starts as two blanks and stays that way when the element is missing or is not a
    // text.
    CHAR devName[25] = "  ";
    CHAR parity[6], stopBit[6], rtsCts[6], xon[6];
    if (!r.number("port", "name=", port)) return false;
    {
        CfgBlock b;  // optional: two blanks when missing
        if (b.get(r.key(), "devName") && b.count() == 0)
            ipci_copyText(devName, static_cast<const CHAR *>(b.block()));
    }
    if (!r.number("speed", "name=", speed) || !r.text("parity", "name=", parity) ||
        !r.text("stopBit", "name=", stopBit) || !r.text("rtsCtsFlag", "name=", rtsCts) ||
        !r.text("xonFlag", "name=", xon) || !r.number("dataBits", "name=", dataBits))
        return false;
    // The order here has to match the fixed order ipci_getSPSetting parses: port, speed, dataBits,
    // parity, stopBit, rtsCtsFlag, xonFlag. devName comes last, where it is found by search.
    std::snprintf(
        p.param, sizeof p.param, "%s=%d,%s=%d,%s=%d,parity=%d,stopBit=%d,%s=%d,%s=%d,%s=%s", "port",
        port, "speed", speed, "dataBits", dataBits, serialCode(parity, "ODD", "EVEN"),
        serialCode(stopBit, "ONE", "TWO"), "rtsCtsFlag", serialCode(rtsCts, "TRUE", nullptr),
        "xonFlag", serialCode(xon, "TRUE", nullptr), "devName", devName);
    return true;
}

// ipci_parseConduitRecord: false (with the element's message) when the record cannot be read.
bool parseRecord(UINT32 number, ParsedConduit &p) {
    // The whole record is zeroed first. Param and options stay empty for types that set neither,
    // and nothing is left over from the previous record.
    std::memset(&p, 0, sizeof p);
    p.lineNum = number;
    RecordReader r(number);
    if (!r.text("name", "name= ", p.name) || !r.text("input", "input= ", p.input) ||
        !r.text("type", "type= ", p.type) || !r.text("direction", "direction= ", p.dir))
        return false;
    // udp and tcp keep their address and port joined as "addr:port" in param; ipc_updateCond later
    // splits that text at the first colon.
    if (std::strcmp(p.type, "udp") == 0 || std::strcmp(p.type, "tcp") == 0) {
        CHAR addr[IPC_NAME_LEN], port[IPC_NAME_LEN];
        if (!r.text("ipAddr", "ipAddr= ", addr) || !r.text("port", "port= ", port) ||
            !r.text("options", "options= ", p.options))
            return false;
        CHAR joined[2 * IPC_NAME_LEN + 2];
        std::snprintf(joined, sizeof joined, "%s:%s", addr, port);
        // The joined text can be longer than param and is cut to fit it.
        ipci_copyText(p.param, joined);
    } else if (std::strcmp(p.type, "pipe") == 0) {
        if (!r.text("pipeName", "pipe=. ", p.param)) return false;
    } else if (std::strcmp(p.type, "file") == 0) {
        if (!r.text("fileName", "file=. ", p.param)) return false;
    } else if (std::strcmp(p.type, "sm") == 0) {
        SINT32 key = 0, bufSize = 0, bufNum = 0;
        if (!r.number("key", "key=. ", key) || !r.number("bufSize", "bufSize=. ", bufSize) ||
            !r.number("bufNum", "bufNum=. ", bufNum))
            return false;
        // The sm numbers go back into param as text in the "key=,bufSize=,bufNum=" form.
        std::snprintf(p.param, sizeof p.param, "key=%d,bufSize=%d,bufNum=%d ", key, bufSize,
                      bufNum);
    } else if (std::strcmp(p.type, "sp") == 0 || std::strcmp(p.type, "usb") == 0) {
        if (!readSerial(r, p)) return false;
    }
    // The output list is read last, for every type. An unknown type word still gets past this
    // point and is refused only in addEntry.
    return r.list("output", "output= ", p.output);
}

// Adds the record as the next entry; IPC_ERROR (with its message) when it cannot.
UINT32 addEntry(const ParsedConduit &p, IPC_IO_t io) {
    // Entries are numbered from 1, so the table is full once conduitCount reaches
    // IPC_MAX_CONDUITS.
    if (IPCi_stat.conduitCount >= IPC_MAX_CONDUITS)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "number of conduits exceeded - cfg file line %u, conduit %s",
                               static_cast<unsigned>(p.lineNum), p.name);
    // The count is raised before the checks below, so a record refused for its type or direction
    // still takes this slot, and ipc_init stops on that failure.
    IPC_CONDUIT_STAT_t &e = IPCi_stat.conduit[++IPCi_stat.conduitCount];
    ipci_copyText(e.name, p.name);
    const TypeWord *tw = nullptr;
    for (const TypeWord &t : kTypeWords)
        if (std::strcmp(p.type, t.word) == 0) tw = &t;
    if (tw == nullptr)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "unsupported input type \"%s\" - cfg file line %u, conduit %s",
                               p.type, static_cast<unsigned>(p.lineNum), p.name);
    e.type = tw->type;
    if (std::strcmp(p.dir, "uni") == 0) {
        e.dir = IPC_DIR_UNI;
    } else if (std::strcmp(p.dir, "bi") == 0) {
        e.dir = IPC_DIR_BI;
    } else {
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "unsupported direction \"%s\" - cfg file line %u, conduit %s", p.dir,
                               static_cast<unsigned>(p.lineNum), p.name);
    }
    ipci_copyText(e.param, p.param);
    ipci_copyText(e.options, p.options);
    e.io = io;
    // toName holds the record's input process name.
    ipci_copyText(e.toName, p.input);
    // Only sm conduits may be bi-directional; any other type marked "bi" fails after its entry has
    // been filled.
    if (e.dir == IPC_DIR_BI && e.type != IPC_TYPE_SM)
        return IPCi_error.fail(__LINE__, IPC_ERROR,
                               "bi-directional conduits are not yet supported (conduit %s)",
                               e.name);
    return IPC_OK;
}

// Releases whatever a previous table still holds (open conduits, prepared tcp sockets,
// timers), so that a second ipc_init leaks nothing.
void releaseEntries() {
    // Works from the previous conduitCount, so ipc_init must call it before resetting the count.
    // The IPC_MAX_CONDUITS bound keeps the loop inside the array.
    for (UINT32 i = 1; i <= IPCi_stat.conduitCount && i <= IPC_MAX_CONDUITS; ++i)
        ipci_release(IPCi_stat.conduit[i]);
}

}  // namespace

void ipci_resetEntry(IPC_CONDUIT_STAT_t &e) {
    // Zeroes the entry, then sets the sentinels: fd and smid of -1 mean nothing is open, and the
    // receive mutex is made ready.
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    e.state = IPC_STATE_NULL;
    e.type = IPC_TYPE_NULL;
    e.dir = IPC_DIR_NULL;
    e.io = IPC_IO_NULL;
    e.fd = -1;
    e.smid = -1;
    e.sleepTime = IPC_SM_DEFAULT_SLEEP;
    e.log = IPC_CONTROL_LOGGING_OFF;
    e.contiguousMsg = IPC_CONTROL_CONTIGUOUS_OFF;
    pthread_mutex_init(&e.readyToRecv, nullptr);
}

IPC_CONDUIT_STAT_t *ipci_entry(const IPC_CONDUIT_t *conduit, UINT32 line, bool allowUnused) {
    // A null pointer is treated as handle -1, so it fails the range check like any other bad
    // handle.
    IPC_CONDUIT_t h = conduit != nullptr ? *conduit : -1;
    // Callers normally accept 1..IPC_MAX_CONDUITS; allowUnused lets 0 through as well.
    if (h < (allowUnused ? 0 : 1) || h > IPC_MAX_CONDUITS) {
        IPCi_error.fail(line, IPC_ERROR, "ipc func failed because invlaid %s %d received",
                        "conduit index", static_cast<int>(h));
        return nullptr;
    }
    return &IPCi_stat.conduit[h];
}

IPC_CONDUIT_STAT_t *ipci_find(const CHAR *name) {
    if (name == nullptr) return nullptr;
    // A linear search of the filled entries; the first entry with the name is returned.
    for (UINT32 i = 1; i <= IPCi_stat.conduitCount; ++i)
        if (std::strcmp(IPCi_stat.conduit[i].name, name) == 0) return &IPCi_stat.conduit[i];
    return nullptr;
}

UINT32 ipc_init(CHAR *csuName) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        // Entries from an earlier ipc_init are released before the table is cleared.
        releaseEntries();
        ipci_noSigpipeDeath();
        IPCi_stat.init = 0;
        IPCi_stat.conduitCount = 0;
        for (IPC_CONDUIT_STAT_t &e : IPCi_stat.conduit) ipci_resetEntry(e);
        ipci_copyText(IPCi_stat.csuName, csuName);
        if (csuName == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_init called without a process name");

        bool added = false;
        ParsedConduit p;
        // Record numbers 0 through IPC_MAX_RECORD are tried. A record that cannot be read is
        // skipped, but its message stays in IPCi_error.
        for (UINT32 n = 0; n <= IPC_MAX_RECORD; ++n) {
            if (!parseRecord(n, p)) continue;  // skipped; its text stays
            IPC_IO_t io = IPC_IO_NULL;
            // Input takes precedence over output. Output matches when the process name appears
            // anywhere in the output text as a substring, or when the text contains '*'. For
            // "logger", the lists "logger, display" and "mylogger2" both match.
            if (std::strcmp(p.input, csuName) == 0)
                io = IPC_IO_INPUT;
            else if (std::strstr(p.output, csuName) != nullptr || std::strchr(p.output, '*'))
                io = IPC_IO_OUTPUT;
            if (io == IPC_IO_NULL) continue;
            // The first entry that cannot be added ends ipc_init with its error, and init stays 0.
            if (UINT32 rc = addEntry(p, io); rc != IPC_OK) return rc;
            added = true;
        }
        // When no record names this process, the code is set without a message and init stays 0.
        if (!added) {
            IPCi_error.setCode(IPC_ERROR);
            return IPC_ERROR;
        }
        // init becomes 1 only after at least one entry has been added.
        IPCi_stat.init = 1;
        return IPC_OK;
    });
}

IPC_CONDUIT_STAT_t *ipci_entryInRange(const IPC_CONDUIT_t *conduit, UINT32 line) {
    // A handle other than -1 that lies outside 0..IPC_MAX_CONDUITS is reported here as out of
    // range. -1 and a null pointer go on to ipci_entry, which refuses them with its own message.
    if (conduit != nullptr && *conduit != -1 && (*conduit < 0 || *conduit > IPC_MAX_CONDUITS)) {
        IPCi_error.fail(line, IPC_ERROR, "conduit out of range %d", static_cast<int>(*conduit));
        return nullptr;
    }
    return ipci_entry(conduit, line, true);
}

UINT32 ipc_condStat(IPC_CONDUIT_t *conduit, IPC_CONDUIT_STAT_t *stat) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        IPC_CONDUIT_STAT_t *e = ipci_entryInRange(conduit, __LINE__);
        if (e == nullptr) return IPC_ERROR;
        if (stat == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR, "ipc_condStat called with null pointer");
        // A transport that has a refresh updates the entry before the copy, so the copy reflects
        // the refresh.
        if (const IpcTransport *t = ipci_transport(e->type);
            t != nullptr && t->refreshStat != nullptr)
            t->refreshStat(*e);
        // The caller receives a byte copy of the whole entry.
        std::memcpy(static_cast<void *>(stat), e, sizeof *stat);
        return IPC_OK;
    });
}

UINT32 ipc_updateCond(CHAR *condName, CHAR *ipAddr, UINT32 *port) SYS_NOEXCEPT {
    return cBoundary(IPCi_error, IPC_ERROR, [&]() -> UINT32 {
        // At least one of address and port has to be given.
        if (ipAddr == nullptr && port == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR,
                                   "nothing can be modified for \"%s\" conduit",
                                   condName != nullptr ? condName : "");
        IPC_CONDUIT_STAT_t *e = ipci_find(condName);
        if (e == nullptr)
            return IPCi_error.fail(__LINE__, IPC_ERROR, "\"%s\" conduit not found in the list",
                                   condName != nullptr ? condName : "");
        CHAR copy[IPC_NAME_LEN];
        ipci_copyText(copy, e->param);
        CHAR *colon = std::strchr(copy, ':');
        // param must read "addr:port" with text on both sides of the first colon. Otherwise the
        // part before the colon goes into the message.
        if (colon == nullptr || colon == copy || colon[1] == '\0') {
            if (colon != nullptr) *colon = '\0';
            return IPCi_error.fail(__LINE__, IPC_ERROR, "unable to parse conduit param (%s)", copy);
        }
        *colon = '\0';
        const CHAR *oldAddr = copy;
        const CHAR *oldPort = colon + 1;
        CHAR fresh[2 * IPC_NAME_LEN + 16];
        // Example: for param "host:5000", a port of 6000 alone gives "host:6000", and an ipAddr of
        // "peer" alone gives "peer:5000". With both given, the old param only has to parse.
        if (ipAddr != nullptr && port != nullptr)
            std::snprintf(fresh, sizeof fresh, "%s:%u", ipAddr, static_cast<unsigned>(*port));
        else if (ipAddr != nullptr)
            std::snprintf(fresh, sizeof fresh, "%s:%s", ipAddr, oldPort);
        else
            std::snprintf(fresh, sizeof fresh, "%s:%u", oldAddr, static_cast<unsigned>(*port));
        // The rewritten text is cut to fit param.
        ipci_copyText(e->param, fresh);
        return IPC_OK;
    });
}

bool ipci_getSPSetting(const CHAR *param, SP_PORT_SETTINGS_t &s) {
    // Zeroed first, so devName stays empty when param has no devName.
    std::memset(&s, 0, sizeof s);
    // "port=%d,speed=%d,dataBits=%d,parity=%d,stopBit=%d,rtsCtsFlag=%d,xonFlag=%d"
    static constexpr const CHAR *kNames[] = {
        "port=", "speed=", "dataBits=", "parity=", "stopBit=", "rtsCtsFlag=", "xonFlag="};
    int v[7];
    const CHAR *p = param;
    // The seven fields must appear in this order, separated by commas, each with a decimal number
    // after its name. A missing name, separator or digits returns false. Text after xonFlag is not
    // checked, which leaves room for devName.
    for (int i = 0; i < 7; ++i) {
        if (i > 0 && *p++ != ',') return false;
        const size_t n = std::strlen(kNames[i]);
        if (std::strncmp(p, kNames[i], n) != 0) return false;
        CHAR *end = nullptr;
        long value = std::strtol(p + n, &end, 10);
        if (end == p + n) return false;
        // Values outside int are clamped. For example, "speed=99999999999" becomes INT_MAX and
        // then falls back to the default speed below.
        v[i] = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
        p = end;
    }
    const int port = v[0], speed = v[1], dataBits = v[2], parity = v[3], stopBit = v[4],
              rtsCts = v[5], xon = v[6];
    // devName is searched for anywhere in the text. It is copied up to the first blank, tab or
    // line end, or until the field is full.
    if (const CHAR *dev = std::strstr(param, "devName="); dev != nullptr) {
        dev += std::strlen("devName=");
        size_t i = 0;
        while (i + 1 < sizeof s.devName && dev[i] != '\0' && dev[i] != ' ' && dev[i] != '\t' &&
               dev[i] != '\n' && dev[i] != '\r')
            s.devName[i] = dev[i], ++i;
        s.devName[i] = '\0';
    }
    // A port outside 0..7 falls back to SP_COM1.
    s.port = (port >= 0 && port <= 7) ? static_cast<SP_PORT_NUMBER_t>(port) : SP_COM1;
    struct Rate {
        int baud;
        SP_PORT_SPEED_t code;
    };
    static constexpr Rate kRates[] = {
        {1200, SP_1200_BAUD},       {2400, SP_2400_BAUD},       {4800, SP_4800_BAUD},
        {9600, SP_9600_BAUD},       {19200, SP_19200_BAUD},     {38400, SP_38400_BAUD},
        {57600, SP_57600_BAUD},     {115200, SP_115200_BAUD},   {230400, SP_230400_BAUD},
        {460800, SP_460800_BAUD},   {500000, SP_500000_BAUD},   {576000, SP_576000_BAUD},
        {921600, SP_921600_BAUD},   {1000000, SP_1000000_BAUD}, {1152000, SP_1152000_BAUD},
        {1500000, SP_1500000_BAUD}, {2000000, SP_2000000_BAUD}, {2500000, SP_2500000_BAUD},
        {3000000, SP_3000000_BAUD}, {3500000, SP_3500000_BAUD}, {4000000, SP_4000000_BAUD},
    };
    // An unlisted speed keeps the 57600 default: "speed=9600" gives SP_9600_BAUD, while
    // "speed=9601" gives SP_57600_BAUD.
    s.speed = SP_57600_BAUD;
    for (const Rate &r : kRates)
        if (r.baud == speed) s.speed = r.code;
    // Any data-bit count other than 5, 6 or 7 means 8.
    s.dataBits = dataBits == 5   ? SP_5_BITS
                 : dataBits == 6 ? SP_6_BITS
                 : dataBits == 7 ? SP_7_BITS
                                 : SP_8_BITS;
    // These take serialCode's numbers: 1 and 2 select the first and second setting, and anything
    // else means none, so stopBit 0 gives SP_NO_STOP_BIT.
    s.parity = parity == 1 ? SP_ODD_PARITY : parity == 2 ? SP_EVEN_PARITY : SP_NO_PARITY;
    s.stopBit = stopBit == 1 ? SP_ONE_STOP_BIT : stopBit == 2 ? SP_TWO_STOP_BITS : SP_NO_STOP_BIT;
    s.hardwareFlowControl = rtsCts == 1 ? SP_ENABLED : SP_DISABLED;
    s.softwareFlowControl = xon == 1 ? SP_ENABLED : SP_DISABLED;
    s.inputOutput = SP_RAW;
    // usb is false every time here; spOpen turns it on for usb conduits.
    s.usb = SP_FALSE;
    return true;
}
