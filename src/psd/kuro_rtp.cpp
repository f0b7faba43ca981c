// Transport header: builds a transport message around a body and takes one apart, checking the
// body's CRC. The parse reads field by field and, given the received length, never past it.
#include "kuro_rtp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kuro_crc_internal.h"
#include "psd_bytes_internal.h"
#include "psd_note_internal.h"

using psd_bytes::readLe32;
using psd_bytes::writeLe32;

namespace {

// The payload-type word holds the version from bit 28 up, the extension flag at bit 27, the 2-bit
// CRC indicator at bits 25..26, the 19-bit tbd field at bits 6..24 and the 6-bit message id at
// bits 0..5, matching the masks in unpackPayloadType.
constexpr unsigned kVersionShift = 28;
constexpr unsigned kExtShift = 27;
constexpr unsigned kCrcIndShift = 25;
constexpr unsigned kTbdShift = 6;
// The extension starts with a 32-bit length word whose value counts the word itself plus the
// extension bytes.
constexpr KURO_UINT32 kExtLenWordSize = 4;

// Offsets of the fixed header's words.
constexpr std::size_t kOffType = 0;
// Each fixed-header word is little-endian; the optional tag and extension follow at
// KURO_RTP_HDR_SIZE, in that order, then the body.
constexpr std::size_t kOffBodySize = 4;
constexpr std::size_t kOffSeq = 8;
constexpr std::size_t kOffCrc = 12;

// Values are added in place, not masked: each must fit its field.
KURO_UINT32 packPayloadType(bool hasExt, KURO_UINT32 crcIndicator, KURO_UINT32 tbdField,
                            KURO_UINT32 msgId) {
    // Because fields are added, an oversized value carries into its neighbour: a msgId of 0x40
    // would read back as msgId 0 with tbdField 1.
    KURO_UINT32 word = 0;
    word += KURO_RTP_VERSION << kVersionShift;
    word += (hasExt ? 1u : 0u) << kExtShift;
    word += crcIndicator << kCrcIndShift;
    word += tbdField << kTbdShift;
    word += msgId;
    return word;
}

// The decoded payload-type word; the version bits are neither returned nor checked on parse.
struct TypeFields {
    bool hasExt;
    KURO_UINT32 crcIndicator;
    KURO_UINT32 tbdField;
    KURO_UINT32 msgId;
};

// The masks keep 1, 2, 19 and 6 bits, so extra high bits in any input word are dropped, never
// carried.
TypeFields unpackPayloadType(KURO_UINT32 word) {
    return {((word >> kExtShift) & 0x1u) != 0, (word >> kCrcIndShift) & 0x3u,
            (word >> kTbdShift) & 0x7FFFFu, word & 0x3Fu};
}

// The pure CRC: building or parsing messages on two threads never touches shared state.
KURO_UINT32 crc32Of(const KURO_UINT8 *data, KURO_UINT32 length) {
    // The 32-bit length widens to size_t; the seed is fixed, so build and parse agree whatever
    // width kuro_crc_init selected.
    return kuro_crci_crc32(data, length);
}

// Each output pointer is optional: a null one means the caller does not want that field.
template <typename T>
void put(T *out, T value) {
    if (out != nullptr) *out = value;
}

// Destinations for parse; any member may be null and is then skipped.
struct ParseOut {
    KURO_UINT8 **payloadOut;
    KURO_UINT32 *hdrExtSize;
    KURO_UINT32 *crcIndicator;
    KURO_UINT32 *tbdField;
    KURO_RTP_MSGID_ID_t *msgId;
    KURO_UINT32 *bodySizeInBytes;
    KURO_UINT32 *sequenceNumber;
    KURO_UINT32 *CRC;
    KURO_RTP_AUTHTAG_t *authorizationTag;
};

// A truncated or inconsistent message gives the same result, 2, as a null input or CRC mismatch.
KURO_UINT32 refuseShort() {
    psdi_note("   kuro_rtp_parse message shorter than its header says \n");
    return 2;
}

// The one parser behind both public forms. `avail` is the number of bytes at `input`; the
// unchecked form passes the largest value, so its checks always hold.
KURO_UINT32 parse(KURO_UINT8 *input, std::uint64_t avail, const ParseOut &out) {
    // Defaults are written first so a refused message leaves known values; payloadOut and the tag
    // are not reset here.
    put(out.hdrExtSize, 0u);
    put(out.crcIndicator, 0u);
    put(out.tbdField, 0u);
    put(out.msgId, KURO_RTP_MSGID_NULL_ID);
    put(out.bodySizeInBytes, 0u);
    put(out.sequenceNumber, 0u);
    put(out.CRC, 0u);
    if (input == nullptr) {
        psdi_note("   kuro_rtp_parse input NULL \n");
        return 2;
    }
    // The four fixed words are read only once their bytes are known to be present.
    if (avail < KURO_RTP_HDR_SIZE) return refuseShort();

    const TypeFields type = unpackPayloadType(readLe32(input + kOffType));
    const KURO_UINT32 bodySize = readLe32(input + kOffBodySize);
    const KURO_UINT32 receivedCrc = readLe32(input + kOffCrc);
    // Header fields are reported before the CRC check, so a caller still sees them when the check
    // fails.
    put(out.crcIndicator, type.crcIndicator);
    put(out.tbdField, type.tbdField);
    put(out.msgId, static_cast<KURO_RTP_MSGID_ID_t>(type.msgId));
    put(out.bodySizeInBytes, bodySize);
    put(out.sequenceNumber, readLe32(input + kOffSeq));
    put(out.CRC, receivedCrc);

    // A 64-bit offset cannot wrap when a 32-bit extension length near UINT32_MAX is added.
    std::uint64_t offset = KURO_RTP_HDR_SIZE;
    // Only this indicator value means a tag follows the fixed header; other values carry none.
    if (type.crcIndicator == KURO_RTP_CRC_IND_AUTHTAG) {
        if (avail < offset + KURO_RTP_AUTHTAG_SIZE) return refuseShort();
        if (out.authorizationTag != nullptr) {
            std::memcpy(out.authorizationTag->authorizationTag, input + offset,
                        KURO_RTP_AUTHTAG_SIZE);
        }
        offset += KURO_RTP_AUTHTAG_SIZE;
    }
    if (type.hasExt) {
        if (avail < offset + kExtLenWordSize) return refuseShort();
        const KURO_UINT32 extLen = readLe32(input + offset);  // counts the word itself
        // A length shorter than its own word would start the body inside the word.
        if (extLen < kExtLenWordSize) return refuseShort();
        // Reports only the bytes after the length word: a length of 4 gives 0, one of 11 gives 7.
        put(out.hdrExtSize, extLen - kExtLenWordSize);
        offset += extLen;
    }
    // Testing avail < offset first keeps avail - offset from wrapping below zero.
    if (avail < offset || avail - offset < bodySize) return refuseShort();

    KURO_UINT8 *payload = input + offset;
    put(out.payloadOut, payload);
    // Only the body is covered; header, tag and extension are not in the CRC.
    const KURO_UINT32 computed = crc32Of(payload, bodySize);
    if (computed != receivedCrc) {
        psdi_note("   kuro_rtp_parse CRC failed payload CRC --> %d xmitter CRC --> %d\n",
                  static_cast<int>(computed), static_cast<int>(receivedCrc));
        return 2;
    }
    return 1;
}

}  // namespace

