// Internal ground of the conduit module, shared by its files: the conduit table, the error
// record, handle checks, waits and retrying I/O on descriptors, the message image, and the
// transport table through which ipc_open/ipc_send/ipc_recv/ipc_close reach one file per
// transport (ipc_udp.cpp, ipc_tcp.cpp, ipc_pipe.cpp for pipe/file/stdio, ipc_sp.cpp).
//
// Adding a transport (shared memory, ipc_sm.cpp): define `const IpcTransport IPCi_smTransport`
// there with its open/send/recv/close (and refreshStat for ipc_condStat), and put its address into
// the IPC_TYPE_SM slot of kTransports in ipc_io.cpp; nothing else changes. The common steps
// (handle, call counting, open/io checks, header stamping and completion, result counting) stay in
// ipc_io.cpp. The tcp transfer, select and callbacks (ipc_accept, ipc_rawSend, ipc_select, ...) go
// into files of their own on the same helpers: ipci_entry, ipci_waitFd, the retrying I/O,
// IPCi_error.
#ifndef IPC_INTERNAL_H
#define IPC_INTERNAL_H

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "err.hpp"
#include "ipc.h"
#include "sp.h"

// The module's source name in error lines and allocations.
inline constexpr const CHAR *kIpcFile = "ipc";

// ---- Table and errors (ipc_table.cpp) ----------------------------------------------------------

// The conduit table. Locking: none; built by ipc_init before other threads exist; an entry is
// then used by one sending or one receiving thread at a time (readyToRecv excepted).
struct IpcTable {
    BOOL init;
    CHAR csuName[IPC_CSU_NAME_LEN];
    IPC_CONDUIT_STAT_t conduit[IPC_MAX_CONDUITS + 1];
    UINT32 conduitCount;
};
extern IpcTable IPCi_stat;

// Last-error text and code of the module (handed out by ipc_error).
extern ModuleError IPCi_error;

// The entry that *conduit names, or nullptr after storing the refusal ("ipc func failed because
// invlaid ..."): a null pointer, -1 and any value outside 1..512 (0..512 with allowUnused, for
// ipc_condStat, which copies the unused entry 0).
IPC_CONDUIT_STAT_t *ipci_entry(const IPC_CONDUIT_t *conduit, UINT32 line, bool allowUnused = false);

// The entry of the conduit named `name` among entries 1..conduitCount, or nullptr.
IPC_CONDUIT_STAT_t *ipci_find(const CHAR *name);

// Gives the entry the initial values of an unused table entry (its mutex initialised).
void ipci_resetEntry(IPC_CONDUIT_STAT_t &e);

// Serial settings from a conduit's parameter text; false when the seven numbers are not there.
bool ipci_getSPSetting(const CHAR *param, SP_PORT_SETTINGS_t &settings);

