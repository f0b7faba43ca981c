// The PSD handle's control block and the helpers that the vamcpsd files share: the handle
// registry, the error report, owned texts and the ID3 build/parse/validation steps.
#ifndef VAMCPSD_INTERNAL_H
#define VAMCPSD_INTERNAL_H

#include <cstdlib>
#include <memory>
#include <string_view>

#include "id3tag.h"
#include "kuro_vam.h"

// Memory that crosses the C interface comes from malloc, so owned texts and bytes are released
// with free.
struct VAMCPSDi_freeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using VAMCPSDi_text_t = std::unique_ptr<char, VAMCPSDi_freeDeleter>;
using VAMCPSDi_bytes_t = std::unique_ptr<KURO_UINT8, VAMCPSDi_freeDeleter>;

// Outgoing PSD messages come from vamcmsg_create and go back through vamcmsg_free.
struct VAMCPSDi_vamMsgDeleter {
    void operator()(KURO_UINT8 *p) const noexcept;
};
using VAMCPSDi_vamMsg_t = std::unique_ptr<KURO_UINT8, VAMCPSDi_vamMsgDeleter>;

struct VAMCPSDi_core_t {
    KURO_BOOL isEnabled = 1;
    VAMCPSDi_text_t title, artist, album, genre;
};

struct VAMCPSDi_comm_t {
    KURO_BOOL isEnabled = 0;
    VAMCPSDi_text_t title, desc;
};

struct VAMCPSDi_comr_t {
    KURO_BOOL isEnabled = 0;
    VAMCPSDi_text_t price, validUntil, contactUrl, recvAs, sellerName, productDesc;
};

struct VAMCPSDi_ufid_t {
    KURO_BOOL isEnabled = 0;
    VAMCPSDi_text_t ownerId;
    VAMCPSDi_bytes_t identifier;
    KURO_UINT32 identifierSize = 0;
};

// One PSD message under construction or just received. A block belongs to one thread at a time.
// Texts are zero-terminated and never empty; a null text is "not stored".
struct VAMCPSDi_cntrlBlk_t {
    KURO_VAM_HANDLE_t handle = 0;
    VAMCPSDi_core_t core;
    VAMCPSDi_comm_t comm;
    VAMCPSDi_comr_t comr;
    VAMCPSDi_ufid_t ufid;
    KURO_UINT32 errorNo = KURO_VAM_NO_ERROR;
    VAMCPSDi_text_t errorStr;
    VAMCPSDi_vamMsg_t vamOutMsg;
    KURO_UINT32 vamOutSize = 0;
    VAMCPSDi_bytes_t vamInMsg;
    KURO_UINT32 vamInSize = 0;
    KURO_UINT32 rtpSeqNum = 0;
    void *vamcxfer = nullptr;  // reserved; receives go through the layer's receivers
    id3_field_textencoding textEncoding = ID3_FIELD_TEXTENCODING_ISO_8859_1;
    // The canonical tag of the content above once it was validated and rendered; null when
    // there is none. Every change of the content drops it (vamcpsdi_contentChanged).
    VAMCPSDi_bytes_t rendered;
    KURO_UINT32 renderedSize = 0;
};

