// PSD messages of a handle: receiving from UDP or a buffer, parsing the PSD header, building,
// wrapping and sending, and PSD files (the bare rendered tag).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kuro_rtp.h"
#include "psd_boundary_internal.h"
#include "vamcmsg.h"
#include "vamcpsd_internal.h"
#include "vamcpsd_receiver_internal.h"
#include "vamcxfer.h"

namespace {

// Destination port that kuro_vam_sendPsdMsg uses when the caller passes a port of zero or below;
// receives take their port as given and have no default.
constexpr KURO_SINT32 kPsdPort = 11000;

// Lets readPsdFile return early at any step after fopen without leaving the file open; its close
// result is dropped, so kuro_vam_saveId3PsdFile closes its file by hand to check the result.
struct FileCloser {
    void operator()(FILE *fp) const noexcept { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Transport messages from kuro_rtp_createMsg go back through kuro_rtp_freeMsg rather than free:
// kuro_vam_sendPsdMsg lets the pointer drop after sending, and kuro_vam_sendPsdMsgToBuffer
// releases it to the caller.
struct RtpMsgDeleter {
    void operator()(KURO_UINT8 *msg) const noexcept { kuro_rtp_freeMsg(msg); }
};
using RtpMsgPtr = std::unique_ptr<KURO_UINT8, RtpMsgDeleter>;

// Tags handed out by vamcpsdi_getId3Msg return through vamcpsdi_freeId3Msg on every path a caller
// takes after the tag was built.
struct Id3MsgDeleter {
    void operator()(KURO_VAM_ID3_MSG_t *msg) const noexcept { vamcpsdi_freeId3Msg(msg); }
};
using Id3MsgPtr = std::unique_ptr<KURO_VAM_ID3_MSG_t, Id3MsgDeleter>;

// Takes `length` bytes of a transport message apart and keeps a copy of its body (the PSD
// message) in the block. The header's body size is checked against the bytes received.
KURO_UINT32 takeTransport(VAMCPSDi_cntrlBlk_t *block, KURO_UINT8 *message, KURO_UINT32 length,
                          VAMCPSDi_site_t site) {
    KURO_UINT8 *body = nullptr;
    // Only body and bodySize are used; the other header fields are filled by the parser and
    // dropped.
    KURO_UINT32 hdrExtSize = 0, crcIndicator = 0, tbdField = 0, bodySize = 0, sequence = 0, crc = 0;
    KURO_RTP_MSGID_ID_t msgId = KURO_RTP_MSGID_NULL_ID;
    KURO_RTP_AUTHTAG_t authTag{};
    // On any parse failure the block keeps the message it held before, because vamInMsg is
    // replaced only after a successful copy.
    if (kuro_rtp_parseMsgLen(message, length, &body, &hdrExtSize, &crcIndicator, &tbdField, &msgId,
                             &bodySize, &sequence, &crc, &authTag) != 1) {
        vamcpsdi_report(block, KURO_VAM_RTP_PARSE_ERROR,
                        "vamcpsd[%d]: %s error in the kuro_rtp_parseMsg %s", site, "RTP PARSE", "");
        return VAMCPSDi_FAIL;
    }
    // An empty body still asks for one byte, so a null result always means memory ran out and an
    // empty PSD message is stored as a valid zero-length copy.
    auto *copy = static_cast<KURO_UINT8 *>(std::malloc(bodySize == 0 ? 1 : bodySize));
    if (copy == nullptr) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s error in the kuro_rtp_parseMsg %s", site, "E_SYSTEM", "");
        return VAMCPSDi_FAIL;
    }
    // The body points into the caller's buffer or a receiver slot, both reused once this returns,
    // so the block keeps its own copy.
    if (bodySize != 0) std::memcpy(copy, body, bodySize);
    // Frees any message not yet parsed: a second receive before kuro_vam_parsePsdMsg replaces the
    // first one.
    block->vamInMsg.reset(copy);
    block->vamInSize = bodySize;
    return VAMCPSDi_OK;
}

// Wraps the outgoing message in a transport header; the handle then holds no outgoing message.
KURO_UINT32 wrapOutgoing(VAMCPSDi_cntrlBlk_t *block, RtpMsgPtr *out, KURO_UINT32 *length,
                         VAMCPSDi_site_t site) {
    KURO_UINT8 *message = nullptr;
    KURO_UINT32 hdrSize = 0;
    KURO_UINT32 size = block->vamOutSize;
    // size goes in as the PSD message length and comes back as the length handed out for the whole
    // transport message; rtpSeqNum is passed by address so the transport call can carry the
    // block's sequence on to the next message.
    if (kuro_rtp_createMsg(&message, block->vamOutMsg.get(), 0, 0, 0, KURO_RTP_MSGID_VAMDATA_ID,
                           &hdrSize, &size, &block->rtpSeqNum, nullptr) != 1) {
        vamcpsdi_report(block, KURO_VAM_RTP_FORMAT_ERROR,
                        "vamcpsd[%d]: %s error in the kuro_rtp_createMsg %s", site, "RTP_FORMAT",
                        "");
        return VAMCPSDi_FAIL;
    }
    out->reset(message);
    *length = size;
    // The outgoing message is dropped only after a successful wrap, so a failed wrap leaves it for
    // another try; after a send, a second send without a new kuro_vam_createPsdMsg wraps a null
    // message of size 0.
    block->vamOutMsg.reset();
    block->vamOutSize = 0;
    return VAMCPSDi_OK;
}

// Used only for report texts and the fopen name: a null name prints as "(null)" instead of
// reaching %s as a null pointer.
const char *fileNameText(const KURO_SINT8 *fileName) {
    return fileName == nullptr ? "(null)" : reinterpret_cast<const char *>(fileName);
}

// Reads a whole PSD file into a tag record; 2 after an error report.
KURO_UINT32 readPsdFile(VAMCPSDi_cntrlBlk_t *block, const char *name, VAMCPSDi_bytes_t *bytes,
                        KURO_UINT32 *length) {
    FilePtr fp(std::fopen(name, "rb"));
    if (fp == nullptr) {
        vamcpsdi_report(block, KURO_VAM_PSD_FILE_ERROR, "vamcpsd[%d]: %s file open failed for '%s'",
                        VAMCPSDi_SITE_LOAD_OPEN, "E_FILE", name);
        return VAMCPSDi_FAIL;
    }
    struct stat info {};
    // The size is checked against UINT32_MAX so the narrowing to KURO_UINT32 at the end cannot cut
    // it; a negative size is refused outright.
    if (fstat(fileno(fp.get()), &info) != 0 || info.st_size < 0 || info.st_size > UINT32_MAX) {
        vamcpsdi_report(block, KURO_VAM_PSD_FILE_ERROR, "vamcpsd[%d]: %s file stat failed for '%s'",
                        VAMCPSDi_SITE_LOAD_STAT, "E_FILE", name);
        return VAMCPSDi_FAIL;
    }
    const auto size = static_cast<size_t>(info.st_size);
    // An empty file still gets a one-byte buffer, so null means memory ran out; the tag is then
    // parsed with length 0.
    bytes->reset(static_cast<KURO_UINT8 *>(std::malloc(size == 0 ? 1 : size)));
    if (*bytes == nullptr) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc tag failed in load id3 file %s",
                        VAMCPSDi_SITE_LOAD_MALLOC, "E_SYSTEM", "");
        return VAMCPSDi_FAIL;
    }
    // A short read, for instance when the file shrank after fstat, fails the load; the buffer
    // stays with the caller's bytes and is freed with it.
    if (std::fread(bytes->get(), 1, size, fp.get()) != size) {
        vamcpsdi_report(block, KURO_VAM_PSD_FILE_ERROR, "vamcpsd[%d]: %s file read failed for '%s'",
                        VAMCPSDi_SITE_LOAD_READ, "E_FILE", name);
        return VAMCPSDi_FAIL;
    }
    *length = static_cast<KURO_UINT32>(size);
    return VAMCPSDi_OK;
}

}  // namespace

