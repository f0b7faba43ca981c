/* PSD message handle: the public face of the PSD message library. A PSD source fills a handle
 * with song texts, a comment, a commercial offer and a unique file identifier, and sends it as
 * one PSD message; a receiver takes a PSD message apart into a handle and reads the texts back.
 *
 *   KURO_VAM_HANDLE_t h;
 *   kuro_vam_allocPsdMsg(&h);
 *   kuro_vam_setPsdTitle(h, "Song");
 *   kuro_vam_setPsdArtist(h, "Band");
 *   if (kuro_vam_createPsdMsg(h, 1) == 1)
 *       kuro_vam_sendPsdMsg(h, (const KURO_SINT8 *)"127.0.0.1", 0);  // 0: port 11000
 *   else
 *       fprintf(stderr, "%s\n", kuro_vam_getPsdErrorStr(h));
 *   kuro_vam_deletePsdMsg(h);
 *
 * Operations that return KURO_UINT32 give 1 on success and 2 on failure unless said otherwise;
 * the handle's error store (kuro_vam_getErrorNum, kuro_vam_getPsdErrorStr) tells why. A handle is
 * used by one thread at a time. Texts handed out are allocated with malloc; the caller frees
 * them with free. */
#ifndef KURO_VAM_H
#define KURO_VAM_H

#include <stdio.h>

#include "kuro_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit id that designates one live PSD message; 0 never designates one. */
typedef KURO_UINT32 KURO_VAM_HANDLE_t;

/* A rendered ID3 tag. Record and bytes belong to the library; kuro_vam_freeId3PsdMsg releases
 * both. */
typedef struct {
    KURO_UINT32 len;
    KURO_UINT8 *tag;
} KURO_VAM_ID3_MSG_t;

/* The numbers equal the ID3 codec's text-encoding byte values. */
typedef enum {
    KURO_VAM_ID3_TEXTENCODING_ISO_8859_1 = 0,
    KURO_VAM_ID3_TEXTENCODING_UTF16 = 1,
    KURO_VAM_ID3_TEXTENCODING_UTF_16BE = 2,
    KURO_VAM_ID3_TEXTENCODING_UTF_8 = 3
} KURO_VAM_ID3_TEXTENCODING_t;

typedef enum {
    KURO_VAM_NO_ERROR = 0,
    KURO_VAM_SYSTEM_ERROR = 1,       /* memory exhausted */
    KURO_VAM_TYPE_ERROR = 2,         /* received PSD header type is not PSD */
    KURO_VAM_FORMAT_ERROR = 3,       /* received format not ID3, or PSD header not built */
    KURO_VAM_PARSE_ERROR = 4,        /* PSD header not parsed */
    KURO_VAM_RTP_FORMAT_ERROR = 5,   /* transport header not built */
    KURO_VAM_RTP_PARSE_ERROR = 6,    /* transport header not parsed, or its CRC failed */
    KURO_VAM_PSD_SEND_ERROR = 7,     /* an empty ID3 tag was to be sent */
    KURO_VAM_PSD_FILE_ERROR = 8,     /* PSD file open, stat, read or write failed */
    KURO_VAM_PSD_FORMAT_ERROR = 9,   /* ID3 content invalid, unparsable or too long */
    KURO_VAM_PSD_XFER_RX_ERROR = 10, /* UDP receive failed */
    KURO_VAM_PSD_SET_ID3_ERROR = 11  /* a received ID3 tag was not accepted */
} KURO_VAM_ERROR_t;

/* ---- handle life ---- */

