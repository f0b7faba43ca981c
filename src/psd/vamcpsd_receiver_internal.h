// The PSD handle layer's receive side: a receiver owns the receive socket of one UDP port and the
// buffers its batched receives fill, and the layer keeps the receivers in a registry keyed by port.
// kuro_vam_recvPsdMsg, kuro_vam_recvPsdMsgBatched and kuro_vam_openPsdRecv work through them.
#ifndef VAMCPSD_RECEIVER_INTERNAL_H
#define VAMCPSD_RECEIVER_INTERNAL_H

#include <memory>
#include <mutex>

#include "kuro_types.h"

struct VAMCPSDi_cntrlBlk_t;

// One datagram as a receiver hands it over. The bytes stay valid while the VamcpsdTaken that
// holds them lives.
struct VamcpsdDatagram {
    KURO_UINT8 *bytes = nullptr;  // the receiver's buffer
    KURO_UINT32 length = 0;
    // Longer than VAMCXFER_MAX_DATAGRAM: the socket cut it, so it is refused instead of being
    // handed over short (bytes null, length 0).
    bool tooLong = false;
};

class VamcpsdReceiver;

// What VamcpsdReceiver::next gives: a datagram, or why there is none. While it lives the receiver
// is locked, so that no other receive on the port refills the buffer the datagram lies in.
class VamcpsdTaken {
  public:
    enum Status { kDatagram, kRecvFailed, kNoMemory };

    Status status() const { return status_; }
    const VamcpsdDatagram &datagram() const { return datagram_; }
    // Datagrams the receiver still holds for the next receives on the port.
    KURO_UINT32 pending() const { return pending_; }

  private:
    friend class VamcpsdReceiver;
    explicit VamcpsdTaken(std::mutex &mutex) : lock_(mutex) {}

    std::unique_lock<std::mutex> lock_;
    Status status_ = kRecvFailed;
    VamcpsdDatagram datagram_;
    KURO_UINT32 pending_ = 0;
};

// The receive socket of one port, bound to any local address without address reuse (a second
// receiver on the port, in this process or another, fails to bind instead of sharing its
// traffic), with a large kernel buffer so that a burst waits in it while the caller is busy.
// Datagrams fetched ahead by a batched receive are held here, in arrival order, for the next
// receives on the port, whichever thread and handle make them. Receives on one port take turns.
class VamcpsdReceiver {
  public:
    // Most datagrams one batched receive fetches.
    static constexpr KURO_UINT32 kMaxBatch = 64;

    // A receiver bound to `port` (1 to 65535), or null when the socket cannot be opened or bound
    // (the transfer module's vamcxfer_error() tells why) or memory ran out.
    static std::shared_ptr<VamcpsdReceiver> open(KURO_SINT32 port);

    ~VamcpsdReceiver();
    VamcpsdReceiver(const VamcpsdReceiver &) = delete;
    VamcpsdReceiver &operator=(const VamcpsdReceiver &) = delete;

    KURO_SINT32 port() const { return port_; }

    // The kernel receive buffer of the socket in bytes as the kernel counts them (about twice
    // the data it holds); -1 when it cannot be read.
    int grantedBufferBytes() const;

    // The next datagram: one held from an earlier batch, or else, after waiting without time
    // limit, the first of up to `batch` (clamped to 1..kMaxBatch) that the socket has, fetched
    // with one system call; the others are held.
    VamcpsdTaken next(KURO_UINT32 batch);

    // Waits at most timeoutMs (negative: without limit) for a datagram without taking it: 1 when
    // one is held or in the socket, 0 when the time passed, 2 when the wait failed.
    KURO_UINT32 wait(int timeoutMs);

    // Closes the socket now: 1, or 2 when the transfer module refused. Meant for a receiver that
    // nothing else uses any more.
    KURO_UINT32 close();

  private:
    explicit VamcpsdReceiver(KURO_SINT32 port) : port_(port) {}
    KURO_UINT8 *slot(KURO_UINT32 i) const;
    bool reserve(KURO_UINT32 n);
    bool fetch(KURO_UINT32 n);

    const KURO_SINT32 port_;
    void *link_ = nullptr;  // the transfer endpoint that owns the socket; set once by open

    // Guards everything below. It is held across the wait for a datagram: receives on the port
    // take turns, and a held datagram is handed out only once.
    std::mutex mutex_;
    std::unique_ptr<KURO_UINT8[]> slots_;  // `capacity_` datagram buffers back to back
    KURO_UINT32 capacity_ = 0;
    KURO_UINT32 count_ = 0;  // datagrams in the buffers from the last fetch
    KURO_UINT32 next_ = 0;   // the first of them not yet handed out
    KURO_UINT32 lengths_[kMaxBatch] = {};
    bool tooLong_[kMaxBatch] = {};
};

// ---- the registry (one receiver per port) ----

// The receiver of `port`, opened now when there is none. The registry keeps the receiver of the
// port asked for last: asking for another port retires it, and a retired receiver closes once
// no receive uses it any more. Null after an error report on `block` (which may be null: the
// report then only goes to the error log).
std::shared_ptr<VamcpsdReceiver> vamcpsdi_receiverFor(VAMCPSDi_cntrlBlk_t *block, KURO_SINT32 port);

// Retires `receiver` after its socket failed, so that the next receive on the port opens a fresh
// one.
void vamcpsdi_retireReceiver(const std::shared_ptr<VamcpsdReceiver> &receiver);

#endif  // VAMCPSD_RECEIVER_INTERNAL_H