// ---- receive ----

KURO_UINT32 kuro_vam_openPsdRecv(KURO_SINT32 port, KURO_UINT32 *bufferSize) noexcept {
    // Opens or reuses the receiver of the port without a handle; with a null block any failure is
    // only logged, and the buffer size the kernel granted is passed back, 0 when it is not
    // positive.
    return psdi_cBoundary(VAMCPSDi_FAIL, [&] {
        std::shared_ptr<VamcpsdReceiver> receiver = vamcpsdi_receiverFor(nullptr, port);
        if (receiver == nullptr) return VAMCPSDi_FAIL;
        const int granted = receiver->grantedBufferBytes();
        if (bufferSize != nullptr) {
            *bufferSize = granted > 0 ? static_cast<KURO_UINT32>(granted) : 0;
        }
        return VAMCPSDi_OK;
    });
}

namespace {

// Takes one received datagram into the block.
KURO_UINT32 takeReceived(VAMCPSDi_cntrlBlk_t *block, const VamcpsdDatagram &datagram) {
    // A datagram that was too long arrives with no bytes, only the flag, so it is reported here
    // rather than handed to the transport parser.
    if (datagram.tooLong) {
        vamcpsdi_report(
            block, KURO_VAM_RTP_PARSE_ERROR, "vamcpsd[%d]: %s error in the kuro_rtp_parseMsg %s",
            VAMCPSDi_SITE_RX_RTP_PARSE, "RTP PARSE", "(datagram longer than 32768 bytes)");
        return VAMCPSDi_FAIL;
    }
    return takeTransport(block, datagram.bytes, datagram.length, VAMCPSDi_SITE_RX_RTP_PARSE);
}

// One datagram from the receiver of `port` into the handle's block; the receiver's buffers hold
// it only until it is taken in.
KURO_UINT32 receive(KURO_VAM_HANDLE_t handle, KURO_SINT32 port, KURO_UINT32 batch,
                    KURO_UINT32 *pending) {
    // Zeroed first so that every failure path leaves the caller a pending count of 0.
    if (pending != nullptr) *pending = 0;
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_RECV);
    if (block == nullptr) return VAMCPSDi_FAIL;
    std::shared_ptr<VamcpsdReceiver> receiver = vamcpsdi_receiverFor(block, port);
    if (receiver == nullptr) return VAMCPSDi_FAIL;
    VamcpsdTaken::Status status;
    {
        // taken is built from the receiver's mutex and its datagram points into the receiver's
        // slots, so the copy into the block happens while taken lives, and the inner scope ends it
        // before vamcpsdi_retireReceiver takes the registry's mutex.
        const VamcpsdTaken taken = receiver->next(batch);
        status = taken.status();
        if (status == VamcpsdTaken::kDatagram) {
            // How many datagrams already fetched by the batched receive still wait in the
            // receiver, so the caller can keep taking them without a new system call.
            if (pending != nullptr) *pending = taken.pending();
            return takeReceived(block, taken.datagram());
        }
    }
    // The batch slots could not be reserved; the socket itself is fine, so the receiver stays in
    // the registry.
    if (status == VamcpsdTaken::kNoMemory) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s error in the vamcxfer_recv %s", VAMCPSDi_SITE_RX_RECV,
                        "E_SYSTEM", "");
        return VAMCPSDi_FAIL;
    }
    vamcpsdi_report(block, KURO_VAM_PSD_XFER_RX_ERROR,
                    "vamcpsd[%d]: %s error in the vamcxfer_recv %s", VAMCPSDi_SITE_RX_RECV,
                    "XFER_RX", "");
    // The next receive on the port opens a fresh socket.
    vamcpsdi_retireReceiver(receiver);
    return VAMCPSDi_FAIL;
}

}  // namespace

