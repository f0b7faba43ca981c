// PSD message header: builds the 12-byte header (and optional extension) in front of a payload
// and reads it back; given the received length, the parse never reads past it.
#include "vamcmsg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "psd_bytes_internal.h"
#include "psd_note_internal.h"

using psd_bytes::readLe16;
using psd_bytes::readLe32;
using psd_bytes::writeLe16;
using psd_bytes::writeLe32;

namespace {

// Byte offsets of the fixed header: four single bytes, then numItems and contentId as
// little-endian 16-bit words, then the payload size as a little-endian 32-bit word at 8, so the
// fields end at byte 12.
constexpr std::size_t kOffVersion = 0;
constexpr std::size_t kOffType = 1;
constexpr std::size_t kOffFormat = 2;
constexpr std::size_t kOffOptions = 3;
constexpr std::size_t kOffNumItems = 4;
constexpr std::size_t kOffContentId = 6;
constexpr std::size_t kOffPayloadSize = 8;
// Options value that marks an extension; create writes 1 or 0 here, and parse reads an extension
// only when the byte is exactly 1.
constexpr KURO_UINT8 kOptionExt = 1;
// The extension starts with a 32-bit length word that counts itself plus the filler bytes.
constexpr KURO_UINT32 kExtLenWordSize = 4;

// Writes through an out-parameter only when the caller passed one, so every output is optional.
template <typename T>
void put(T *out, T value) {
    if (out != nullptr) *out = value;
}

struct ParseOut {
    KURO_UINT8 **payloadOut;
    KURO_UINT8 *version;
    KURO_UINT8 *type;
    KURO_UINT8 *format;
    KURO_UINT8 *options;
    KURO_UINT16 *numItems;
    KURO_UINT16 *contentID;
    KURO_UINT32 *payloadSize;
};

KURO_UINT32 refuseShort() {
    psdi_note("   vamcmsg_parse message shorter than its header says ");
    return 2;
}

// The one parser behind both public forms. `avail` is the number of bytes at `input`; the
// unchecked form passes the largest value, so its checks always hold.
KURO_UINT32 parse(KURO_UINT8 *input, std::uint64_t avail, const ParseOut &out) {
    // Outputs read 0 when the parse stops before the header is read; payloadOut is left untouched
    // until success.
    put<KURO_UINT8>(out.version, 0);
    put<KURO_UINT8>(out.type, 0);
    put<KURO_UINT8>(out.format, 0);
    put<KURO_UINT8>(out.options, 0);
    put<KURO_UINT16>(out.numItems, 0);
    put<KURO_UINT16>(out.contentID, 0);
    put<KURO_UINT32>(out.payloadSize, 0);
    if (input == nullptr) {
        psdi_note("   vamcmsg_parse input NULL ");
        return 2;
    }
    if (avail < VAMCMSG_HDR_SIZE) return refuseShort();

    const KURO_UINT8 options = input[kOffOptions];
    const KURO_UINT32 payloadSize = readLe32(input + kOffPayloadSize);
    put(out.version, input[kOffVersion]);
    put(out.type, input[kOffType]);
    put(out.format, input[kOffFormat]);
    put(out.options, options);
    put(out.numItems, readLe16(input + kOffNumItems));
    put(out.contentID, readLe16(input + kOffContentId));
    put(out.payloadSize, payloadSize);

    KURO_UINT32 extLen = 0;
    // Any options value other than 1 means no extension, and the payload follows the fixed header
    // directly.
    if (options == kOptionExt) {
        if (avail < VAMCMSG_HDR_SIZE + 1) return refuseShort();
        // Only this byte is read, so the extension length is taken modulo 256.
        extLen = input[VAMCMSG_HDR_SIZE];  // the low byte of the length word
        psdi_note("   options flag set; ext = 0x%x (%d)", extLen, static_cast<int>(extLen));
        // A length below 4 cannot even cover its own length word, so it is refused.
        if (extLen < kExtLenWordSize) {
            psdi_note(" vamcmsg_parse header extension length error ");
            return 2;
        }
    }
    // Computed in 64 bits so header plus extension cannot wrap; for example extLen 7 puts the
    // payload at byte 19.
    const std::uint64_t payloadAt = VAMCMSG_HDR_SIZE + std::uint64_t{extLen};
    // The subtraction runs only after avail >= payloadAt holds, so it cannot wrap.
    if (avail < payloadAt || avail - payloadAt < payloadSize) return refuseShort();
    put(out.payloadOut, input + payloadAt);
    return 1;
}

}  // namespace