const KURO_CHAR *kuro_rtp_getVersion(void) noexcept {
    return "rtp v2.0 May 14 2007";
}

KURO_UINT32 kuro_rtp_createMsg(KURO_UINT8 **output, const KURO_UINT8 *payload,
                               KURO_UINT32 hdrExtSize, KURO_UINT32 crcIndicator,
                               KURO_UINT32 tbdField, KURO_RTP_MSGID_ID_t msgId,
                               KURO_UINT32 *hdrSizeInBytes, KURO_UINT32 *bodySizeInBytes,
                               KURO_UINT32 *sequenceNumber,
                               const KURO_RTP_AUTHTAG_t *authorizationTag) noexcept {
    const bool hasTag = crcIndicator == KURO_RTP_CRC_IND_AUTHTAG;
    if (output == nullptr || payload == nullptr || hdrSizeInBytes == nullptr ||
        bodySizeInBytes == nullptr || sequenceNumber == nullptr ||
        (hasTag && authorizationTag == nullptr)) {
        psdi_note("kuro_rtp_create output or payload NULL \n");
        return 2;
    }
    *output = nullptr;
    // The extension limit is checked before any size arithmetic or allocation.
    if (hdrExtSize > KURO_RTP_MAX_HDR_EXT) return 2;

    const KURO_UINT32 tagSize = hasTag ? KURO_RTP_AUTHTAG_SIZE : 0;
    // A nonzero extension adds its length word: hdrExtSize 3 gives extSize 7, which is also the
    // value written into that word.
    const KURO_UINT32 extSize = hdrExtSize > 0 ? hdrExtSize + kExtLenWordSize : 0;
    const KURO_UINT32 hdrSize = KURO_RTP_HDR_SIZE + tagSize + extSize;
    const KURO_UINT32 bodySize = *bodySizeInBytes;
    // Example: hdrSize 24 allows a body of at most UINT32_MAX - 24 bytes.
    if (bodySize > UINT32_MAX - hdrSize) return 2;  // the total must fit its 32-bit result

    auto *msg =
        static_cast<KURO_UINT8 *>(std::malloc(static_cast<std::size_t>(hdrSize) + bodySize));
    if (msg == nullptr) return 2;

    KURO_UINT8 *p = msg + KURO_RTP_HDR_SIZE;
    if (hasTag) {
        std::memcpy(p, authorizationTag->authorizationTag, KURO_RTP_AUTHTAG_SIZE);
        p += KURO_RTP_AUTHTAG_SIZE;
    }
    if (extSize > 0) {
        writeLe32(p, extSize);
        p += kExtLenWordSize;
        // Extension bytes are filled with 1, 2, 3 and so on; the byte cast wraps after 255.
        for (KURO_UINT32 i = 1; i <= hdrExtSize; ++i) *p++ = static_cast<KURO_UINT8>(i);
    }
    writeLe32(msg + kOffType, packPayloadType(extSize > 0, crcIndicator, tbdField, msgId));
    writeLe32(msg + kOffBodySize, bodySize);
    writeLe32(msg + kOffSeq, *sequenceNumber);
    // The caller's counter advances only after its current value is written, so consecutive
    // messages get consecutive numbers.
    ++*sequenceNumber;
    // The CRC is taken from the caller's payload, the same bytes copied into the body next.
    writeLe32(msg + kOffCrc, crc32Of(payload, bodySize));
    // A zero-length body copies nothing, so an empty payload is allowed.
    if (bodySize > 0) std::memcpy(p, payload, bodySize);

    *hdrSizeInBytes = hdrSize;
    *bodySizeInBytes = hdrSize + bodySize;
    *output = msg;
    return 1;
}