KURO_UINT32 kuro_vam_recvPsdMsg(KURO_VAM_HANDLE_t handle, KURO_SINT32 port) noexcept {
    // A batch of 1 takes the transfer module's single receive instead of recvmmsg.
    return psdi_cBoundary(VAMCPSDi_FAIL, [&] { return receive(handle, port, 1, nullptr); });
}

KURO_UINT32 kuro_vam_recvPsdMsgBatched(KURO_VAM_HANDLE_t handle, KURO_SINT32 port,
                                       KURO_UINT32 batch, KURO_UINT32 *pending) noexcept {
    // The receiver clamps batch to 1..kMaxBatch, so 0 behaves like 1; pending may be null.
    return psdi_cBoundary(VAMCPSDi_FAIL, [&] { return receive(handle, port, batch, pending); });
}

// Returns the receiver's wait result: 1 when a datagram is already buffered or the socket becomes
// readable, 0 on timeout, 2 when poll fails or no receiver could be opened; a negative timeout
// waits without limit.
KURO_UINT32 kuro_vam_waitPsdMsg(KURO_SINT32 port, KURO_SINT32 timeoutMs) noexcept {
    return psdi_cBoundary(VAMCPSDi_FAIL, [&]() -> KURO_UINT32 {
        std::shared_ptr<VamcpsdReceiver> receiver = vamcpsdi_receiverFor(nullptr, port);
        if (receiver == nullptr) return VAMCPSDi_FAIL;
        return receiver->wait(timeoutMs);
    });
}

