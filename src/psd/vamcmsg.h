/* PSD message header of the PSD message library: the 12-byte little-endian header (content type,
 * format, item count, content id, payload size) with an optional extension in front of a
 * payload, built and read back. For program service data the payload is an ID3 tag.
 *
 * Results: 1 = success, 2 = failure. Diagnostics go to standard output. */
#ifndef VAMCMSG_H
#define VAMCMSG_H

#include "kuro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VAMCMSG_HDR_SIZE 12u
#define VAMCMSG_MAX_HDR_EXT 251u /* largest extension filler length */

/* The header as values; on the wire the 16- and 32-bit fields are little-endian. */
typedef struct {
    KURO_UINT8 version; /* written as 0 */
    KURO_UINT8 type;    /* VAMCMSG_TYPE_t */
    KURO_UINT8 format;  /* VAMCMSG_PSD_FORMAT_t or VAMCMSG_AUDIO_FORMAT_t, after `type` */
    KURO_UINT8 options; /* 1: an extension follows the header */
    KURO_UINT16 numItems;
    KURO_UINT16 contentId;
    KURO_UINT32 payloadSizeInBytes;
} VAMCMSG_HDR_t;

/* First byte of a complete PSD message. */
typedef KURO_UINT8 *VAMCMSG_MSG_t;

typedef enum {
    VAMCMSG_TYPE_PSD = 0,
    VAMCMSG_TYPE_AUDIO = 1,
    VAMCMSG_TYPE_VIDEO = 2
} VAMCMSG_TYPE_t;

typedef enum { VAMCMSG_FORMAT_PSD_XML = 0, VAMCMSG_FORMAT_PSD_ID3 = 1 } VAMCMSG_PSD_FORMAT_t;

typedef enum {
    VAMCMSG_FORMAT_AUDIO_LINEAR = 0,
    VAMCMSG_FORMAT_AUDIO_QAC = 1
} VAMCMSG_AUDIO_FORMAT_t;

/* Builds header, optional extension (hdrExtSize filler bytes, at most 251; 0 for none) and a
 * copy of the *payloadSize bytes at `payload` into a new buffer *output, released with
 * vamcmsg_free. On return *payloadSize is the whole message length. Returns 2, with no buffer,
 * on a null argument, a filler length above 251 or exhausted memory. */
KURO_UINT32 vamcmsg_create(KURO_UINT8 **output, const KURO_UINT8 *payload, KURO_UINT8 type,
                           KURO_UINT8 format, KURO_UINT8 hdrExtSize, KURO_UINT16 numItems,
                           KURO_UINT16 contentID, KURO_UINT32 *payloadSize) KURO_NOEXCEPT;

/* Reads the header into the out-parameters and points *payloadOut at the payload inside `input`.
 * Returns 2 on a null input or an extension length below 4. A null out-parameter is skipped.
 * This form cannot know how many bytes arrived: the caller must hold the whole message;
 * received data goes through vamcmsg_parseLen. */
KURO_UINT32 vamcmsg_parse(KURO_UINT8 *input, KURO_UINT8 **payloadOut, KURO_UINT8 *version,
                          KURO_UINT8 *type, KURO_UINT8 *format, KURO_UINT8 *options,
                          KURO_UINT16 *numItems, KURO_UINT16 *contentID,
                          KURO_UINT32 *payloadSize) KURO_NOEXCEPT;

/* As vamcmsg_parse on the `inputLen` bytes at `input`; also returns 2, without reading past
 * them, when the header, the extension or the payload would lie beyond them. */
KURO_UINT32 vamcmsg_parseLen(KURO_UINT8 *input, KURO_UINT32 inputLen, KURO_UINT8 **payloadOut,
                             KURO_UINT8 *version, KURO_UINT8 *type, KURO_UINT8 *format,
                             KURO_UINT8 *options, KURO_UINT16 *numItems, KURO_UINT16 *contentID,
                             KURO_UINT32 *payloadSize) KURO_NOEXCEPT;

/* Releases a message built by vamcmsg_create; nothing for null. Returns 1. */
KURO_UINT32 vamcmsg_free(KURO_UINT8 *msg) KURO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VAMCMSG_H */
