/* Log records as the log collector receives them: the conduit message's `id` is the record kind,
 * its `desc` the kind's name, and its body one of the layouts below (numbers in the host's
 * little-endian order; offsets from the start of the body).
 *
 *   kind            body                                                   body length
 *   LOGX_PRINT_ID   0 guiErrDisp (UINT32), 4 userFileOnOff, 5 the line      line length + 6
 *   LOGX_EVENT_ID   0 userFileOnOff, 1 tagName (32), 33 the line            line length + 34
 *   LOGX_DATA_ID    0 userFileOnOff, 1 tagName (32), 33 the caller's bytes  bytes + 34
 *
 * Lines are NUL-terminated; a data record's bytes are followed by one NUL byte. Text and event
 * records travel on the UDP log conduit, data records on the shared-memory log conduit. */
#ifndef LOGX_H
#define LOGX_H

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record kinds (the conduit message's id). */
#define LOGX_PRINT_ID 0u
#define LOGX_EVENT_ID 1u
#define LOGX_DATA_ID 2u

/* Sizes of the body fields: the record line (NUL included) and the tag name. */
#define LOGX_DATA_LEN 1024u
#define LOGX_TAG_NAME_LEN 32u

/* Offsets of the fields in the bodies. */
#define LOGX_PRINT_GUI_ERR_DISP_OFFSET 0u
#define LOGX_PRINT_USER_FILE_OFFSET 4u
#define LOGX_PRINT_DATA_OFFSET 5u
#define LOGX_EVENT_USER_FILE_OFFSET 0u
#define LOGX_EVENT_TAG_OFFSET 1u
#define LOGX_EVENT_DATA_OFFSET 33u
#define LOGX_DATA_USER_FILE_OFFSET 0u
#define LOGX_DATA_TAG_OFFSET 1u
#define LOGX_DATA_DATA_OFFSET 33u

/* Body lengths of a record whose line is n characters (or whose data is n bytes). */
#define LOGX_PRINT_BODY_LEN(n) ((UINT32)(n) + 6u)
#define LOGX_EVENT_BODY_LEN(n) ((UINT32)(n) + 34u)
#define LOGX_DATA_BODY_LEN(n) ((UINT32)(n) + 34u)

/* Largest bodies of text and event records (the sender's buffer sizes). */
#define LOGX_PRINT_BODY_SIZE 1032u
#define LOGX_EVENT_BODY_SIZE 1057u

#if defined(__GNUC__)
#define LOGX_PACKED __attribute__((packed))
#else
#define LOGX_PACKED
#endif

/* The bodies as packed structures, for readers that map a received body. */
typedef struct LOGX_PACKED {
    UINT32 guiErrDisp;
    BOOL userFileOnOff;
    CHAR data[LOGX_DATA_LEN];
} LOGX_PRINT_BODY_t;

typedef struct LOGX_PACKED {
    BOOL userFileOnOff;
    CHAR tagName[LOGX_TAG_NAME_LEN];
    CHAR data[LOGX_DATA_LEN];
} LOGX_EVENT_BODY_t;

typedef struct LOGX_PACKED {
    BOOL userFileOnOff;
    CHAR tagName[LOGX_TAG_NAME_LEN];
    UINT8 data[1]; /* the caller's bytes run on from here */
} LOGX_DATA_BODY_t;

#ifdef __cplusplus
}
#endif

#endif /* LOGX_H */