KURO_UINT32 kuro_vam_recvPsdMsgFromBuffer(KURO_VAM_HANDLE_t handle, KURO_UINT8 *bufToMsg,
                                          KURO_UINT32 recvBufLen) noexcept {
    // Same transport parse as a socket receive, on caller-supplied bytes; bufToMsg is only read
    // and copied, so the caller keeps ownership of it.
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_RECV_BUF);
    if (block == nullptr) return VAMCPSDi_FAIL;
    return takeTransport(block, bufToMsg, recvBufLen, VAMCPSDi_SITE_BUF_RTP_PARSE);
}

KURO_UINT32 kuro_vam_parsePsdMsg(KURO_VAM_HANDLE_t handle, KURO_UINT16 *contentId) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_PARSE);
    if (block == nullptr) return VAMCPSDi_FAIL;
    // The stored message is consumed whatever the outcome.
    VAMCPSDi_bytes_t message = std::move(block->vamInMsg);
    const KURO_UINT32 size = block->vamInSize;
    block->vamInSize = 0;

    KURO_UINT8 *payload = nullptr;
    KURO_UINT8 version = 0, type = 0, format = 0, options = 0;
    KURO_UINT16 numItems = 0, id = 0;
    KURO_UINT32 payloadSize = 0;
    // size bounds the header parse; version, options and numItems are read but not checked.
    if (vamcmsg_parseLen(message.get(), size, &payload, &version, &type, &format, &options,
                         &numItems, &id, &payloadSize) != 1) {
        vamcpsdi_report(block, KURO_VAM_PARSE_ERROR, "vamcpsd[%d]: %s vamcmsg_parse error  %s",
                        VAMCPSDi_SITE_MSG_HDR_PARSE, "HTP_PARSE", "");
        return VAMCPSDi_FAIL;
    }
    if (type != VAMCMSG_TYPE_PSD) {
        vamcpsdi_report(block, KURO_VAM_TYPE_ERROR,
                        "vamcpsd[%d]: %s vam Type field not PSD !! error  %s",
                        VAMCPSDi_SITE_MSG_TYPE, "VAM_TYPE", "");
        return VAMCPSDi_FAIL;
    }
    if (format != VAMCMSG_FORMAT_PSD_ID3) {
        vamcpsdi_report(block, KURO_VAM_FORMAT_ERROR,
                        "vamcpsd[%d]: %s vam Format field not ID3 !! error  %s",
                        VAMCPSDi_SITE_MSG_FORMAT, "VAM_FORMAT", "");
        return VAMCPSDi_FAIL;
    }
    // Written as soon as type and format pass, so a tag that then fails to parse still leaves
    // contentId set.
    if (contentId != nullptr) *contentId = id;
    // Borrows the payload inside message, which stays alive until vamcpsdi_parseId3Msg has
    // returned.
    const KURO_VAM_ID3_MSG_t tag{payloadSize, payload};
    if (vamcpsdi_parseId3Msg(block, &tag) != VAMCPSDi_OK) {
        // This report replaces the one vamcpsdi_parseId3Msg made, so the block's error then reads
        // KURO_VAM_PSD_SET_ID3_ERROR.
        vamcpsdi_report(block, KURO_VAM_PSD_SET_ID3_ERROR,
                        "vamcpsd[%d]: %s cannot set the id3Msg %s", VAMCPSDi_SITE_MSG_SET_ID3,
                        "SET_ID3", "");
        return VAMCPSDi_FAIL;
    }
    return VAMCPSDi_OK;
}