/* The constant text "vam v2.0 May 14 2007". */
const KURO_CHAR *kuro_vam_getVersion(void) KURO_NOEXCEPT;
/* Stores the new handle in *handle; 2, and no handle made, when handle is null. */
KURO_UINT32 kuro_vam_allocPsdMsg(KURO_VAM_HANDLE_t *handle) KURO_NOEXCEPT;
/* Releases everything the handle owns; the handle is invalid afterwards. */
KURO_UINT32 kuro_vam_deletePsdMsg(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
/* Releases the handle's content and sets every field back to its initial value. */
KURO_UINT32 kuro_vam_clearPsdMsg(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;

/* ---- error store and error log ---- */

/* The code of the last error (a KURO_VAM_ERROR_t); 2 for a bad handle. */
KURO_UINT32 kuro_vam_getErrorNum(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
/* The report of the last error, owned by the handle and valid until the next error or clear;
 * null when there is none or the handle is bad. */
const KURO_CHAR *kuro_vam_getPsdErrorStr(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
/* isEnabled 1 writes every report (and every bad-handle line) to fp, or to standard output
 * when fp is null; any other value switches the log off. Meant to be set once at start-up. */
void kuro_vam_enableErrorLog(KURO_BOOL isEnabled, FILE *fp) KURO_NOEXCEPT;

/* ---- texts ----
 * Setters store a copy, or clear the text when given null or "". A setter whose copies cannot
 * all be made (memory exhausted) returns 2 with code 1 and leaves every text as it was. Getters
 * return a new copy (free it) or null when none is stored. With text encoding 0 or 3 the texts are bytes in that
 * encoding; with 1 or 2 they are UTF-8 and are converted to UTF-16 when the tag is built. */

KURO_UINT32 kuro_vam_setPsdTitle(KURO_VAM_HANDLE_t handle, const KURO_CHAR *title) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_setPsdArtist(KURO_VAM_HANDLE_t handle, const KURO_CHAR *artist) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_setPsdAlbum(KURO_VAM_HANDLE_t handle, const KURO_CHAR *album) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_setPsdGenre(KURO_VAM_HANDLE_t handle, const KURO_CHAR *genre) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_setPsdComment(KURO_VAM_HANDLE_t handle, const KURO_CHAR *title,
                                   const KURO_CHAR *desc) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_setPsdCommercial(KURO_VAM_HANDLE_t handle, const KURO_CHAR *price,
                                      const KURO_CHAR *validUntil, const KURO_CHAR *contactUrl,
                                      const KURO_CHAR *recvAs, const KURO_CHAR *sellerName,
                                      const KURO_CHAR *productDesc) KURO_NOEXCEPT;
/* An ownerId longer than 116 characters is not taken (the previous one stays); identifierSize
 * above 64 stores no identifier and returns 2. */
KURO_UINT32 kuro_vam_setPsdUfid(KURO_VAM_HANDLE_t handle, const KURO_CHAR *ownerId,
                                const KURO_UINT8 *identifier,
                                KURO_UINT32 identifierSize) KURO_NOEXCEPT;

KURO_CHAR *kuro_vam_getPsdTitle(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdArtist(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdAlbum(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdGenre(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommentTitle(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommentDesc(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommercialPrice(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
/* These five read the commercial offer despite "Comment" in their names. */
KURO_CHAR *kuro_vam_getPsdCommentValidUntil(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommentContactUrl(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommentRecvAs(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommentSellerName(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdCommentProductDesc(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_CHAR *kuro_vam_getPsdUfidOwnerId(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
/* A new copy of the identifier bytes (free it); null when the size is 0. */
KURO_UINT8 *kuro_vam_getPsdUfidIdentifier(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_getPsdUfidIdentifierSize(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;

/* ---- which groups go into the tag: a group counts as enabled only when its switch is 1 ---- */

KURO_BOOL kuro_vam_isPsdCoreEnabled(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_BOOL kuro_vam_isPsdCommentEnabled(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_BOOL kuro_vam_isPsdCommercialEnabled(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_BOOL kuro_vam_isPsdUfidEnabled(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_enablePsdCore(KURO_VAM_HANDLE_t handle, KURO_BOOL isEnabled) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_enablePsdComment(KURO_VAM_HANDLE_t handle, KURO_BOOL isEnabled) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_enablePsdCommercial(KURO_VAM_HANDLE_t handle,
                                         KURO_BOOL isEnabled) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_enablePsdUfid(KURO_VAM_HANDLE_t handle, KURO_BOOL isEnabled) KURO_NOEXCEPT;

/* ---- text encoding of the frames built: values 0 to 3, anything else returns 2 ---- */

KURO_UINT32 kuro_vam_setId3TextEncoding(KURO_VAM_HANDLE_t handle,
                                        KURO_VAM_ID3_TEXTENCODING_t tEnc) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_getId3TextEncoding(KURO_VAM_HANDLE_t handle,
                                        KURO_VAM_ID3_TEXTENCODING_t *tEnc) KURO_NOEXCEPT;

/* ---- the ID3 tag ---- */

KURO_UINT32 kuro_vam_validatePsdMsg(KURO_VAM_HANDLE_t handle) KURO_NOEXCEPT;
/* Validates and renders the tag into a new *id3Msg; on failure *id3Msg is left as it was. */
KURO_UINT32 kuro_vam_getId3PsdMsg(KURO_VAM_HANDLE_t handle,
                                  KURO_VAM_ID3_MSG_t **id3Msg) KURO_NOEXCEPT;
/* Parses and validates a tag; only a valid one replaces the handle's content (which then starts
 * afresh: ISO-8859-1 texts, empty error store). The caller keeps id3Msg. */
KURO_UINT32 kuro_vam_setId3PsdMsg(KURO_VAM_HANDLE_t handle,
                                  KURO_VAM_ID3_MSG_t *id3Msg) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_getPsdMsgLength(KURO_VAM_HANDLE_t handle, int *length) KURO_NOEXCEPT;
/* Returns 2 and releases nothing when id3Msg or its tag is null. */
KURO_UINT32 kuro_vam_freeId3PsdMsg(KURO_VAM_ID3_MSG_t *id3Msg) KURO_NOEXCEPT;

/* ---- messages ---- */

/* Waits for one PSD message on UDP port (any local address) and stores it in the handle. The
 * library keeps one receive endpoint open between calls on the same port, whichever handle makes
 * them, so that messages that arrive while the caller is busy wait in the socket; a call for
 * another port closes it. Ports outside 1 to 65535 fail, and so does a port that another socket
 * holds. A datagram longer than 32768 bytes fails with code 6. */
KURO_UINT32 kuro_vam_recvPsdMsg(KURO_VAM_HANDLE_t handle, KURO_SINT32 port) KURO_NOEXCEPT;
/* Receives as kuro_vam_recvPsdMsg does, and fetches with the same system call up to batch - 1
 * further datagrams that are already waiting on the port, without waiting for them. The library
 * holds them for the port, and the next calls on it (whichever handle makes them) take them one
 * by one, in the order they arrived, before waiting again; each is taken into its handle (and
 * refused or reported) only when a call takes it, exactly as kuro_vam_recvPsdMsg would have.
 * *pending (when not null) tells how many datagrams are still held after the call, so that a
 * caller can flush its output before the next call waits. A call on another port drops the
 * datagrams held. Calls on one port from several threads take turns. batch 0 counts as 1; a
 * batch above 64 counts as 64. */
KURO_UINT32 kuro_vam_recvPsdMsgBatched(KURO_VAM_HANDLE_t handle, KURO_SINT32 port,
                                       KURO_UINT32 batch, KURO_UINT32 *pending) KURO_NOEXCEPT;
/* Waits at most timeoutMs milliseconds (a negative value: without a limit) for a PSD message on
 * UDP port, as a receive on that port would, without taking it: 1 when one is there (waiting in
 * the socket, or fetched ahead for the calling thread by kuro_vam_recvPsdMsgBatched), 0 when the
 * time passed without one, 2 when the port cannot be opened or waited on. A caller that must do
 * something else at times (tell a watchdog it is alive) waits here before each receive. */
KURO_UINT32 kuro_vam_waitPsdMsg(KURO_SINT32 port, KURO_SINT32 timeoutMs) KURO_NOEXCEPT;
/* Opens the library's receive endpoint on UDP port now, as kuro_vam_recvPsdMsg would, so that
 * PSD messages wait in its socket from this moment, and stores in *bufferSize (when not null) the
 * kernel receive buffer granted to it, in bytes as the kernel counts them (its bookkeeping
 * included, about twice the data it holds). The endpoint binds without address reuse: when
 * another socket holds the port it fails (2) and that socket keeps its traffic. */
KURO_UINT32 kuro_vam_openPsdRecv(KURO_SINT32 port, KURO_UINT32 *bufferSize) KURO_NOEXCEPT;
/* The same from recvBufLen bytes of a transport message in memory; the caller keeps them. */
KURO_UINT32 kuro_vam_recvPsdMsgFromBuffer(KURO_VAM_HANDLE_t handle, KURO_UINT8 *bufToMsg,
                                          KURO_UINT32 recvBufLen) KURO_NOEXCEPT;
/* Takes the stored message into the handle and reports its content id. The stored message is
 * consumed whatever the outcome; on failure the handle's previous content stays. */
KURO_UINT32 kuro_vam_parsePsdMsg(KURO_VAM_HANDLE_t handle, KURO_UINT16 *contentId) KURO_NOEXCEPT;
/* Validates, renders the tag and stores it as the outgoing PSD message. */
KURO_UINT32 kuro_vam_createPsdMsg(KURO_VAM_HANDLE_t handle, KURO_UINT16 contentId) KURO_NOEXCEPT;
/* Sends the outgoing message as one datagram to destAddr:port (11000 when port <= 0) and drops
 * it; the result is 1 once the message was wrapped, whether or not the datagram went out. */
KURO_UINT32 kuro_vam_sendPsdMsg(KURO_VAM_HANDLE_t handle, const KURO_SINT8 *destAddr,
                                KURO_SINT32 port) KURO_NOEXCEPT;
/* Wraps the outgoing message into a new buffer *dest of *len bytes (release it with
 * kuro_rtp_freeMsg) and drops it from the handle. */
KURO_UINT32 kuro_vam_sendPsdMsgToBuffer(KURO_VAM_HANDLE_t handle, KURO_UINT8 **dest,
                                        KURO_UINT32 *len) KURO_NOEXCEPT;
/* Sends the bare rendered tag to destAddr:port. */
KURO_UINT32 kuro_vam_sendRawPsdMsg(KURO_VAM_HANDLE_t handle, const KURO_SINT8 *destAddr,
                                   KURO_SINT32 port) KURO_NOEXCEPT;

/* ---- PSD files: the bare rendered tag ---- */

KURO_UINT32 kuro_vam_loadId3PsdFile(KURO_VAM_HANDLE_t handle,
                                    const KURO_SINT8 *fileName) KURO_NOEXCEPT;
KURO_UINT32 kuro_vam_saveId3PsdFile(KURO_VAM_HANDLE_t handle,
                                    const KURO_SINT8 *fileName) KURO_NOEXCEPT;

/* ---- printing: one labelled line per stored field ---- */

/* A new text (free it), or null for a bad handle. isPrintEnabledOnly 1 shows only the groups
 * whose switch is 1. */
KURO_CHAR *kuro_vam_sprintPsdMsg(KURO_VAM_HANDLE_t handle,
                                 KURO_BOOL isPrintEnabledOnly) KURO_NOEXCEPT;
/* Writes a heading with the rendered tag's length and the time, then the text, to inFp (standard
 * output when null); 2 and nothing written when the tag cannot be built. */
KURO_UINT32 kuro_vam_fprintPsdMsg(KURO_VAM_HANDLE_t handle, FILE *inFp,
                                  KURO_BOOL onlyEnabledPsd) KURO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KURO_VAM_H */