// Bounded copy of a text into a fixed field: at most N-1 characters and a NUL.
template <size_t N>
inline void ipci_copyText(CHAR (&dst)[N], const CHAR *src) {
    size_t i = 0;
    if (src != nullptr)
        for (; i + 1 < N && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

// ---- Time-outs, waits and descriptor I/O (ipc_io.cpp) ------------------------------------------

enum class IpcWait { Write = 0, Read = 1 };

// A time-out in milliseconds: 0 one try, IPC_WAIT_FOREVER no limit, others capped at
// IPC_MAX_TIMEOUT_MS. Measured on the monotonic clock from the moment it is made.
class IpcDeadline {
  public:
    explicit IpcDeadline(UINT32 timeoutMs);
    // Milliseconds left for poll: -1 forever, 0 when spent or for a one-try time-out.
    int pollMs() const;
    bool forever() const { return forever_; }
    bool spent() const;

  private:
    bool forever_;
    bool once_;
    SINT64 endNs_;
};

// Waits until fd is ready for the direction, retrying on EINTR. IPC_OK, IPC_TIMEOUT (text
// "timed out" in *why), or IPC_ERROR (the system's text in *why).
UINT32 ipci_waitFd(int fd, IpcWait dir, const IpcDeadline &deadline, const CHAR **why,
                   CHAR (&buf)[kErrnoTextLen]);

// Outcome of a retrying transfer: the bytes moved, and the code/text when it stopped early.
struct IpcIo {
    size_t done = 0;
    UINT32 code = IPC_OK;       // IPC_OK, IPC_TIMEOUT, IPC_ERROR
    int err = 0;                // errno of a failed call (0 for a time-out or end of file)
    bool eof = false;           // the peer closed (read of 0 bytes)
    bool waitFailed = false;    // stopped in a wait (code and why from ipci_waitFd)
    const CHAR *why = nullptr;  // text of the wait's failure
    CHAR buf[kErrnoTextLen] = {};
};

// A broken pipe must not end the process: when SIGPIPE still has its default action (the end
// of the process), it is ignored from now on, and a write to a pipe whose reader went away fails
// with EPIPE. A handler that the process installed stays. Called by ipc_init and by every open of
// a pipe or standard output.
void ipci_noSigpipeDeath();

// Writes all n bytes, retrying on EINTR and after partial writes, and waiting for writability
// under the deadline whenever the descriptor would block (waitFirst: also before every write, for
// descriptors that block).
IpcIo ipci_writeAll(int fd, const void *data, size_t n, const IpcDeadline &deadline,
                    bool waitFirst);
// The same for a vector of at most 4 parts, written with writev (one call when it fits, so that
// a message of up to PIPE_BUF bytes reaches a pipe in one piece).
IpcIo ipci_writeAllV(int fd, const struct iovec *iov, int count, const IpcDeadline &deadline,
                     bool waitFirst);

// Reads until n bytes are in, the peer closes (eof), or the deadline passes; same retries.
IpcIo ipci_readFull(int fd, void *data, size_t n, const IpcDeadline &deadline, bool waitFirst);

// Splits the parameter text "address:port" into addr. Udp: a dotted address ending in .255 writes
// "BROADCAST" into the options, "EXTERNAL" binds every interface. IPC_ERROR with the message.
UINT32 ipci_parseAddress(IPC_CONDUIT_STAT_t &e, bool udp, struct sockaddr_in &addr);

// ---- The message image and stamps (ipc_msg.cpp) ------------------------------------------------

// Writes the 176-byte little-endian image of the header, field by field (pointer slot 0).
void ipci_encodeHead(const IPC_HEAD_t &head, UINT8 (&image)[IPC_MSG_IMAGE_SIZE]);
// Reads a header from its image; the texts are NUL-terminated in their last byte.
void ipci_decodeHead(const UINT8 (&image)[IPC_MSG_IMAGE_SIZE], IPC_HEAD_t &head);
// Writes only the first IPC_HEAD_SIZE bytes (serial lines send the header without the slot).
inline constexpr size_t kIpcHeadOnWire = IPC_HEAD_SIZE;

// Header stamping on sending: to/from when empty, send time, text, processor and counter.
void ipci_stampSend(const IPC_CONDUIT_STAT_t &e, IPC_HEAD_t &head);
// Header completion on receipt: diff, receive text and time.
void ipci_completeRecv(IPC_HEAD_t &head);

// The processor identification and cycle counter of the calling processor.
UINT64 ipci_cpuId();
UINT64 ipci_cycles();

// Milliseconds a udp receive waits for each body block after the header (fuzzing shortens it).
extern UINT32 IPCi_udpBlockWaitMs;

// ---- Transports --------------------------------------------------------------------------------

// What a receive was asked for: the entry values of len and body and the time-out.
struct IpcRecvRequest {
    UINT32 timeout;   // as passed (IPC_WAIT_FOREVER: forever)
    UINT32 maxBody;   // entry len: largest body / capacity, 0 for no limit
    void *entryBody;  // entry body: caller's buffer, or nullptr
};

// A receive result that ipc_recv returns as IPC_OK without completing the header or counting it
// as done (a udp message without body received without a buffer).
inline constexpr UINT32 kIpcRecvDoneBare = 0xffffffffu;

// One transport behind the common operations. Each operation gets an entry whose handle, open
// state and direction are already checked, stores its own error line and returns the code.
struct IpcTransport {
    // Opens the descriptors and marks the entry open (tcp: prepares only). The receive timer
    // exists already; on failure everything the call obtained is released again.
    UINT32 (*open)(IPC_CONDUIT_STAT_t &e);
    // Sends the stamped message.
    UINT32 (*send)(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, UINT32 timeout);
    // Receives one message; on failure a body it allocated is released and body is the entry one.
    UINT32 (*recv)(IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, const IpcRecvRequest &req);
    // Releases the descriptors (the receive timer is released by the caller).
    UINT32 (*close)(IPC_CONDUIT_STAT_t &e);
    // Refreshes status figures before ipc_condStat copies the entry; may be null.
    void (*refreshStat)(IPC_CONDUIT_STAT_t &e);
};

extern const IpcTransport IPCi_udpTransport;
extern const IpcTransport IPCi_tcpTransport;
extern const IpcTransport IPCi_pipeTransport;  // pipe, file and stdio
extern const IpcTransport IPCi_spTransport;    // sp and usb
extern const IpcTransport IPCi_smTransport;    // sm (ipc_sm.cpp)

// The transport of a type, or nullptr when none serves it.
const IpcTransport *ipci_transport(IPC_CONDUIT_TYPE_t type);

// A body of n bytes from mem_get for a receive (at least one byte is obtained so that a zero
// length still gives a valid pointer); nullptr when memory is short.
void *ipci_allocBody(UINT32 n);

// Closes the entry's descriptors and destroys its receive timer, whatever its state (ipc_init
// starting afresh).
void ipci_release(IPC_CONDUIT_STAT_t &e);

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM | SOCK_NONBLOCK) for the conduit into *sd;
// IPC_ERROR with the open message when there is none or its number does not fit the entry.
UINT32 ipci_socket(const IPC_CONDUIT_STAT_t &e, int type, int &sd);

// Gives a receive without a body buffer a body of msg.head.len bytes (allocated is set to it);
// with a buffer nothing happens. IPC_ERROR (len 0) when memory is short.
UINT32 ipci_takeBody(const IPC_CONDUIT_STAT_t &e, IPC_MSG_t &msg, void *&allocated);

// Records the sender of a udp datagram in the entry: sockAdr, fromLen and the dotted text
// sockAdrStr (ipc_udp.cpp).
void ipci_noteSender(IPC_CONDUIT_STAT_t &e, const struct sockaddr_in &from, UINT32 fromLen);

// Counts a finished send or receive by its result (the call was counted when it began).
void ipci_countSend(IPC_CONDUIT_STAT_t &e, UINT32 rc);
void ipci_countRecv(IPC_CONDUIT_STAT_t &e, UINT32 rc);

// Stores "ipc func failed because \"<name>\" is not in open state"; returns IPC_ERROR.
UINT32 ipci_notOpen(const IPC_CONDUIT_STAT_t &e, UINT32 line);

// The entry of *conduit like ipci_entry, but a handle other than -1 outside 0..512 is refused
// with "conduit out of range %d" (ipc_condStat, ipc_setUdp).
IPC_CONDUIT_STAT_t *ipci_entryInRange(const IPC_CONDUIT_t *conduit, UINT32 line);

// Stores "%s: %s" (conduit name, text) with the code and returns the code.
UINT32 ipci_failWait(const IPC_CONDUIT_STAT_t &e, UINT32 line, UINT32 code, const CHAR *why);

// Takes fd into the entry's SINT16 field; false (and nothing stored) when it does not fit.
bool ipci_fitsShort(int fd);

#endif  // IPC_INTERNAL_H
