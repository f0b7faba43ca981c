/* Transport header of the PSD message library: wraps a body in the 16-byte little-endian header
 * (type word, body size, sequence number, CRC of the body), with an optional 8-byte
 * authorisation tag and header extension, and takes such a message apart again.
 *
 * Results: 1 = success, 2 = failure. Diagnostics go to standard output. */
#ifndef KURO_RTP_H
#define KURO_RTP_H

#include "kuro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KURO_RTP_HDR_SIZE 16u    /* fixed header */
#define KURO_RTP_AUTHTAG_SIZE 8u /* authorisation tag, present when crcIndicator is 2 */
#define KURO_RTP_CRC_IND_AUTHTAG 2u
#define KURO_RTP_VERSION 1u
#define KURO_RTP_MAX_HDR_EXT 255u /* largest extension filler length */

/* Packed type word: version (bits 31..28), extension indicator (27), crcIndicator (26..25),
 * tbdField (24..6), message id (5..0). */
typedef KURO_UINT32 KURO_RTP_PAYLOAD_t;

/* The fixed header as values; on the wire every field is a little-endian 32-bit word. */
typedef struct {
    KURO_RTP_PAYLOAD_t payloadType;
    KURO_UINT32 bodySizeInBytes;
    KURO_UINT32 sequenceNumber;
    KURO_UINT32 CRC;
} KURO_RTP_HDR_t;

typedef struct {
    KURO_UINT8 authorizationTag[KURO_RTP_AUTHTAG_SIZE];
} KURO_RTP_AUTHTAG_t;

/* First byte of a complete transport message. */
typedef KURO_UINT8 *KURO_RTP_MSG_t;

typedef enum {
    KURO_RTP_MSGID_NULL_ID = 0,
    KURO_RTP_MSGID_GET_VERSION_ID = 1,
    KURO_RTP_MSGID_SET_LOG_LEVELS_ID = 2,
    KURO_RTP_MSGID_PING_ID = 3,
    KURO_RTP_MSGID_FM_DATA_ID = 4,
    KURO_RTP_MSGID_FM_CONTROL_ID = 5,
    KURO_RTP_MSGID_AM_DATA_ID = 6,
    KURO_RTP_MSGID_AM_CONTROL_ID = 7,
    KURO_RTP_MSGID_FM_SET_CSV_ID = 8,
    KURO_RTP_MSGID_FM_SET_WAVEFORM_ID = 9,
    KURO_RTP_MSGID_AM_SET_WAVEFORM_ID = 10,
    KURO_RTP_MSGID_GET_LOG_DATA_ID = 11,
    KURO_RTP_MSGID_CLOCK_ID = 12,
    KURO_RTP_MSGID_SYNCH_ID = 13,
    KURO_RTP_MSGID_SHUTDOWN_ID = 14,
    KURO_RTP_MSGID_RESET_ID = 15,
    KURO_RTP_MSGID_GET_STATUS_ID = 16,
    KURO_RTP_MSGID_VAMDATA_ID = 17, /* PSD data */
    KURO_RTP_MSGID_MSG_ID_MAX = 63
} KURO_RTP_MSGID_ID_t;

/* Returns the module's constant version text (not to be freed). */
const KURO_CHAR *kuro_rtp_getVersion(void) KURO_NOEXCEPT;

/* Builds header, optional tag (crcIndicator 2), optional extension (hdrExtSize filler bytes,
 * at most 255; 0 for none) and a copy of the *bodySizeInBytes body bytes at `payload` into a new
 * buffer *output, released with kuro_rtp_freeMsg. On return *hdrSizeInBytes is the header size,
 * *bodySizeInBytes the whole message length, and *sequenceNumber has been written and advanced.
 * crcIndicator, tbdField and msgId must fit their bit fields. On failure *output holds no
 * buffer. */
KURO_UINT32 kuro_rtp_createMsg(KURO_UINT8 **output, const KURO_UINT8 *payload,
                               KURO_UINT32 hdrExtSize, KURO_UINT32 crcIndicator,
                               KURO_UINT32 tbdField, KURO_RTP_MSGID_ID_t msgId,
                               KURO_UINT32 *hdrSizeInBytes, KURO_UINT32 *bodySizeInBytes,
                               KURO_UINT32 *sequenceNumber,
                               const KURO_RTP_AUTHTAG_t *authorizationTag) KURO_NOEXCEPT;

/* Takes a message apart and checks the body's CRC. *payloadOut points into `input`. Returns 2 on
 * a null input or a CRC mismatch (the outputs then keep what the header said). A null
 * out-parameter is skipped. This form cannot know how many bytes arrived: the caller must hold
 * the whole message; received data goes through kuro_rtp_parseMsgLen. */
KURO_UINT32 kuro_rtp_parseMsg(KURO_UINT8 *input, KURO_UINT8 **payloadOut, KURO_UINT32 *hdrExtSize,
                              KURO_UINT32 *crcIndicator, KURO_UINT32 *tbdField,
                              KURO_RTP_MSGID_ID_t *msgId, KURO_UINT32 *bodySizeInBytes,
                              KURO_UINT32 *sequenceNumber, KURO_UINT32 *CRC,
                              KURO_RTP_AUTHTAG_t *authorizationTag) KURO_NOEXCEPT;

/* As kuro_rtp_parseMsg on the `inputLen` bytes at `input`; also returns 2, without reading past
 * them, when the fixed header, the tag, the extension or the body would lie beyond them. */
KURO_UINT32 kuro_rtp_parseMsgLen(KURO_UINT8 *input, KURO_UINT32 inputLen, KURO_UINT8 **payloadOut,
                                 KURO_UINT32 *hdrExtSize, KURO_UINT32 *crcIndicator,
                                 KURO_UINT32 *tbdField, KURO_RTP_MSGID_ID_t *msgId,
                                 KURO_UINT32 *bodySizeInBytes, KURO_UINT32 *sequenceNumber,
                                 KURO_UINT32 *CRC,
                                 KURO_RTP_AUTHTAG_t *authorizationTag) KURO_NOEXCEPT;

/* Releases a message built by kuro_rtp_createMsg; nothing for null. Returns 1. */
KURO_UINT32 kuro_rtp_freeMsg(KURO_UINT8 *msg) KURO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KURO_RTP_H */
