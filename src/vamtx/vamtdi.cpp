/*
 * Filename: vamtdi.cpp
 *
 * Description: PSD relay thread: PSD messages from UDP port 11000 to the audio transmit process
 * as EL messages
 *
 */
#include "vamtdi.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "elmsg.h"
#include "eltchan.h"
#include "kuro_vam.h"
#include "log.h"
#include "mem.h"
#include "vamtdi_internal.h"

namespace {

constexpr const CHAR *kSource = "vamtdi";
constexpr UINT32 kOk = 1;
constexpr UINT32 kFail = 2;
constexpr useconds_t kRxFailPauseUs = 100000;
// PSD messages taken from the socket with one receive, and EL pairs sent with one system call.
constexpr UINT32 kRelayBatch = 32;

}  // namespace

// The relay's output record: what vamtdi_init opened. Conduits and currMsg are not used here and
// stay null; the tear-down releases them when set.
struct VAMTDIi_DO_t {
    ELTCHAN_t vamChan;
    VAMTDIi_t *vamtdii;
    void *ipcToVam;
    void *ipcFromVam;
    CHAR *currMsg;
};

// The relay's input record: its presence tells the thread that the input side was prepared.
struct VAMTDIi_DI_t {
    VAMTDIi_t *vamtdii;
};

// Written by vamtdi_init before the thread exists, read by the thread afterwards.
static VAMTDIi_DO_t *VAMTDIi_gDo = nullptr;
static VAMTDIi_DI_t *VAMTDIi_gDi = nullptr;