// ---- build and send ----

KURO_UINT32 kuro_vam_createPsdMsg(KURO_VAM_HANDLE_t handle, KURO_UINT16 contentId) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_CREATE);
    if (block == nullptr) return VAMCPSDi_FAIL;
    KURO_VAM_ID3_MSG_t *built = nullptr;
    // vamcpsdi_getId3Msg reports its own failures, so nothing is added here.
    if (vamcpsdi_getId3Msg(block, &built) != VAMCPSDi_OK) return VAMCPSDi_FAIL;
    Id3MsgPtr tag(built);
    // A zero-length tag is refused before anything is built, and the previous outgoing message is
    // left as it was.
    if (tag->len == 0) {
        vamcpsdi_report(block, KURO_VAM_PSD_SEND_ERROR,
                        "vamcpsd[%d]: %s cannot send zero length pad message %s",
                        VAMCPSDi_SITE_MSG_ZERO_LENGTH, "E_SEND", "");
        return VAMCPSDi_FAIL;
    }
    // The old outgoing message is dropped before building, so a failed create leaves none rather
    // than a stale one that a later send would wrap.
    block->vamOutMsg.reset();
    block->vamOutSize = 0;
    KURO_UINT8 *message = nullptr;
    KURO_UINT32 size = tag->len;
    if (vamcmsg_create(&message, tag->tag, VAMCMSG_TYPE_PSD, VAMCMSG_FORMAT_PSD_ID3, 0, 1,
                       contentId, &size) != 1) {
        // Freed even on failure, since create may have allocated before failing.
        vamcmsg_free(message);
        vamcpsdi_report(block, KURO_VAM_FORMAT_ERROR,
                        "vamcpsd[%d]: %s error in the vamcmsg_create %s", VAMCPSDi_SITE_MSG_CREATE,
                        "VAM_FORMAT", "");
        return VAMCPSDi_FAIL;
    }
    block->vamOutMsg.reset(message);
    // size now holds the length of the whole PSD message, header included, which wrapOutgoing
    // passes to the transport layer.
    block->vamOutSize = size;
    return VAMCPSDi_OK;
}

KURO_UINT32 kuro_vam_sendPsdMsg(KURO_VAM_HANDLE_t handle, const KURO_SINT8 *destAddr,
                                KURO_SINT32 port) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SEND);
    if (block == nullptr) return VAMCPSDi_FAIL;
    RtpMsgPtr message;
    KURO_UINT32 length = 0;
    if (wrapOutgoing(block, &message, &length, VAMCPSDi_SITE_TX_RTP_CREATE) != VAMCPSDi_OK) {
        return VAMCPSDi_FAIL;
    }
    // The transfer module's error text tells whether the datagram went out.
    vamcxfer_connectAndSendToVam(static_cast<KURO_UINT32>(port > 0 ? port : kPsdPort), destAddr,
                                 reinterpret_cast<const KURO_SINT8 *>(message.get()), length);
    return VAMCPSDi_OK;
}

KURO_UINT32 kuro_vam_sendPsdMsgToBuffer(KURO_VAM_HANDLE_t handle, KURO_UINT8 **dest,
                                        KURO_UINT32 *len) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SEND_BUF);
    // Null dest or len fail without an error report on the block.
    if (block == nullptr || dest == nullptr || len == nullptr) return VAMCPSDi_FAIL;
    *dest = nullptr;
    RtpMsgPtr message;
    if (wrapOutgoing(block, &message, len, VAMCPSDi_SITE_BUF_RTP_CREATE) != VAMCPSDi_OK) {
        return VAMCPSDi_FAIL;
    }
    *dest = message.release();
    return VAMCPSDi_OK;
}

