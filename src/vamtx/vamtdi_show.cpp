/*
 * Filename: vamtdi_show.cpp
 *
 * Description: PSD payload display: the fields of an ID3 tag or of an XML PAD document to the log
 *
 */
#include "vamtdi_show.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "log.h"
#include "mem.h"
#include "xmlcmsg.h"
#include "xmlcmsg_internal.h"

#define VAMTDI_SHOW_LOG(...) log_print(__LINE__, "vamtdi", LOG_LEVELS(5, 5), __VA_ARGS__)

// Written by the one thread that shows payloads (see the header).
CHAR gTitle[VAMTDI_SHOW_TEXT_LEN];
CHAR gArtist[VAMTDI_SHOW_TEXT_LEN];
CHAR gAlbum[VAMTDI_SHOW_TEXT_LEN];
CHAR gTrack[VAMTDI_SHOW_TEXT_LEN];
CHAR gGenre[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmntTitle[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmntContent[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmrclPrice[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmrclValidU[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmrclContactU[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmrclRecvAs[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmrclSellerName[VAMTDI_SHOW_TEXT_LEN];
CHAR gCmrclDesc[VAMTDI_SHOW_TEXT_LEN];
// Only vamtdii_showId3 increments this, and only after id3_tag_parse has accepted the buffer. The
// XML display and a buffer that does not parse leave it unchanged.
UINT64 VAMTDIi_cnt = 0;

// showPadField goes through these entries in this order and prints each label unchanged before the
// element's text. The labels share one padded width, so the texts line up in one column.
const VAMTDI_PAD_FIELD_t vamtdi_padFields[VAMTDI_PAD_FIELD_COUNT] = {
    {"Title", "  TITLE:       "},       {"Artist", "  ARTIST:      "},
    {"Album", "  ALBUM:       "},       {"Track", "  TRACK:       "},
    {"Genre", "  GENRE:       "},       {"Description", "  DESCRIPTION: "},
    {"Body", "  BODY:        "},        {"Price", "  PRICE:       "},
    {"ValidUntil", "  VALIDUNTIL:  "},  {"ContactUrl", "  CONTACTURL:  "},
    {"RecvAs", "  RECVAS:      "},      {"SellerName", "  SELLERNAME:  "},
    {"ProductDesc", "  PRODUCTDESC: "},
};

namespace {

constexpr const CHAR *kSource = "vamtdi";
constexpr UINT32 kShown = 1;
constexpr UINT32 kNotShown = 2;
constexpr const CHAR *kSeparator =
    "=====================================================================";

// What the ID3 display shows: the first frame of each ID, one field of it.
struct Id3Row {
    const char *frame;
    unsigned field;
    CHAR *buffer;
    const char *format;
};

// Field 0 is where displayEncoding looks for the text encoding, so the rows start at field 1. COMM
// and COMR give several rows each, all taken from the same first frame with that ID.
const Id3Row kId3Rows[] = {
    {"TIT2", 1, gTitle, "  TITLE:                  %s"},
    {"TPE1", 1, gArtist, "  ARTIST:                 %s"},
    {"TALB", 1, gAlbum, "  ALBUM:                  %s"},
    {"TRCK", 1, gTrack, "  TRACK:                  %s"},
    {"TCON", 1, gGenre, "  GENRE:                  %s"},
    {"COMM", 2, gCmntTitle, "  COMMENT TITLE:          %s"},
    {"COMM", 3, gCmntContent, "          CONTENT:        %s"},
    {"COMR", 1, gCmrclPrice, "  COMMERCIAL PRICE:       %s"},
    {"COMR", 2, gCmrclValidU, "             VALIDUNTIL:  %s"},
    {"COMR", 3, gCmrclContactU, "             CONTACTURL:  %s"},
    {"COMR", 4, gCmrclRecvAs, "             RECVAS:      %s"},
    {"COMR", 5, gCmrclSellerName, "             SELLERNAME:  %s"},
    {"COMR", 6, gCmrclDesc, "             PRODUCTDESC: %s"},
};

// Copies text into a last-shown buffer, cut at 99 bytes; a UTF-8 text is cut before a
// character that does not fit whole.
void keep(CHAR *buffer, std::string_view text, bool utf8) {
    // Example: a 150-byte UTF-8 text with a two-byte character at bytes 98–99 starts with n = 99.
    // text[99] is a continuation byte (10xxxxxx), so n drops to 98, the lead byte. Bytes 0–97 are
    // copied and the character is not split.
    size_t n = std::min<size_t>(text.size(), VAMTDI_SHOW_TEXT_LEN - 1);
    // Only a text that was cut is adjusted. An ISO-8859-1 text is always cut at exactly 99 bytes.
    if (utf8 && n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// A UTF-16 text cannot be a NUL-terminated text: it is shown as UTF-8.
int displayEncoding(const id3_frame &frame) {
    // A frame whose first field is not a text encoding is treated as ISO-8859-1.
    int encoding = ID3_FIELD_TEXTENCODING_ISO_8859_1;
    if (frame.nfields > 0 && frame.fields[0].type == ID3_FIELD_TYPE_TEXTENCODING)
        encoding = frame.fields[0].number.value;
    // vamtdii_getFieldStr gives a NUL-terminated text only for ISO-8859-1 and UTF-8, so UTF-16
    // frames are rendered as UTF-8. Any other encoding value falls back to ISO-8859-1.
    if (encoding == ID3_FIELD_TEXTENCODING_UTF_16 || encoding == ID3_FIELD_TEXTENCODING_UTF_16BE)
        return ID3_FIELD_TEXTENCODING_UTF_8;
    return encoding == ID3_FIELD_TEXTENCODING_UTF_8 ? ID3_FIELD_TEXTENCODING_UTF_8
                                                    : ID3_FIELD_TEXTENCODING_ISO_8859_1;
}

void showRow(const id3_tag &tag, const Id3Row &row) {
    // Only the first frame with the ID is read (index 0). If the frame or the field is missing,
    // nothing is logged and the buffer keeps the value shown before.
    const id3_frame *frame = id3_tag_findframe(&tag, row.frame, 0);
    if (frame == nullptr || row.field >= frame->nfields) return;
    const int encoding = displayEncoding(*frame);
    // The text is owned here from this point and is released at the end on every path that got
    // one.
    CHAR *text = vamtdii_getFieldStr(&frame->fields[row.field], encoding);
    if (text == nullptr) {
        VAMTDI_SHOW_LOG("  %s field %u: out of memory", row.frame, row.field);
        return;
    }
    const bool utf8 = encoding == ID3_FIELD_TEXTENCODING_UTF_8;
    // The received-as byte is shown as the one-character text it is, a zero byte as empty.
    const std::string_view value(text, std::strlen(text));
    // The buffer is filled before the log record, so the last-shown value is kept even when
    // escaping fails.
    keep(row.buffer, value, utf8);
    // The format comes from the row table and the payload only as its argument. Escaping builds a
    // std::string, which can throw; the catch keeps any exception from leaving this C-callable
    // path.
    try {
        VAMTDI_SHOW_LOG(row.format, xmlcmsgi_escape(value, utf8).c_str());
    } catch (...) {
        VAMTDI_SHOW_LOG("  %s field %u: out of memory", row.frame, row.field);
    }
    mem_release(__LINE__, kSource, text);
}

void showPadField(XMLCMSG_NODEPTR_t root, const VAMTDI_PAD_FIELD_t &field) {
    // With no root (no document read), every field logs "(null)". The display still has its
    // thirteen labelled lines.
    XMLCMSG_CHAR_t *text = root != nullptr ? xmlcmsg_xmlFindElement(root, field.element) : nullptr;
    if (text == nullptr) {
        VAMTDI_SHOW_LOG("%s%s", field.label, "(null)");
        return;
    }
    try {
        VAMTDI_SHOW_LOG("%s%s", field.label,
                        xmlcmsgi_escape(reinterpret_cast<const char *>(text)).c_str());
    } catch (...) {
        VAMTDI_SHOW_LOG("%s(out of memory)", field.label);
    }
    // The element text from xmlcmsg_xmlFindElement is freed with the matching xmlcmsg call, and
    // only on the path that got one.
    xmlcmsg_xmlFree(text);
}

const char *orNull(const CHAR *text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

extern "C" {

CHAR *vamtdii_getFieldStr(const union id3_field *field, SINT32 encoding) {
    if (field == nullptr) return nullptr;
    int enc = encoding;
    // The first pass gets no buffer and only measures the rendered size. The block is then that
    // size plus one zeroed byte, which terminates an 8-bit text.
    const id3_length_t size = id3_field_render(field, nullptr, &enc, 0);
    if (size == UINT32_MAX) return nullptr;
    auto *text = static_cast<CHAR *>(mem_get(__LINE__, kSource, size + 1));
    if (text == nullptr) return nullptr;
    std::memset(text, 0, size + 1);
    auto *at = reinterpret_cast<id3_byte_t *>(text);
    // The encoding is passed by pointer, so it is reset before the second pass so that both passes
    // start from the same encoding.
    enc = encoding;
    // `at` is advanced by the render; `text` still points at the start of the block.
    id3_field_render(field, &at, &enc, 0);
    return text;
}

UINT32 vamtdii_showId3(UINT32 /*line*/, const CHAR * /*file*/, const CHAR * /*string*/,
                       const CHAR *buf, UINT32 bufLen) {
    // If buf is null or not a tag, the function logs "ID3 is NULL" and the separator, returns 2
    // and leaves VAMTDIi_cnt unchanged.
    id3_tag *tag =
        buf != nullptr ? id3_tag_parse(reinterpret_cast<const id3_byte_t *>(buf), bufLen) : nullptr;
    if (tag == nullptr) {
        VAMTDI_SHOW_LOG("   ID3 is NULL");
        VAMTDI_SHOW_LOG("%s", kSeparator);
        return kNotShown;
    }
    ++VAMTDIi_cnt;
    VAMTDI_SHOW_LOG("Recv Cnt: %lld", static_cast<long long>(VAMTDIi_cnt));
    for (const Id3Row &row : kId3Rows) showRow(*tag, row);
    id3_tag_delete(tag);
    VAMTDI_SHOW_LOG("%s", kSeparator);
    return kShown;
}

UINT32 vamtdii_showXmlId3(UINT32 line, const CHAR *file, const CHAR *string, const CHAR *buf,
                          UINT32 bufLen) {
    VAMTDI_SHOW_LOG("%s", kSeparator);
    VAMTDI_SHOW_LOG("vamtdii_showXmlId3:  ID3 fields (%x [%d]) -- from '%s:%d' %s", bufLen,
                    static_cast<int>(bufLen), orNull(file), static_cast<int>(line), orNull(string));
    // A buffer that parses as an ID3 tag stops here with only the header lines logged. The tag is
    // freed and no XML is read.
    if (buf != nullptr) {
        id3_tag *tag = id3_tag_parse(reinterpret_cast<const id3_byte_t *>(buf), bufLen);
        if (tag != nullptr) {
            id3_tag_delete(tag);
            return kNotShown;
        }
    }
    VAMTDI_SHOW_LOG("xmlcmsg_xmlReadMemory ...");
    // A payload past what an int counts is no document libxml2 reads.
    XMLCMSG_DOCPTR_t doc =
        buf != nullptr && bufLen <= INT_MAX
            ? xmlcmsg_xmlReadMemory(buf, static_cast<int>(bufLen), "", nullptr, 0)
            : nullptr;
    VAMTDI_SHOW_LOG("%s", kSeparator);
    VAMTDI_SHOW_LOG("vamtdii Extract XML PAD fields from memory tree (0x%x - %d", bufLen,
                    static_cast<int>(bufLen));
    // A failed read gives a null root, which showPadField turns into "(null)" lines.
    XMLCMSG_NODEPTR_t root = doc != nullptr ? xmlcmsg_xmlDocGetRootElement(doc) : nullptr;
    VAMTDI_SHOW_LOG("Dump XML PAD (for VAM channel)");
    VAMTDI_SHOW_LOG("-----------------------------------------");
    for (const VAMTDI_PAD_FIELD_t &field : vamtdi_padFields) showPadField(root, field);
    if (doc != nullptr) xmlcmsg_xmlFreeDoc(doc);
    xmlcmsg_xmlCleanupParser();
    return kNotShown;
}

}  // extern "C"
