/* EL message format: what the PSD relay sends to the local audio transmit process for every PSD
 * message, and what a receiver such as elsink takes apart. One EL message is two datagrams:
 *
 *   datagram 1: 00 00 0A 01                       (EL version, message id, channel ANC, control 1)
 *   datagram 2: 00 00 0A 02, ten 00 bytes, 51, then the re-rendered ID3 tag (0 to 1024 bytes)
 *
 * The datagrams carry no length field; the datagram's own length gives the tag's length.
 *
 *   UINT8 dgram[ELMSG_MAX_DATAGRAM];
 *   UINT32 n = elmsg_packPsd(dgram, sizeof dgram, tag, tagLen);  // 0 when it does not fit
 *   ELMSG_PSD_VIEW_t view;
 *   if (elmsg_parsePsd(dgram, n, &view) == 1 && view.prefixOk) use(view.tag, view.tagLen);
 */
#ifndef ELMSG_H
#define ELMSG_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ELMSG_HEADER_LEN 4         /* elVer, elMsgId, elId, elCtrl */
#define ELMSG_PSD_PREFIX_LEN 11    /* ten zero bytes and the mark */
#define ELMSG_PSD_PREFIX_MARK 0x51 /* last prefix byte */
#define ELMSG_MAX_DATAGRAM 32768   /* largest datagram the EL side takes */
#define ELMSG_CTRL_START 1         /* control of datagram 1 */
#define ELMSG_CTRL_PSD 2           /* control of datagram 2 */
#define ELMSG_PSD_LEN(tagLen) (ELMSG_HEADER_LEN + ELMSG_PSD_PREFIX_LEN + (tagLen))

/* EL channel ids (elId). The relay uses ELMSG_ID_ANC. */
typedef enum { ELMSG_ID_ANC = 10 } ELMSG_ID_t;

typedef struct {
    UINT8 elVer;
    UINT8 elMsgId;
    UINT8 elId;
    UINT8 elCtrl;
} ELMSG_HEADER_t;

/* A received datagram 2, taken apart. tag points into the datagram. */
typedef struct {
    ELMSG_HEADER_t header;
    BOOL prefixOk;    /* 1 when the ten zeros and the mark are there */
    const UINT8 *tag; /* the bytes behind the prefix */
    UINT32 tagLen;
} ELMSG_PSD_VIEW_t;

/* Writes the four header bytes to out. Cannot fail. */
void elmsg_packHeader(UINT8 out[ELMSG_HEADER_LEN], const ELMSG_HEADER_t *header);

/* Writes the PSD prefix (ten zeros, the mark) to out. Cannot fail. */
void elmsg_packPsdPrefix(UINT8 out[ELMSG_PSD_PREFIX_LEN]);

/* Writes a whole datagram 2 (header with control 2 on channel ANC, prefix, tag) into out and
 * returns its length; 0 when it would exceed outCap or ELMSG_MAX_DATAGRAM. tag may be null when
 * tagLen is 0. */
UINT32 elmsg_packPsd(UINT8 *out, UINT32 outCap, const UINT8 *tag, UINT32 tagLen);

/* Takes a received datagram of len bytes apart: 1 when it holds at least the header (view->tag
 * then covers what follows the prefix, or nothing when the prefix is cut short), 2 when it is
 * shorter than the header. */
UINT32 elmsg_parse(const UINT8 *dgram, UINT32 len, ELMSG_PSD_VIEW_t *view);

#ifdef __cplusplus
}
#endif

#endif /* ELMSG_H */