KURO_UINT32 vamcmsg_create(KURO_UINT8 **output, const KURO_UINT8 *payload, KURO_UINT8 type,
                           KURO_UINT8 format, KURO_UINT8 hdrExtSize, KURO_UINT16 numItems,
                           KURO_UINT16 contentID, KURO_UINT32 *payloadSize) noexcept {
    // *output is cleared right after this check, so any later failure leaves it null.
    if (output == nullptr || payloadSize == nullptr) return 2;
    *output = nullptr;
    const KURO_UINT32 bodySize = *payloadSize;
    // A null payload is accepted only with an empty body.
    if ((payload == nullptr && bodySize > 0) || hdrExtSize > VAMCMSG_MAX_HDR_EXT) return 2;

    // hdrExtSize 0 means no extension; 3 gives a 7-byte extension and a 19-byte header.
    const KURO_UINT32 extSize = hdrExtSize > 0 ? hdrExtSize + kExtLenWordSize : 0;
    const KURO_UINT32 hdrSize = VAMCMSG_HDR_SIZE + extSize;
    // Refuses sizes whose total would wrap before malloc and before *payloadSize is overwritten.
    if (bodySize > UINT32_MAX - hdrSize) return 2;  // the total must fit its 32-bit result

    auto *msg =
        static_cast<KURO_UINT8 *>(std::malloc(static_cast<std::size_t>(hdrSize) + bodySize));
    if (msg == nullptr) return 2;
    msg[kOffVersion] = 0;
    msg[kOffType] = type;
    msg[kOffFormat] = format;
    msg[kOffOptions] = extSize > 0 ? kOptionExt : 0;
    writeLe16(msg + kOffNumItems, numItems);
    writeLe16(msg + kOffContentId, contentID);
    writeLe32(msg + kOffPayloadSize, bodySize);
    if (extSize > 0) {
        writeLe32(msg + VAMCMSG_HDR_SIZE, extSize);
        // Filler bytes are numbered 1 to hdrExtSize after the length word.
        for (KURO_UINT32 i = 1; i <= hdrExtSize; ++i) {
            msg[VAMCMSG_HDR_SIZE + kExtLenWordSize + i - 1] = static_cast<KURO_UINT8>(i);
        }
    }
    // Skipped for an empty body, where payload may be null.
    if (bodySize > 0) std::memcpy(msg + hdrSize, payload, bodySize);

    *payloadSize = hdrSize + bodySize;
    *output = msg;
    return 1;
}

KURO_UINT32 vamcmsg_parse(KURO_UINT8 *input, KURO_UINT8 **payloadOut, KURO_UINT8 *version,
                          KURO_UINT8 *type, KURO_UINT8 *format, KURO_UINT8 *options,
                          KURO_UINT16 *numItems, KURO_UINT16 *contentID,
                          KURO_UINT32 *payloadSize) noexcept {
    // The largest avail makes every length check pass, so the caller must hold the whole message.
    return parse(input, UINT64_MAX,
                 {payloadOut, version, type, format, options, numItems, contentID, payloadSize});
}

KURO_UINT32 vamcmsg_parseLen(KURO_UINT8 *input, KURO_UINT32 inputLen, KURO_UINT8 **payloadOut,
                             KURO_UINT8 *version, KURO_UINT8 *type, KURO_UINT8 *format,
                             KURO_UINT8 *options, KURO_UINT16 *numItems, KURO_UINT16 *contentID,
                             KURO_UINT32 *payloadSize) noexcept {
    return parse(input, inputLen,
                 {payloadOut, version, type, format, options, numItems, contentID, payloadSize});
}

KURO_UINT32 vamcmsg_free(KURO_UINT8 *msg) noexcept {
    // std::free does nothing for null, so freeing null still returns 1.
    std::free(msg);
    return 1;
}