KURO_UINT32 kuro_vam_sendRawPsdMsg(KURO_VAM_HANDLE_t handle, const KURO_SINT8 *destAddr,
                                   KURO_SINT32 port) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SEND_RAW);
    if (block == nullptr) return VAMCPSDi_FAIL;
    KURO_VAM_ID3_MSG_t *built = nullptr;
    if (vamcpsdi_getId3Msg(block, &built) != VAMCPSDi_OK) return VAMCPSDi_FAIL;
    Id3MsgPtr tag(built);
    // Sends the bare tag with neither PSD header nor transport header, to the port exactly as
    // given, and leaves the block's outgoing message untouched.
    vamcxfer_connectAndSendToVam(static_cast<KURO_UINT32>(port), destAddr,
                                 reinterpret_cast<const KURO_SINT8 *>(tag->tag), tag->len);
    return VAMCPSDi_OK;
}

// ---- PSD files ----

KURO_UINT32 kuro_vam_loadId3PsdFile(KURO_VAM_HANDLE_t handle, const KURO_SINT8 *fileName) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_LOAD);
    if (block == nullptr) return VAMCPSDi_FAIL;
    VAMCPSDi_bytes_t bytes;
    KURO_UINT32 length = 0;
    // A null name goes to the same open-failed report as an fopen failure, with "(null)" as the
    // file name.
    if (fileName == nullptr) {
        vamcpsdi_report(block, KURO_VAM_PSD_FILE_ERROR, "vamcpsd[%d]: %s file open failed for '%s'",
                        VAMCPSDi_SITE_LOAD_OPEN, "E_FILE", fileNameText(fileName));
        return VAMCPSDi_FAIL;
    }
    if (readPsdFile(block, fileNameText(fileName), &bytes, &length) != VAMCPSDi_OK) {
        return VAMCPSDi_FAIL;
    }
    const KURO_VAM_ID3_MSG_t tag{length, bytes.get()};
    // bytes outlives the parse, which reads the tag in place; the parse result is the load's
    // result.
    return vamcpsdi_parseId3Msg(block, &tag);
}

KURO_UINT32 kuro_vam_saveId3PsdFile(KURO_VAM_HANDLE_t handle, const KURO_SINT8 *fileName) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SAVE);
    if (block == nullptr) return VAMCPSDi_FAIL;
    KURO_VAM_ID3_MSG_t *built = nullptr;
    if (vamcpsdi_getId3Msg(block, &built) != VAMCPSDi_OK) return VAMCPSDi_FAIL;
    Id3MsgPtr tag(built);
    const char *name = fileNameText(fileName);
    // A null name skips fopen and takes the open-failed report below.
    FILE *fp = fileName == nullptr ? nullptr : std::fopen(name, "wb");
    if (fp == nullptr) {
        vamcpsdi_report(block, KURO_VAM_PSD_FILE_ERROR, "vamcpsd[%d]: %s file open failed for '%s'",
                        VAMCPSDi_SITE_SAVE_OPEN, "E_FILE", name);
        return VAMCPSDi_FAIL;
    }
    // A write is only done once the bytes reached the file: a failing flush or close (a full
    // disk, for one) fails the save like a short write.
    const bool written = std::fwrite(tag->tag, 1, tag->len, fp) == tag->len;
    const bool flushed = std::fflush(fp) == 0;
    // fclose runs exactly once even after a failed write or flush, so fp is never used after it is
    // closed.
    const bool closed = std::fclose(fp) == 0;
    if (!written || !flushed || !closed) {
        vamcpsdi_report(block, KURO_VAM_PSD_FILE_ERROR,
                        "vamcpsd[%d]: %s file write failed for '%s'", VAMCPSDi_SITE_SAVE_WRITE,
                        "E_FILE", name);
        return VAMCPSDi_FAIL;
    }
    return VAMCPSDi_OK;
}
