// Inside the PSD relay: the sending endpoint, the EL send and the operators' counters, shared by
// vamtdi.cpp, vamtdi_stats.cpp and the tests.
#ifndef VAMTDI_INTERNAL_H
#define VAMTDI_INTERNAL_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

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
