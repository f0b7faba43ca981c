// The PSD handle layer's receivers: the receive socket of one UDP port with the buffers of its
// batched receives, and the registry that keeps one receiver per port for the process.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "vamcpsd_internal.h"
#include "vamcpsd_receiver_internal.h"
#include "vamcxfer.h"
#include "vamcxfer_internal.h"

namespace {

// Asked of the kernel for the receive socket (forced past the system's limit where the process
// may), so that a burst of PSD messages waits in the socket while the caller is busy.
constexpr int kRxBufferBytes = 8 << 20;

// The receivers the handle layer owns. A receiver lives as long as the registry or a receive
// holds it, so a handle that receives and is deleted leaves it open for the next handle; a
// receiver taken out of the registry closes with its last receive.
struct Registry {
    std::mutex mutex;  // guards `current`; never taken while a receiver's own lock is wanted
    std::shared_ptr<VamcpsdReceiver> current;  // the receiver of the port asked for last
};

Registry &registry() {
    // Never destroyed: a thread may still wait in a receive while another one ends the process,
    // and the receiver it waits on must outlive it. Built in static storage, so that the first
    // use takes no memory and cannot fail.
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry *instance = ::new (storage) Registry;
    return *instance;
}

// Takes `previous` out of the registry; closes it now when nothing else holds it. False after
// the error report when the close failed.
bool retire(VAMCPSDi_cntrlBlk_t *block, std::shared_ptr<VamcpsdReceiver> previous) {
    if (previous.use_count() == 1 && previous->close() != 1) {
        vamcpsdi_report(block, KURO_VAM_PSD_XFER_RX_ERROR,
                        "vamcpsd[%d]: %s error in the vamcxfer_close %s", VAMCPSDi_SITE_RX_CLOSE,
                        "XFER_RX", "");
        return false;
    }
    return true;
}

}  // namespace

// ---- receiver ----

std::shared_ptr<VamcpsdReceiver> VamcpsdReceiver::open(KURO_SINT32 port) {
    std::shared_ptr<VamcpsdReceiver> receiver;
    try {
        receiver.reset(new VamcpsdReceiver(port));
    } catch (const std::bad_alloc &) {
        return nullptr;  // reported by the caller like a socket that cannot be opened
    }
    // Without address reuse: a second receiver on the port fails instead of taking its traffic.
    if (vamcxferi_openRxExclusive(&receiver->link_, static_cast<KURO_UINT32>(port),
                                  kRxBufferBytes) != 1) {
        return nullptr;
    }
    return receiver;
}

VamcpsdReceiver::~VamcpsdReceiver() {
    close();
}

KURO_UINT32 VamcpsdReceiver::close() {
    return link_ == nullptr ? 1 : vamcxfer_close(&link_);
}

int VamcpsdReceiver::grantedBufferBytes() const {
    return vamcxferi_rcvBufSize(link_);
}

KURO_UINT8 *VamcpsdReceiver::slot(KURO_UINT32 i) const {
    return slots_.get() + static_cast<std::size_t>(i) * VAMCXFER_MAX_DATAGRAM;
}

bool VamcpsdReceiver::reserve(KURO_UINT32 n) {
    if (capacity_ >= n) return true;
    slots_.reset(new (std::nothrow)
                     KURO_UINT8[static_cast<std::size_t>(n) * VAMCXFER_MAX_DATAGRAM]);
    capacity_ = slots_ != nullptr ? n : 0;
    return slots_ != nullptr;
}

// Waits for one datagram and fetches up to n that are waiting, with one system call; false when
// the receive failed.
bool VamcpsdReceiver::fetch(KURO_UINT32 n) {
    iovec iov[kMaxBatch];
    mmsghdr msgs[kMaxBatch];
    for (KURO_UINT32 i = 0; i < n; ++i) {
        iov[i] = {slot(i), VAMCXFER_MAX_DATAGRAM};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
        got = ::recvmmsg(vamcxferi_socket(link_), msgs, n, MSG_WAITFORONE | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (int i = 0; i < got; ++i) {
        tooLong_[i] =
            msgs[i].msg_len > VAMCXFER_MAX_DATAGRAM || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        lengths_[i] = tooLong_[i] ? 0 : msgs[i].msg_len;
    }
    count_ = static_cast<KURO_UINT32>(got);
    next_ = 0;
    return true;
}

VamcpsdTaken VamcpsdReceiver::next(KURO_UINT32 batch) {
    VamcpsdTaken taken(mutex_);
    if (next_ == count_) {
        batch = std::clamp<KURO_UINT32>(batch, 1, kMaxBatch);
        if (!reserve(batch)) {
            taken.status_ = VamcpsdTaken::kNoMemory;
            return taken;
        }
        count_ = next_ = 0;
        if (batch == 1) {
            // A single datagram goes through the transfer module's receive, which also leaves its
            // text for a datagram that is too long.
            KURO_UINT32 length = 0;
            switch (vamcxferi_recvInto(link_, slot(0), VAMCXFER_MAX_DATAGRAM, &length)) {
                case VAMCXFERi_RECV_OK:
                    taken.datagram_ = {slot(0), length, false};
                    taken.status_ = VamcpsdTaken::kDatagram;
                    return taken;
                case VAMCXFERi_RECV_TOO_LONG:
                    taken.datagram_ = {nullptr, 0, true};
                    taken.status_ = VamcpsdTaken::kDatagram;
                    return taken;
                case VAMCXFERi_RECV_FAILED:
                    break;
            }
            taken.status_ = VamcpsdTaken::kRecvFailed;
            return taken;
        }
        if (!fetch(batch)) {
            taken.status_ = VamcpsdTaken::kRecvFailed;
            return taken;
        }
    }
    const KURO_UINT32 i = next_++;
    taken.datagram_ = {tooLong_[i] ? nullptr : slot(i), lengths_[i], tooLong_[i]};
    taken.pending_ = count_ - next_;
    taken.status_ = VamcpsdTaken::kDatagram;
    return taken;
}

// ---- registry ----

std::shared_ptr<VamcpsdReceiver> vamcpsdi_receiverFor(VAMCPSDi_cntrlBlk_t *block,
                                                      KURO_SINT32 port) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.current != nullptr) {
        if (r.current->port() == port) return r.current;
        if (!retire(block, std::move(r.current))) return nullptr;
    }
    // Ports outside 1..65535 would bind a port of the kernel's choosing.
    std::shared_ptr<VamcpsdReceiver> receiver;
    if (port > 0 && port <= 0xFFFF) receiver = VamcpsdReceiver::open(port);
    if (receiver == nullptr) {
        vamcpsdi_report(block, KURO_VAM_PSD_XFER_RX_ERROR,
                        "vamcpsd[%d]: %s error in the vamcxfer_openRx %s", VAMCPSDi_SITE_RX_OPEN,
                        "XFER_RX", "");
        return nullptr;
    }
    r.current = receiver;
    return receiver;
}

void vamcpsdi_retireReceiver(const std::shared_ptr<VamcpsdReceiver> &receiver) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (r.current == receiver) r.current.reset();
}

KURO_UINT32 VamcpsdReceiver::wait(int timeoutMs) {
    {
        std::lock_guard lock(mutex_);
        if (next_ < count_) return 1;
    }
    pollfd pfd{vamcxferi_socket(link_), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return 2;
    return ready > 0 ? 1 : 0;
}