// Numbers that identify where a report or a bad-handle line came from.
enum VAMCPSDi_site_t : int {
    VAMCPSDi_SITE_ALLOC_BLOCK = 1,
    VAMCPSDi_SITE_ID3_CONTAINER = 10,
    VAMCPSDi_SITE_ID3_TOO_LONG,
    VAMCPSDi_SITE_ID3_MALLOC_TAG,
    VAMCPSDi_SITE_ID3_NO_TAG,
    VAMCPSDi_SITE_ID3_PARSE,
    VAMCPSDi_SITE_COMMENT_TITLE,
    VAMCPSDi_SITE_COMMENT_DESC,
    VAMCPSDi_SITE_COMR_MISSING,
    VAMCPSDi_SITE_COMR_RECVAS,
    VAMCPSDi_SITE_COMR_YEAR,
    VAMCPSDi_SITE_COMR_MONTH,
    VAMCPSDi_SITE_COMR_DAY,
    VAMCPSDi_SITE_MSG_HDR_PARSE = 30,
    VAMCPSDi_SITE_MSG_TYPE,
    VAMCPSDi_SITE_MSG_FORMAT,
    VAMCPSDi_SITE_MSG_SET_ID3,
    VAMCPSDi_SITE_MSG_ZERO_LENGTH,
    VAMCPSDi_SITE_MSG_CREATE,
    VAMCPSDi_SITE_RX_OPEN,
    VAMCPSDi_SITE_RX_RECV,
    VAMCPSDi_SITE_RX_CLOSE,
    VAMCPSDi_SITE_RX_RTP_PARSE,
    VAMCPSDi_SITE_BUF_RTP_PARSE,
    VAMCPSDi_SITE_TX_RTP_CREATE,
    VAMCPSDi_SITE_BUF_RTP_CREATE,
    VAMCPSDi_SITE_LOAD_OPEN,
    VAMCPSDi_SITE_LOAD_STAT,
    VAMCPSDi_SITE_LOAD_MALLOC,
    VAMCPSDi_SITE_LOAD_READ,
    VAMCPSDi_SITE_SAVE_OPEN,
    VAMCPSDi_SITE_SAVE_WRITE,
    VAMCPSDi_SITE_PRINT_MALLOC = 60,
    VAMCPSDi_SITE_SET_TEXT_MALLOC = 70,
};

// Public operations, numbered for the bad-handle line.
enum VAMCPSDi_api_t : int {
    VAMCPSDi_API_DELETE = 101,
    VAMCPSDi_API_CLEAR,
    VAMCPSDi_API_GET_ERROR_NUM,
    VAMCPSDi_API_GET_ERROR_STR,
    VAMCPSDi_API_SET_TEXT,
    VAMCPSDi_API_GET_TEXT,
    VAMCPSDi_API_SET_UFID,
    VAMCPSDi_API_GET_UFID_ID,
    VAMCPSDi_API_GET_UFID_SIZE,
    VAMCPSDi_API_IS_ENABLED,
    VAMCPSDi_API_ENABLE,
    VAMCPSDi_API_SET_ENCODING,
    VAMCPSDi_API_GET_ENCODING,
    VAMCPSDi_API_VALIDATE,
    VAMCPSDi_API_GET_ID3,
    VAMCPSDi_API_SET_ID3,
    VAMCPSDi_API_GET_LENGTH,
    VAMCPSDi_API_RECV,
    VAMCPSDi_API_RECV_BUF,
    VAMCPSDi_API_PARSE,
    VAMCPSDi_API_CREATE,
    VAMCPSDi_API_SEND,
    VAMCPSDi_API_SEND_BUF,
    VAMCPSDi_API_SEND_RAW,
    VAMCPSDi_API_LOAD,
    VAMCPSDi_API_SAVE,
    VAMCPSDi_API_SPRINT,
    VAMCPSDi_API_FPRINT,
};

constexpr KURO_UINT32 VAMCPSDi_OK = 1;
constexpr KURO_UINT32 VAMCPSDi_FAIL = 2;
constexpr KURO_UINT32 VAMCPSDi_MAX_TAG_LEN = 1024;
// What the compressed frames of one received tag may inflate to in all: a PSD tag renders to at
// most VAMCPSDi_MAX_TAG_LEN bytes, so a tag that asks for more is refused before inflating.
constexpr KURO_UINT32 VAMCPSDi_MAX_INFLATED = 32 * 1024;
constexpr KURO_UINT32 VAMCPSDi_MAX_UFID_ID = 64;
constexpr KURO_UINT32 VAMCPSDi_MAX_UFID_TOTAL = 117;

// ---- registry and error store (vamcpsd_handle.cpp) ----

