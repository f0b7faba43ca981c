// Inside the PSD relay: the per-message step, the sending endpoint, the EL send and the operators'
// counters, shared by vamtdi.cpp, vamtdi_step.cpp, vamtdi_stats.cpp, el_relay_fuzz and the tests.
#ifndef VAMTDI_INTERNAL_H
#define VAMTDI_INTERNAL_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "elmsg.h"
#include "kuro_vam.h"
#include "log.h"
#include "systypes.h"

// Records of the relay carry the source name "vamtdi".
#define VAMTDI_LOG(fileLvl, dispLvl, ...) \
    log_print(__LINE__, "vamtdi", LOG_LEVELS(fileLvl, dispLvl), __VA_ARGS__)

// The UDP sending endpoint towards the audio transmit process. The destination is resolved when
// the endpoint opens and again at a send while it is unresolved.
struct VAMTDIi_t {
    UINT32 sockfd;
    UINT32 port;
    CHAR hostname[200];
    bool resolved;
    sockaddr_in dest;
};

UINT32 vamtdii_openTx(VAMTDIi_t **endpoint, UINT32 port, const CHAR *hostname);
// One datagram; 1, or 2 after logging why.
UINT32 vamtdii_sendBuf(VAMTDIi_t *endpoint, const UINT8 *buf, UINT32 bufLen);
// Datagram 1 (control 1), then datagram 2 (control elCtrl, then buf); both go out whatever
// happens to the other. 1.
UINT32 vamtdii_sendToEl(VAMTDIi_t *endpoint, UINT8 elVer, UINT8 elMsgId, UINT8 elId, UINT8 elCtrl,
                        const UINT8 *buf, UINT32 bufLen);

// Why an EL message went out without a tag, or not at all.
enum class VamtdiCause { Transport, PsdHeader, Id3, Build };

// ---- the per-message step (vamtdi_step.cpp) ----

// Bytes of one EL payload: the PSD prefix and the tag (a PSD tag renders to at most 1024 bytes).
constexpr UINT32 kVamtdiRelayBufLen = 10240;

// One EL message as the relay sends it: datagram 1 (the EL header with control 1), then datagram
// 2 of psdLen bytes (the EL header with control 2, the PSD prefix and the tag).
struct VamtdiElPair {
    UINT8 start[ELMSG_HEADER_LEN];
    UINT8 psd[ELMSG_HEADER_LEN + kVamtdiRelayBufLen];
    UINT32 psdLen;
};

// What the relay made of one PSD message.
struct VamtdiStep {
    bool received = false;  // a datagram came in (one whose transport header is refused counts)
    bool paired = false;    // the EL pair was built: only a tag that cannot be rendered leaves none
    bool withTag = false;   // the pair carries a tag
    VamtdiCause cause = VamtdiCause::Transport;  // unless withTag: the stage that refused it
};

// Puts one datagram into the fresh handle it is given, as the PSD library's receives do: 1, or 2
// with the library's error code in the handle. Made from any callable of that shape, which it
// refers to without copying it: the callable must outlive the step it is given to.
class VamtdiReceive {
  public:
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, VamtdiReceive>)
        VamtdiReceive(F &&receive)  // implicit: the step is called with a lambda
        : object_(const_cast<void *>(static_cast<const void *>(std::addressof(receive)))),
          call_([](void *object, KURO_VAM_HANDLE_t handle) -> KURO_UINT32 {
              return (*static_cast<std::remove_reference_t<F> *>(object))(handle);
          }) {}
    KURO_UINT32 operator()(KURO_VAM_HANDLE_t handle) const { return call_(object_, handle); }

  private:
    void *object_;
    KURO_UINT32 (*call_)(void *object, KURO_VAM_HANDLE_t handle);
};

// The relay's per-message step: a fresh handle with every group enabled; the datagram that
// `receive` puts into it, taken apart by the PSD library (transport header and CRC, PSD header,
// ID3 tag and its validation); the tag rendered again from the handle into `pair`, which is the
// empty form (no tag) when the message was refused. Each failure is logged (source "vamtdi").
VamtdiStep vamtdii_relayStep(VamtdiReceive receive, VamtdiElPair &pair);

// The step on a datagram of `len` bytes in memory, as if it had arrived on the PSD port: one
// longer than a receive takes (32768 bytes) is refused as a transport error.
VamtdiStep vamtdii_relayDatagram(const UINT8 *datagram, UINT32 len, VamtdiElPair &pair);

// Adds what the step made of a message to the operators' counters.
void vamtdii_countStep(const VamtdiStep &step);

// What the relay has done since start; written by the relay thread, read by the stats thread.
struct VamtdiCounters {
    std::atomic<uint64_t> received{0};        // datagrams taken from the PSD port
    std::atomic<uint64_t> relayed{0};         // EL messages sent with a tag
    std::atomic<uint64_t> emptyTransport{0};  // empty forms: transport header or CRC refused
    std::atomic<uint64_t> emptyPsdHeader{0};  // empty forms: PSD header refused
    std::atomic<uint64_t> emptyId3{0};        // empty forms: ID3 tag refused or without content
    std::atomic<uint64_t> buildFailed{0};     // no EL message: the tag could not be rendered
    std::atomic<uint64_t> elSendFailed{0};    // EL datagrams the system refused
};

struct VamtdiSnapshot {
    uint64_t received, relayed, emptyTransport, emptyPsdHeader, emptyId3, buildFailed, elSendFailed;
};

VamtdiCounters &vamtdii_counters();
VamtdiSnapshot vamtdii_snapshot();
void vamtdii_count(VamtdiCause cause);

// The one-line summary and the Prometheus text exposition of a snapshot.
std::string vamtdii_summaryLine(const VamtdiSnapshot &s, uint64_t uptimeSeconds);
std::string vamtdii_prometheusText(const VamtdiSnapshot &s, uint64_t uptimeSeconds);
// Replaces path with text atomically (a temporary file beside it, then rename). false and a
// reason in error on failure.
bool vamtdii_writeFileAtomic(const std::string &path, const std::string &text, std::string &error);

// Reads the "VAMTX/STATS" settings and starts the thread that writes the summary and the
// Prometheus file; registers the summary at exit and on SIGINT/SIGTERM. 1 or 2.
UINT32 vamtdii_startStats();

// The service manager's watchdog (sdn.h), kept by the relay thread: how long the relay's wait
// for a message may last (-1: no limit, no watchdog asked for), and one call per turn of the
// relay loop, which sends WATCHDOG=1 when a ping is due.
int vamtdii_relayWaitMs();
void vamtdii_watchdogTurn();

// The process's receive buffer check: bytes a burst of `messages` PSD messages of the largest
// size takes in the kernel's accounting.
constexpr UINT32 kVamtdiBurstMessages = 1000;
constexpr UINT32 vamtdii_burstBytes(UINT32 messages) {
    // Largest PSD datagram: transport header 16 + PSD header 12 + tag 1024; the kernel charges
    // about twice the data plus its buffer head for each datagram it holds.
    return messages * (2 * (16 + 12 + 1024) + 512);
}

#endif  // VAMTDI_INTERNAL_H