KURO_UINT32 kuro_rtp_parseMsg(KURO_UINT8 *input, KURO_UINT8 **payloadOut, KURO_UINT32 *hdrExtSize,
                              KURO_UINT32 *crcIndicator, KURO_UINT32 *tbdField,
                              KURO_RTP_MSGID_ID_t *msgId, KURO_UINT32 *bodySizeInBytes,
                              KURO_UINT32 *sequenceNumber, KURO_UINT32 *CRC,
                              KURO_RTP_AUTHTAG_t *authorizationTag) noexcept {
    // Unbounded: every length check passes, so the caller must ensure the buffer holds the whole
    // message its header describes.
    return parse(input, UINT64_MAX,
                 {payloadOut, hdrExtSize, crcIndicator, tbdField, msgId, bodySizeInBytes,
                  sequenceNumber, CRC, authorizationTag});
}

KURO_UINT32 kuro_rtp_parseMsgLen(KURO_UINT8 *input, KURO_UINT32 inputLen, KURO_UINT8 **payloadOut,
                                 KURO_UINT32 *hdrExtSize, KURO_UINT32 *crcIndicator,
                                 KURO_UINT32 *tbdField, KURO_RTP_MSGID_ID_t *msgId,
                                 KURO_UINT32 *bodySizeInBytes, KURO_UINT32 *sequenceNumber,
                                 KURO_UINT32 *CRC, KURO_RTP_AUTHTAG_t *authorizationTag) noexcept {
    // Bounded by inputLen: no field, tag, extension or body byte past it is read.
    return parse(input, inputLen,
                 {payloadOut, hdrExtSize, crcIndicator, tbdField, msgId, bodySizeInBytes,
                  sequenceNumber, CRC, authorizationTag});
}

KURO_UINT32 kuro_rtp_freeMsg(KURO_UINT8 *msg) noexcept {
    // Takes a buffer from kuro_rtp_createMsg; free of a null pointer does nothing.
    std::free(msg);
    return 1;
}