namespace {

template <typename T>
T *zeroAlloc(UINT32 line) {
    void *p = mem_get(line, kSource, sizeof(T));
    if (p != nullptr) std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

bool resolve(VAMTDIi_t *endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(endpoint->hostname, nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    std::memcpy(&endpoint->dest, found->ai_addr, sizeof endpoint->dest);
    endpoint->dest.sin_port = htons(static_cast<uint16_t>(endpoint->port & 0xFFFF));
    ::freeaddrinfo(found);
    endpoint->resolved = true;
    return true;
}

UINT32 vamtdii_openCom(VAMTDIi_DI_t *) {
    return kOk;
}

void vamtdii_uninit(VAMTDIi_DO_t **pDo) {
    VAMTDIi_DO_t *out = *pDo;
    if (out == nullptr) return;
    mem_release(__LINE__, kSource, out->ipcToVam);
    mem_release(__LINE__, kSource, out->ipcFromVam);
    if (out->vamChan != nullptr) eltchan_close(&out->vamChan);
    mem_release(__LINE__, kSource, out->currMsg);
    if (out->vamtdii != nullptr) {
        ::close(static_cast<int>(out->vamtdii->sockfd));
        mem_release(__LINE__, kSource, out->vamtdii);
    }
    mem_release(__LINE__, kSource, out);
    *pDo = nullptr;
}

void vamtdii_uniniti(VAMTDIi_DI_t **pDi) {
    mem_release(__LINE__, kSource, *pDi);
    *pDi = nullptr;
}

// Opens the PSD port now, so that messages wait in its socket from start-up on, and tells the
// operator how large a burst the kernel's receive buffer can hold.
UINT32 openPsdPort() {
    KURO_UINT32 granted = 0;
    if (kuro_vam_openPsdRecv(VAMTDI_PSD_PORT, &granted) != 1) {
        VAMTDI_LOG(255, 255,
                   "VAMTDI init PSD port %d cannot be opened (is another receiver on it?)",
                   VAMTDI_PSD_PORT);
        return kFail;
    }
    const UINT32 needed = vamtdii_burstBytes(kVamtdiBurstMessages);
    VAMTDI_LOG(1, 255, "PSD port %d open, receive buffer %u bytes granted", VAMTDI_PSD_PORT,
               static_cast<unsigned>(granted));
    if (granted < needed) {
        VAMTDI_LOG(255, 255,
                   "warning: the receive buffer of %u bytes cannot hold a burst of %u PSD "
                   "messages (%u bytes); raise net.core.rmem_max",
                   static_cast<unsigned>(granted), kVamtdiBurstMessages, needed);
    }
    return kOk;
}

// Sends n datagrams in order, as many as the system takes with each call; one that it does not
// take goes again alone, so that each failure is logged and counted.
void sendDatagrams(VAMTDIi_t *endpoint, const UINT8 *const *data, const UINT32 *lens, UINT32 n) {
    VamtdiCounters &counters = vamtdii_counters();
    UINT32 next = 0;
    while (next < n) {
        UINT32 done = 0;
        // A datagram longer than the EL side takes goes alone, to be refused.
        UINT32 count = 0;
        while (count < std::min<UINT32>(n - next, 2 * kRelayBatch) &&
               lens[next + count] <= ELMSG_MAX_DATAGRAM)
            ++count;
        if (endpoint != nullptr && endpoint->resolved && count != 0) {
            iovec iov[2 * kRelayBatch];
            mmsghdr msgs[2 * kRelayBatch];
            for (UINT32 i = 0; i < count; ++i) {
                iov[i] = {const_cast<UINT8 *>(data[next + i]), lens[next + i]};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &endpoint->dest;
                msgs[i].msg_hdr.msg_namelen = sizeof endpoint->dest;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int sent;
            do {
                sent = ::sendmmsg(static_cast<int>(endpoint->sockfd), msgs, count, 0);
            } while (sent < 0 && errno == EINTR);
            while (done < static_cast<UINT32>(std::max(sent, 0)) &&
                   msgs[done].msg_len == lens[next + done])
                ++done;
            next += done;
        }
        if (next < n) {
            if (vamtdii_sendBuf(endpoint, data[next], lens[next]) != kOk)
                counters.elSendFailed.fetch_add(1, std::memory_order_relaxed);
            ++next;
        }
    }
}

// The EL pairs of the messages of one receive batch, sent together once the batch is done. Only
// the relay thread uses it.
class ElBatch {
  public:
    // Where the next message's pair is built; commit() then adds it to the batch.
    VamtdiElPair &slot() { return pairs_[count_]; }
    void commit() {
        data_[2 * count_] = pairs_[count_].start;
        lens_[2 * count_] = ELMSG_HEADER_LEN;
        data_[2 * count_ + 1] = pairs_[count_].psd;
        lens_[2 * count_ + 1] = pairs_[count_].psdLen;
        ++count_;
    }
    bool full() const { return count_ == kRelayBatch; }
    void flush(VAMTDIi_t *endpoint) {
        sendDatagrams(endpoint, data_, lens_, 2 * count_);
        count_ = 0;
    }

  private:
    VamtdiElPair pairs_[kRelayBatch] = {};
    const UINT8 *data_[2 * kRelayBatch] = {};
    UINT32 lens_[2 * kRelayBatch] = {};
    UINT32 count_ = 0;
};

ElBatch gElBatch;  // only the relay thread uses it
// The relay may still run while another thread ends the process: the batch has no destructor
// that the exit could run under it.
static_assert(std::is_trivially_destructible_v<ElBatch>);

// One pass of the relay loop: one PSD message in, one EL message queued; the queued EL messages
// go out when the messages received together are done, before the next receive waits.
void relayOne(VAMTDIi_t *endpoint) {
    KURO_UINT32 pending = 0;
    const VamtdiStep step = vamtdii_relayStep(
        [&pending](KURO_VAM_HANDLE_t handle) {
            return kuro_vam_recvPsdMsgBatched(handle, VAMTDI_PSD_PORT, kRelayBatch, &pending);
        },
        gElBatch.slot());
    if (!step.received) ::usleep(kRxFailPauseUs);  // do not spin on a failing socket
    if (step.paired) gElBatch.commit();
    vamtdii_countStep(step);
    if (pending == 0 || gElBatch.full()) gElBatch.flush(endpoint);
}

}  // namespace

UINT32 vamtdii_openTx(VAMTDIi_t **endpoint, UINT32 port, const CHAR *hostname) {
    if (endpoint == nullptr || hostname == nullptr) {
        VAMTDI_LOG(1, 1, "Invalid arg");
        return kFail;
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        VAMTDI_LOG(1, 1, "socket() failed");
        return kFail;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        VAMTDI_LOG(1, 1, "bind() fail");
        ::close(sock);
        return kFail;
    }
    VAMTDI_LOG(1, 1, "success to create recv vamtdii link");
    auto *record = zeroAlloc<VAMTDIi_t>(__LINE__);
    if (record == nullptr) {
        ::close(sock);
        return kFail;
    }
    record->sockfd = static_cast<UINT32>(sock);
    record->port = port;
    std::strncpy(record->hostname, hostname, sizeof record->hostname - 1);
    resolve(record);  // a failure is reported by the first send
    *endpoint = record;
    return kOk;
}

UINT32 vamtdii_sendBuf(VAMTDIi_t *endpoint, const UINT8 *buf, UINT32 bufLen) {
    if (endpoint == nullptr || buf == nullptr) {
        VAMTDI_LOG(1, 1, "invalid args, %d, %x, %d", endpoint != nullptr ? 1 : 0,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)),
                   static_cast<int>(bufLen));
        return kFail;
    }
    if (bufLen > ELMSG_MAX_DATAGRAM) {
        VAMTDI_LOG(1, 1, "send buffer is exceeding udp limit");
        return kFail;
    }
    if (!endpoint->resolved && !resolve(endpoint)) {
        VAMTDI_LOG(1, 1, "unresolved hostname %s", endpoint->hostname);
        return kFail;
    }
    ssize_t sent;
    do {
        sent = ::sendto(static_cast<int>(endpoint->sockfd), buf, bufLen, 0,
                        reinterpret_cast<const sockaddr *>(&endpoint->dest), sizeof endpoint->dest);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(bufLen)) {
        VAMTDI_LOG(1, 1, "failed to send the msg");
        return kFail;
    }
    return kOk;
}

UINT32 vamtdii_sendToEl(VAMTDIi_t *endpoint, UINT8 elVer, UINT8 elMsgId, UINT8 elId, UINT8 elCtrl,
                        const UINT8 *buf, UINT32 bufLen) {
    UINT8 start[ELMSG_HEADER_LEN];
    const ELMSG_HEADER_t startHeader{elVer, elMsgId, elId, ELMSG_CTRL_START};
    elmsg_packHeader(start, &startHeader);
    static UINT8 dgram[ELMSG_MAX_DATAGRAM];  // only the relay thread sends
    const ELMSG_HEADER_t header{elVer, elMsgId, elId, elCtrl};
    elmsg_packHeader(dgram, &header);
    UINT32 len = ELMSG_HEADER_LEN;
    if (buf != nullptr && bufLen != 0) {
        // Longer than a datagram: the length alone goes to the send, which refuses it.
        if (bufLen <= sizeof dgram - ELMSG_HEADER_LEN) std::memcpy(dgram + len, buf, bufLen);
        len += bufLen;
    }
    // Both datagrams in one system call when they can go.
    const UINT8 *data[2] = {start, dgram};
    const UINT32 lens[2] = {ELMSG_HEADER_LEN, len};
    sendDatagrams(endpoint, data, lens, 2);
    return kOk;
}

UINT32 vamtdi_init(void *pVamChan) {
    if (pVamChan == nullptr) {
        VAMTDI_LOG(1, 1, "vamtdi_init() Invalid Args");
        return kFail;
    }
    if (VAMTDIi_gDo == nullptr) {
        VAMTDIi_gDo = zeroAlloc<VAMTDIi_DO_t>(__LINE__);
        if (VAMTDIi_gDo == nullptr) {
            VAMTDI_LOG(1, 1, "VAMTDI init out of memory");
            return kFail;
        }
        auto channel = static_cast<ELTCHAN_t>(pVamChan);
        if (eltchan_open(channel, VAMTDI_EL_DEPTH) != 1) {
            VAMTDI_LOG(255, 255, "VAMTDI init open vamChan failed");
            vamtdii_uninit(&VAMTDIi_gDo);
            return kFail;
        }
        VAMTDIi_gDo->vamChan = channel;
        VAMTDIi_t *endpoint = nullptr;
        if (vamtdii_openTx(&endpoint, VAMTDI_EL_PORT, VAMTDI_EL_HOST) != kOk) {
            VAMTDI_LOG(255, 255, "VAMTDI init openTx for port %d error", VAMTDI_EL_PORT);
            vamtdii_uninit(&VAMTDIi_gDo);
            return kFail;
        }
        VAMTDIi_gDo->vamtdii = endpoint;
        if (openPsdPort() != kOk) {
            vamtdii_uninit(&VAMTDIi_gDo);
            return kFail;
        }
    }
    if (VAMTDIi_gDi == nullptr) {
        VAMTDI_LOG(5, 5, "VAMTDI init VAMTDIi_gDi ...");
        VAMTDIi_gDi = zeroAlloc<VAMTDIi_DI_t>(__LINE__);
        if (VAMTDIi_gDi == nullptr || vamtdii_openCom(VAMTDIi_gDi) != kOk) {
            VAMTDI_LOG(1, 1, "VAMTDI init out of memory");
            vamtdii_uniniti(&VAMTDIi_gDi);
            vamtdii_uninit(&VAMTDIi_gDo);
            return kFail;
        }
    }
    return kOk;
}

void *vamtdi_exec(void *) {
    if (VAMTDIi_gDo == nullptr) {
        VAMTDI_LOG(1, 1, "vamtdi_exec() thread kill (data output not initialized)");
        return nullptr;
    }
    if (VAMTDIi_gDi == nullptr) {
        VAMTDI_LOG(1, 1, "vamtdi_exec() thread kill (data input not initialized)");
        return nullptr;
    }
    VAMTDI_LOG(1, 1, "VAMTDI: Run State");
    vamtdii_startStats();
    // Under a service manager's watchdog the relay proves it turns: each turn may ping, and the
    // wait for the next message ends at least every half period, so a quiet station pings too.
    // Only a relay stuck inside a message stops the pings, and the manager restarts the process.
    const int waitMs = vamtdii_relayWaitMs();
    for (;;) {
        vamtdii_watchdogTurn();
        if (waitMs >= 0 && kuro_vam_waitPsdMsg(VAMTDI_PSD_PORT, waitMs) == 0) continue;
        relayOne(VAMTDIi_gDo->vamtdii);
    }
}
