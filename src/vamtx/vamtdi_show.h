/*
 * Filename: vamtdi_show.h
 *
 * Description: PSD payload display
 *
 * Diagnostic helpers of the relay module that write the content of a PSD payload to the log
 * (source "vamtdi", display and file level 5): vamtdii_showId3 for an ID3 tag and
 * vamtdii_showXmlId3 for an XML PAD document. Nothing in vamtx calls them; they are tools for
 * tracing payloads. They keep unprotected process-wide state and are meant for one thread.
 *
 *   log_ctrl(LOG_SET_MAX_DISP_LVL, &five);
 *   vamtdii_showId3(__LINE__, "mymod", "rx", tagBytes, tagLen);   (1: a tag was shown)
 *
 * Texts from a payload are shown with their control characters written as \xNN (\u00NN for a
 * C1 control in UTF-8), so that nothing from the network reaches a terminal raw.
 */
#ifndef VAMTDI_SHOW_H
#define VAMTDI_SHOW_H

#include "id3tag.h"
#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room of each last-shown text, NUL included: texts are cut at 99 bytes (at a character
 * boundary for UTF-8). */
#define VAMTDI_SHOW_TEXT_LEN 100

/* The last value shown for each field, process-wide. A text from an ISO-8859-1 or UTF-8 frame
 * is kept in that encoding, one from a UTF-16 frame as UTF-8. */
extern CHAR gTitle[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gArtist[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gAlbum[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gTrack[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gGenre[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmntTitle[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmntContent[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmrclPrice[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmrclValidU[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmrclContactU[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmrclRecvAs[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmrclSellerName[VAMTDI_SHOW_TEXT_LEN];
extern CHAR gCmrclDesc[VAMTDI_SHOW_TEXT_LEN];

/* ID3 tags shown since start. */
extern UINT64 VAMTDIi_cnt;

/* One XML PAD field: its element name and the label the display puts before its text. */
typedef struct {
    const CHAR *element;
    const CHAR *label;
} VAMTDI_PAD_FIELD_t;

#define VAMTDI_PAD_FIELD_COUNT 13
/* Title, Artist, Album, Track, Genre, Description, Body, Price, ValidUntil, ContactUrl, RecvAs,
 * SellerName, ProductDesc, in the order the display shows them. */
extern const VAMTDI_PAD_FIELD_t vamtdi_padFields[VAMTDI_PAD_FIELD_COUNT];

/* Logs the fields of the ID3 tag in buf: 1 when buf held a tag, else 2. line, file and string
 * are not used. */
UINT32 vamtdii_showId3(UINT32 line, const CHAR *file, const CHAR *string, const CHAR *buf,
                       UINT32 bufLen);

/* Logs the PAD fields of the XML document in buf (nothing more when buf holds an ID3 tag);
 * always 2. Cleans up libxml2's process-wide state when done. */
UINT32 vamtdii_showXmlId3(UINT32 line, const CHAR *file, const CHAR *string, const CHAR *buf,
                          UINT32 bufLen);

/* The field rendered as ID3 writes it in `encoding` (0 ISO-8859-1, 1 UTF-16 with byte-order
 * mark, 2 UTF-16BE, 3 UTF-8), in a zero-filled block one byte longer, allocated with mem_get
 * (tag "vamtdi"); the caller releases it with mem_release. An empty field gives an empty text.
 * Only encodings 0 and 3 give a NUL-terminated text. NULL when out of memory. */
CHAR *vamtdii_getFieldStr(const union id3_field *field, SINT32 encoding);

#ifdef __cplusplus
}
#endif

#endif /* VAMTDI_SHOW_H */