// The live block that `handle` designates, or null after the bad-handle line (site `api`).
// Never touches memory of a deleted block.
VAMCPSDi_cntrlBlk_t *vamcpsdi_lookup(KURO_VAM_HANDLE_t handle, VAMCPSDi_api_t api) noexcept;

// Records an error on the block: code, report filled from `format` (at most 127 characters),
// and, when the error log is on, the report on the log stream. A null block only logs.
void vamcpsdi_report(VAMCPSDi_cntrlBlk_t *block, KURO_UINT32 code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// A malloc'd copy of `text`, or null when it is null or empty (or memory ran out).
VAMCPSDi_text_t vamcpsdi_dupText(const char *text);
VAMCPSDi_text_t vamcpsdi_dupText(std::string_view text);

// Releases every text, the identifier, the error report and both messages, and starts the
// block afresh; the handle id stays.
void vamcpsdi_resetBlock(VAMCPSDi_cntrlBlk_t *block);

// ---- ID3 build, parse and validation (vamcpsd_id3.cpp) ----

bool vamcpsdi_isCommentPresent(const VAMCPSDi_cntrlBlk_t *block);
bool vamcpsdi_isCommercialPresent(const VAMCPSDi_cntrlBlk_t *block);
bool vamcpsdi_isUfidPresent(const VAMCPSDi_cntrlBlk_t *block);
// 1 valid, 0 invalid after an error report.
int vamcpsdi_isCommentValid(VAMCPSDi_cntrlBlk_t *block);
int vamcpsdi_isCommercialValid(VAMCPSDi_cntrlBlk_t *block);

// The rendered tag of the enabled groups in a new message, or null after an error report. The
// kept render, when there is one, is handed over instead of rendering again.
KURO_VAM_ID3_MSG_t *vamcpsdi_createId3Msg(VAMCPSDi_cntrlBlk_t *block);
// Checks the content and renders its tag once (kept in the block for the next
// vamcpsdi_createId3Msg); 1, or 2 after an error report.
KURO_UINT32 vamcpsdi_validateMsg(VAMCPSDi_cntrlBlk_t *block);
KURO_UINT32 vamcpsdi_getId3Msg(VAMCPSDi_cntrlBlk_t *block, KURO_VAM_ID3_MSG_t **msg);
KURO_UINT32 vamcpsdi_parseId3Msg(VAMCPSDi_cntrlBlk_t *block, const KURO_VAM_ID3_MSG_t *id3Msg);
// The four groups of a received tag of len bytes, into a block that starts as a new handle. The
// direct reader takes only the canonical shape (false, block untouched, for anything else or
// when memory runs out); the codec's path takes every tag it can parse (false when it cannot).
// Both give the same texts for a canonical tag.
bool vamcpsdi_readCanonicalTag(VAMCPSDi_cntrlBlk_t *block, const KURO_UINT8 *tag, KURO_UINT32 len);
bool vamcpsdi_readTagThroughCodec(VAMCPSDi_cntrlBlk_t *block, const KURO_UINT8 *tag,
                                  KURO_UINT32 len);
// Whether two blocks hold the same texts and identifier in their four groups.
bool vamcpsdi_sameReceivedTexts(const VAMCPSDi_cntrlBlk_t *a, const VAMCPSDi_cntrlBlk_t *b);
void vamcpsdi_freeId3Msg(KURO_VAM_ID3_MSG_t *msg);
// Renders the block's tag into block->rendered by building it through the codec, whatever the
// encoding (the general path that the direct ISO-8859-1 writer must agree with); for tests.
KURO_UINT32 vamcpsdi_renderThroughCodec(VAMCPSDi_cntrlBlk_t *block);
// Drops the kept render: called whenever the block's texts, groups or encoding may change.
void vamcpsdi_contentChanged(VAMCPSDi_cntrlBlk_t *block);

#endif  // VAMCPSD_INTERNAL_H
