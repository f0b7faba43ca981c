// The ID3 side of a PSD handle: building the tag from the handle's texts, validating the
// content, and taking a received tag into the handle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vamcpsd_internal.h"

namespace {

struct TagDeleter {
    void operator()(id3_tag *tag) const noexcept { id3_tag_delete(tag); }
};
using TagPtr = std::unique_ptr<id3_tag, TagDeleter>;

template <typename T>
using MallocPtr = std::unique_ptr<T, VAMCPSDi_freeDeleter>;

union id3_field *fieldAt(const id3_frame *frame, unsigned index) {
    return frame != nullptr && index < frame->nfields ? &frame->fields[index] : nullptr;
}

// UTF-8 text as UCS-4; null when memory ran out.
MallocPtr<id3_ucs4_t> fromUtf8(const char *text) {
    const auto *p = reinterpret_cast<const id3_byte_t *>(text);
    return MallocPtr<id3_ucs4_t>(id3_utf8_deserialize(&p, std::strlen(text)));
}

// The bytes one handle text gives a frame field. With encodings 0 and 3 they are the handle's
// own bytes. With 1 and 2 the handle holds UTF-8 (a zero-terminated text cannot hold UTF-16),
// which becomes UTF-16 for text fields and ISO-8859-1 for the fields ID3 keeps in ISO-8859-1.
class FieldBytes {
  public:
    FieldBytes(const char *text, id3_field_textencoding encoding, bool latin1Field) {
        if (encoding != ID3_FIELD_TEXTENCODING_UTF_16 &&
            encoding != ID3_FIELD_TEXTENCODING_UTF_16BE) {
            data_ = reinterpret_cast<const id3_byte_t *>(text);
            size_ = std::strlen(text);
            return;
        }
        MallocPtr<id3_ucs4_t> ucs4 = fromUtf8(text);
        if (ucs4 == nullptr) return;
        if (latin1Field) {
            owned_.reset(reinterpret_cast<KURO_UINT8 *>(id3_ucs4_latin1duplicate(ucs4.get())));
            size_ = owned_ == nullptr ? 0 : std::strlen(reinterpret_cast<char *>(owned_.get()));
        } else {
            const id3_utf16_byteorder order = encoding == ID3_FIELD_TEXTENCODING_UTF_16
                                                  ? ID3_UTF16_BYTEORDER_ANY
                                                  : ID3_UTF16_BYTEORDER_BE;
            const id3_length_t size = id3_utf16_serialize(nullptr, ucs4.get(), order, 0);
            owned_.reset(static_cast<KURO_UINT8 *>(std::malloc(size + 1)));
            if (owned_ == nullptr) return;
            id3_byte_t *out = owned_.get();
            size_ = id3_utf16_serialize(&out, ucs4.get(), order, 0);
        }
        data_ = owned_.get();
    }
    const id3_byte_t *data() const { return data_; }
    id3_length_t size() const { return size_; }

  private:
    VAMCPSDi_bytes_t owned_;
    const id3_byte_t *data_ = nullptr;
    id3_length_t size_ = 0;
};

// One frame under construction: fields are filled from raw bytes, as a parser would read them,
// with the text encoding that the frame's encoding field set. Memory that runs out anywhere
// marks the builder failed, and a failed frame fails its whole tag: a tag that silently lost a
// frame or a field would go out as valid.
class FrameBuilder {
  public:
    FrameBuilder(const char *id, id3_field_textencoding encoding)
        : frame_(id3_frame_new(id)), handleEncoding_(encoding), failed_(frame_ == nullptr) {}
    ~FrameBuilder() {
        if (frame_ != nullptr) id3_frame_delete(frame_);
    }
    FrameBuilder(const FrameBuilder &) = delete;
    FrameBuilder &operator=(const FrameBuilder &) = delete;

    void encoding(unsigned index) {
        const id3_byte_t byte = static_cast<id3_byte_t>(handleEncoding_ & 0xFF);
        raw(index, &byte, 1);
    }
    void raw(unsigned index, const id3_byte_t *bytes, id3_length_t length) {
        union id3_field *field = fieldAt(frame_, index);
        if (field == nullptr || bytes == nullptr) return;
        const id3_byte_t *p = bytes;
        if (id3_field_parse(field, &p, length, &current_) != 0) failed_ = true;
    }
    // A text field (in the frame's encoding) or, with latin1Field, an ISO-8859-1 field.
    void text(unsigned index, const VAMCPSDi_text_t &text, bool latin1Field = false) {
        if (text == nullptr) return;
        FieldBytes bytes(text.get(), handleEncoding_, latin1Field);
        if (bytes.data() == nullptr) {
            failed_ = true;
            return;
        }
        raw(index, bytes.data(), bytes.size());
    }
    void fail() { failed_ = true; }
    // Adds the frame to the tag; false when it or any of its fields could not be built.
    bool attach(id3_tag *tag) {
        if (failed_ || id3_tag_attachframe(tag, frame_) != 0) return false;
        frame_ = nullptr;
        return true;
    }

  private:
    id3_frame *frame_;
    id3_field_textencoding handleEncoding_;
    bool failed_;
    int current_ = ID3_FIELD_TEXTENCODING_ISO_8859_1;
};

bool addCoreFrame(id3_tag *tag, const char *id, const VAMCPSDi_text_t &text,
                  id3_field_textencoding encoding) {
    if (text == nullptr) return true;
    FrameBuilder frame(id, encoding);
    frame.encoding(0);
    frame.text(1, text);
    return frame.attach(tag);
}

bool addCommentFrame(id3_tag *tag, const VAMCPSDi_comm_t &comm, id3_field_textencoding encoding) {
    FrameBuilder frame("COMM", encoding);
    frame.encoding(0);
    frame.raw(1, reinterpret_cast<const id3_byte_t *>("eng"), 3);
    frame.text(2, comm.title);
    frame.text(3, comm.desc);
    return frame.attach(tag);
}

bool addCommercialFrame(id3_tag *tag, const VAMCPSDi_comr_t &comr,
                        id3_field_textencoding encoding) {
    FrameBuilder frame("COMR", encoding);
    frame.encoding(0);
    frame.text(1, comr.price, true);
    frame.text(2, comr.validUntil, true);
    frame.text(3, comr.contactUrl, true);
    if (comr.recvAs != nullptr) {
        const auto byte = static_cast<id3_byte_t>(std::strtol(comr.recvAs.get(), nullptr, 10));
        frame.raw(4, &byte, 1);
    }
    frame.text(5, comr.sellerName);
    frame.text(6, comr.productDesc);
    return frame.attach(tag);
}

bool addUfidFrame(id3_tag *tag, const VAMCPSDi_ufid_t &ufid, id3_field_textencoding encoding) {
    const KURO_UINT32 size = std::min(ufid.identifierSize, VAMCPSDi_MAX_UFID_ID);
    FrameBuilder frame("UFID", encoding);
    if (ufid.ownerId != nullptr) {
        // Owner and identifier together stay within 117 bytes; the owner gives way.
        size_t ownerLength = std::strlen(ufid.ownerId.get());
        ownerLength = std::min<size_t>(ownerLength, VAMCPSDi_MAX_UFID_TOTAL - size);
        VAMCPSDi_text_t owner = vamcpsdi_dupText(std::string_view(ufid.ownerId.get(), ownerLength));
        if (owner == nullptr && ownerLength != 0) frame.fail();
        frame.text(0, owner, true);
    }
    if (ufid.identifier != nullptr && size != 0) frame.raw(1, ufid.identifier.get(), size);
    return frame.attach(tag);
}

// The tag of the block's enabled groups; null when memory ran out for it or any of its frames.
TagPtr buildTag(const VAMCPSDi_cntrlBlk_t *block) {
    TagPtr tag(id3_tag_new());
    if (tag == nullptr) return nullptr;
    const id3_field_textencoding encoding = block->textEncoding;
    bool built = true;
    if (block->core.isEnabled == 1) {
        built = addCoreFrame(tag.get(), "TIT2", block->core.title, encoding) &&
                addCoreFrame(tag.get(), "TPE1", block->core.artist, encoding) &&
                addCoreFrame(tag.get(), "TALB", block->core.album, encoding) &&
                addCoreFrame(tag.get(), "TCON", block->core.genre, encoding);
    }
    if (built && block->comm.isEnabled == 1 && vamcpsdi_isCommentPresent(block)) {
        built = addCommentFrame(tag.get(), block->comm, encoding);
    }
    if (built && block->comr.isEnabled == 1 && vamcpsdi_isCommercialPresent(block)) {
        built = addCommercialFrame(tag.get(), block->comr, encoding);
    }
    if (built && block->ufid.isEnabled == 1 && vamcpsdi_isUfidPresent(block)) {
        built = addUfidFrame(tag.get(), block->ufid, encoding);
    }
    return built ? std::move(tag) : nullptr;
}

// ---- taking a received tag apart ----

// A field that ID3 keeps in ISO-8859-1 (or a date), as its rendered bytes; null when empty.
VAMCPSDi_text_t vamcpsdi_getFieldStr(const union id3_field *field, int encoding) {
    if (field == nullptr) return nullptr;
    const enum id3_field_type type = id3_field_type(field);
    if (type == ID3_FIELD_TYPE_LATIN1 || type == ID3_FIELD_TYPE_LATIN1FULL) {
        // Rendered, such a field is its text as it stands.
        const id3_latin1_t *latin1 = field->latin1.ptr;
        return latin1 == nullptr ? nullptr
                                 : vamcpsdi_dupText(reinterpret_cast<const char *>(latin1));
    }
    const id3_length_t size = id3_field_render(field, nullptr, &encoding, 0);
    if (size == 0) return nullptr;
    VAMCPSDi_text_t text(static_cast<char *>(std::calloc(size + 1, 1)));
    if (text == nullptr) return nullptr;
    auto *out = reinterpret_cast<id3_byte_t *>(text.get());
    id3_field_render(field, &out, &encoding, 0);
    if (text.get()[0] == '\0') return nullptr;
    return text;
}

// A text field, whatever its encoding on the wire, as ISO-8859-1 (the encoding of a freshly
// parsed handle), with the codec's replacement for what ISO-8859-1 cannot hold. Of a list, the
// first text. Null when empty.
VAMCPSDi_text_t latin1OfText(const union id3_field *field) {
    if (field == nullptr) return nullptr;
    const id3_ucs4_t *ucs4 = nullptr;
    switch (id3_field_type(field)) {
        case ID3_FIELD_TYPE_STRINGLIST:
            ucs4 = id3_field_getstrings(field, 0);
            break;
        case ID3_FIELD_TYPE_STRING:
            ucs4 = id3_field_getstring(field);
            break;
        case ID3_FIELD_TYPE_STRINGFULL:
            ucs4 = id3_field_getfullstring(field);
            break;
        default:
            return nullptr;
    }
    if (ucs4 == nullptr || ucs4[0] == 0) return nullptr;
    return VAMCPSDi_text_t(reinterpret_cast<char *>(id3_ucs4_latin1duplicate(ucs4)));
}

VAMCPSDi_text_t rawOfField(const id3_frame *frame, unsigned index) {
    return vamcpsdi_getFieldStr(fieldAt(frame, index), ID3_FIELD_TEXTENCODING_ISO_8859_1);
}

void takeCommercial(VAMCPSDi_comr_t &comr, const id3_tag *tag) {
    const id3_frame *frame = id3_tag_findframe(tag, "COMR", 0);
    if (frame == nullptr) return;
    comr.price = rawOfField(frame, 1);
    comr.validUntil = rawOfField(frame, 2);
    comr.contactUrl = rawOfField(frame, 3);
    const union id3_field *recvAs = fieldAt(frame, 4);
    if (recvAs != nullptr && id3_field_type(recvAs) == ID3_FIELD_TYPE_INT8) {
        char text[8];
        std::snprintf(text, sizeof text, "%d",
                      static_cast<int>(static_cast<KURO_SINT8>(id3_field_getint(recvAs) & 0xFF)));
        comr.recvAs = vamcpsdi_dupText(text);
    }
    comr.sellerName = latin1OfText(fieldAt(frame, 5));
    comr.productDesc = latin1OfText(fieldAt(frame, 6));
}

void takeUfid(VAMCPSDi_ufid_t &ufid, const id3_tag *tag) {
    const id3_frame *frame = id3_tag_findframe(tag, "UFID", 0);
    if (frame == nullptr) return;
    ufid.ownerId = rawOfField(frame, 0);
    const union id3_field *field = fieldAt(frame, 1);
    if (field == nullptr || id3_field_type(field) != ID3_FIELD_TYPE_BINARYDATA) return;
    id3_length_t size = 0;
    const id3_byte_t *data = id3_field_getbinarydata(field, &size);
    if (size < 1 || size > VAMCPSDi_MAX_UFID_ID || data == nullptr) return;
    auto *copy = static_cast<KURO_UINT8 *>(std::malloc(size));
    if (copy == nullptr) return;
    std::memcpy(copy, data, size);
    ufid.identifier.reset(copy);
    ufid.identifierSize = size;
}

// The four groups of a parsed tag, into a block that starts as a new handle.
void takeTexts(VAMCPSDi_cntrlBlk_t &block, const id3_tag *tag) {
    const auto text = [tag](const char *id) {
        return latin1OfText(fieldAt(id3_tag_findframe(tag, id, 0), 1));
    };
    block.core.title = text("TIT2");
    block.core.artist = text("TPE1");
    block.core.album = text("TALB");
    block.core.genre = text("TCON");
    const id3_frame *comm = id3_tag_findframe(tag, "COMM", 0);
    block.comm.title = latin1OfText(fieldAt(comm, 2));
    block.comm.desc = latin1OfText(fieldAt(comm, 3));
    takeCommercial(block.comr, tag);
    takeUfid(block.ufid, tag);
}

// Reads an integer the way the source's decimal text says, as atoi would but without overflow.
long decimal(const char *text) {
    return std::strtol(text, nullptr, 10);
}

// The `width` digits at `text` as a number; -1 when they are not all digits. The date frame
// field holds exactly eight characters, so a date whose parts are not all there (20301 or
// 2030123) is not valid: it would reach the frame as no date at all.
int datePart(const char *text, size_t width) {
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// ---- the canonical tag in ISO-8859-1, written directly ----
//
// With the handle in ISO-8859-1 (every received message is), the tag that buildTag and the
// codec's renderer give is a plain function of the handle's bytes, and it is written here in
// one pass without building frames: each frame is its ID, its size, flags 0 and its fields as
// the renderer lays them out. A text that goes through a field the codec reads as a single line
// (every text but the comment's content and the date) has its line feeds as spaces, and every
// field but a frame's last is terminated. The general path stays for the other encodings; the
// tests hold the two to the same bytes.

// One handle text as it lands in a field: its bytes, read as a single line or in full.
struct LatinText {
    const char *text = nullptr;
    size_t length = 0;
    bool singleLine = true;
};

LatinText latinText(const VAMCPSDi_text_t &text, bool singleLine = true) {
    if (text == nullptr) return {};
    return {text.get(), std::strlen(text.get()), singleLine};
}

// Writes at most `capacity` bytes at `out` and counts every byte it is given, so that one
// pass both writes a tag that fits and measures one that does not.
class DirectWriter {
  public:
    DirectWriter(id3_byte_t *out, size_t capacity) : out_(out), capacity_(capacity) {}
    size_t size() const { return size_; }

    void bytes(const void *data, size_t length) {
        if (fits(length)) std::memcpy(out_ + size_, data, length);
        size_ += length;
    }
    void byte(id3_byte_t value) { bytes(&value, 1); }
    void text(const LatinText &t, bool terminate) {
        if (fits(t.length)) {
            id3_byte_t *p = out_ + size_;
            std::memcpy(p, t.text, t.length);
            if (t.singleLine) std::replace(p, p + t.length, id3_byte_t{'\n'}, id3_byte_t{' '});
        }
        size_ += t.length;
        if (terminate) byte(0);
    }
    // A frame header now; its size is filled in by endFrame.
    size_t beginFrame(const char *id) {
        bytes(id, 4);
        const size_t at = size_;
        size_ += 6;  // size and flags
        return at;
    }
    void endFrame(size_t at) {
        if (at + 6 > capacity_) return;
        const auto body = static_cast<uint32_t>(size_ - at - 6);
        id3_byte_t *p = out_ + at;
        if (id3_is_syncsafe_frame_enabled()) {
            id3_render_syncsafe(&p, body, 4);
        } else {
            id3_render_int(&p, body, 4);
        }
        id3_render_int(&p, 0, 2);
    }

  private:
    bool fits(size_t length) const { return length != 0 && size_ + length <= capacity_; }

    id3_byte_t *out_;
    size_t capacity_;
    size_t size_ = 0;
};

// The tag's length, 0 without frames; its bytes at `out` when they fit in `capacity`.
size_t writeLatin1Tag(const VAMCPSDi_cntrlBlk_t *block, id3_byte_t *out, size_t capacity) {
    DirectWriter w(out, capacity);
    w.bytes("ID3\x03\x00\x00\x00\x00\x00\x00", 10);  // the size is filled in below
    bool any = false;
    const auto textFrame = [&](const char *id, const VAMCPSDi_text_t &text) {
        if (text == nullptr) return;
        const size_t at = w.beginFrame(id);
        w.byte(ID3_FIELD_TEXTENCODING_ISO_8859_1);
        w.text(latinText(text), false);
        w.endFrame(at);
        any = true;
    };
    if (block->core.isEnabled == 1) {
        textFrame("TIT2", block->core.title);
        textFrame("TPE1", block->core.artist);
        textFrame("TALB", block->core.album);
        textFrame("TCON", block->core.genre);
    }
    if (block->comm.isEnabled == 1 && vamcpsdi_isCommentPresent(block)) {
        const size_t at = w.beginFrame("COMM");
        w.byte(ID3_FIELD_TEXTENCODING_ISO_8859_1);
        w.bytes("eng", 3);
        w.text(latinText(block->comm.title), true);
        w.text(latinText(block->comm.desc, false), false);
        w.endFrame(at);
        any = true;
    }
    const VAMCPSDi_comr_t &comr = block->comr;
    if (comr.isEnabled == 1 && vamcpsdi_isCommercialPresent(block)) {
        const size_t at = w.beginFrame("COMR");
        w.byte(ID3_FIELD_TEXTENCODING_ISO_8859_1);
        w.text(latinText(comr.price), true);
        char date[8] = {};  // a validated date has at least eight characters; none gives NULs
        if (comr.validUntil != nullptr) {
            std::memcpy(date, comr.validUntil.get(), strnlen(comr.validUntil.get(), sizeof date));
        }
        w.bytes(date, sizeof date);
        w.text(latinText(comr.contactUrl), true);
        w.byte(comr.recvAs == nullptr
                   ? 0
                   : static_cast<id3_byte_t>(std::strtol(comr.recvAs.get(), nullptr, 10)));
        w.text(latinText(comr.sellerName), true);
        w.text(latinText(comr.productDesc), true);
        w.byte(0);  // no picture type; no picture follows
        w.endFrame(at);
        any = true;
    }
    const VAMCPSDi_ufid_t &ufid = block->ufid;
    if (ufid.isEnabled == 1 && vamcpsdi_isUfidPresent(block)) {
        const KURO_UINT32 size = std::min(ufid.identifierSize, VAMCPSDi_MAX_UFID_ID);
        const size_t at = w.beginFrame("UFID");
        LatinText owner = latinText(ufid.ownerId);
        owner.length = std::min<size_t>(owner.length, VAMCPSDi_MAX_UFID_TOTAL - size);
        w.text(owner, true);
        if (ufid.identifier != nullptr) w.bytes(ufid.identifier.get(), size);
        w.endFrame(at);
        any = true;
    }
    if (!any) return 0;
    if (w.size() <= capacity) {
        id3_byte_t *p = out + 6;
        id3_render_syncsafe(&p, static_cast<uint32_t>(w.size() - 10), 4);
    }
    return w.size();
}

// Keeps a tag of `length` bytes in the block, written by `write` into memory of its own, once
// it is checked against the PSD limit; 2 after an error report.
template <typename Write>
KURO_UINT32 keepTag(VAMCPSDi_cntrlBlk_t *block, size_t length, Write &&write) {
    if (length > VAMCPSDi_MAX_TAG_LEN) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s pad message too long, '%d bytes'",
                        VAMCPSDi_SITE_ID3_TOO_LONG, "E_FORMAT", static_cast<int>(length));
        return VAMCPSDi_FAIL;
    }
    // A tag without frames has length 0; it still gets a byte, so that the message record can
    // be released with kuro_vam_freeId3PsdMsg.
    VAMCPSDi_bytes_t bytes(static_cast<KURO_UINT8 *>(std::malloc(length == 0 ? 1 : length)));
    if (bytes == nullptr) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc tag failed in create %s",
                        VAMCPSDi_SITE_ID3_MALLOC_TAG, "E_SYSTEM", "");
        return VAMCPSDi_FAIL;
    }
    if (length != 0) write(bytes.get());
    block->renderedSize = static_cast<KURO_UINT32>(length);
    block->rendered = std::move(bytes);
    return VAMCPSDi_OK;
}

// The tag of a block in ISO-8859-1, written directly in one pass into room for the longest
// tag a PSD message may carry.
KURO_UINT32 renderLatin1Tag(VAMCPSDi_cntrlBlk_t *block) {
    id3_byte_t room[VAMCPSDi_MAX_TAG_LEN];
    const size_t length = writeLatin1Tag(block, room, sizeof room);
    return keepTag(block, length, [&](id3_byte_t *out) { std::memcpy(out, room, length); });
}

// The block's tag built through the codec: measured, checked, written once.
KURO_UINT32 renderBuiltTag(VAMCPSDi_cntrlBlk_t *block) {
    const TagPtr tag = buildTag(block);
    if (tag == nullptr) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc id3 container failed in createId3Msg %s",
                        VAMCPSDi_SITE_ID3_CONTAINER, "E_SYSTEM", "");
        return VAMCPSDi_FAIL;
    }
    const id3_length_t length = id3_tag_render(tag.get(), nullptr);
    return keepTag(block, length, [&](id3_byte_t *out) { id3_tag_render(tag.get(), out); });
}

KURO_UINT32 renderTag(VAMCPSDi_cntrlBlk_t *block) {
    return block->textEncoding == ID3_FIELD_TEXTENCODING_ISO_8859_1 ? renderLatin1Tag(block)
                                                                    : renderBuiltTag(block);
}

}  // namespace

// ---- presence and validity ----

bool vamcpsdi_isCommentPresent(const VAMCPSDi_cntrlBlk_t *block) {
    return block->comm.title != nullptr || block->comm.desc != nullptr;
}

bool vamcpsdi_isCommercialPresent(const VAMCPSDi_cntrlBlk_t *block) {
    const VAMCPSDi_comr_t &c = block->comr;
    return c.price != nullptr || c.validUntil != nullptr || c.contactUrl != nullptr ||
           c.recvAs != nullptr || c.sellerName != nullptr || c.productDesc != nullptr;
}

bool vamcpsdi_isUfidPresent(const VAMCPSDi_cntrlBlk_t *block) {
    return block->ufid.ownerId != nullptr && block->ufid.identifierSize != 0;
}

int vamcpsdi_isCommentValid(VAMCPSDi_cntrlBlk_t *block) {
    if (!vamcpsdi_isCommentPresent(block)) return 1;
    const VAMCPSDi_comm_t &c = block->comm;
    if (c.title == nullptr || c.title.get()[0] == '\0') {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s comment title required %s", VAMCPSDi_SITE_COMMENT_TITLE,
                        "E_FORMAT", "");
        return 0;
    }
    if (c.desc != nullptr && c.desc.get()[0] == '\0') {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s comment description has zero length %s",
                        VAMCPSDi_SITE_COMMENT_DESC, "E_FORMAT", "");
        return 0;
    }
    return 1;
}

int vamcpsdi_isCommercialValid(VAMCPSDi_cntrlBlk_t *block) {
    if (!vamcpsdi_isCommercialPresent(block)) return 1;
    const VAMCPSDi_comr_t &c = block->comr;
    for (const VAMCPSDi_text_t *text :
         {&c.price, &c.contactUrl, &c.validUntil, &c.recvAs, &c.sellerName, &c.productDesc}) {
        if (*text == nullptr || text->get()[0] == '\0') {
            vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                            "vamcpsd[%d]: %s all commercial fields not specified %s",
                            VAMCPSDi_SITE_COMR_MISSING, "E_FORMAT", "");
            return 0;
        }
    }
    const long recvAs = decimal(c.recvAs.get());
    if (recvAs < 0 || recvAs > 8) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s invalid commercial recvAs s code '%s'",
                        VAMCPSDi_SITE_COMR_RECVAS, "E_FORMAT", c.recvAs.get());
        return 0;
    }
    const char *date = c.validUntil.get();
    const int year = datePart(date, 4);
    const int month = year < 0 ? -1 : datePart(date + 4, 2);
    const int day = month < 0 ? -1 : datePart(date + 6, 2);
    if (year < 1970 || year > 9999) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s invalid commercial validUntil year %s",
                        VAMCPSDi_SITE_COMR_YEAR, "E_FORMAT", date);
        return 0;
    }
    if (month < 1 || month > 12) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s invalid commercial validUntil month %s",
                        VAMCPSDi_SITE_COMR_MONTH, "E_FORMAT", date);
        return 0;
    }
    if (day < 1 || day > 31) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s invalid commercial validUntil day %s",
                        VAMCPSDi_SITE_COMR_DAY, "E_FORMAT", date);
        return 0;
    }
    return 1;
}

// ---- build, validate, parse ----

KURO_VAM_ID3_MSG_t *vamcpsdi_createId3Msg(VAMCPSDi_cntrlBlk_t *block) {
    if (block->rendered == nullptr && renderTag(block) != VAMCPSDi_OK) return nullptr;
    MallocPtr<KURO_VAM_ID3_MSG_t> msg(
        static_cast<KURO_VAM_ID3_MSG_t *>(std::calloc(1, sizeof(KURO_VAM_ID3_MSG_t))));
    if (msg == nullptr) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc id3 container failed in createId3Msg %s",
                        VAMCPSDi_SITE_ID3_CONTAINER, "E_SYSTEM", "");
        return nullptr;
    }
    // The message takes the rendered bytes over; the next request renders afresh.
    msg->len = block->renderedSize;
    msg->tag = block->rendered.release();
    block->renderedSize = 0;
    return msg.release();
}

void vamcpsdi_freeId3Msg(KURO_VAM_ID3_MSG_t *msg) {
    if (msg == nullptr) return;
    std::free(msg->tag);
    std::free(msg);
}

KURO_UINT32 vamcpsdi_validateMsg(VAMCPSDi_cntrlBlk_t *block) {
    // A block whose rendered tag is kept was valid when it was rendered and has not changed
    // since (every change drops it).
    if (block->rendered != nullptr) return VAMCPSDi_OK;
    if (!vamcpsdi_isCommentValid(block) || !vamcpsdi_isCommercialValid(block)) {
        return VAMCPSDi_FAIL;
    }
    return renderTag(block);
}

KURO_UINT32 vamcpsdi_getId3Msg(VAMCPSDi_cntrlBlk_t *block, KURO_VAM_ID3_MSG_t **msg) {
    if (vamcpsdi_validateMsg(block) != VAMCPSDi_OK) return VAMCPSDi_FAIL;
    KURO_VAM_ID3_MSG_t *built = vamcpsdi_createId3Msg(block);
    if (built == nullptr) return VAMCPSDi_FAIL;
    *msg = built;
    return VAMCPSDi_OK;
}

KURO_UINT32 vamcpsdi_renderThroughCodec(VAMCPSDi_cntrlBlk_t *block) {
    vamcpsdi_contentChanged(block);
    return renderBuiltTag(block);
}

void vamcpsdi_contentChanged(VAMCPSDi_cntrlBlk_t *block) {
    block->rendered.reset();
    block->renderedSize = 0;
}

bool vamcpsdi_readTagThroughCodec(VAMCPSDi_cntrlBlk_t *block, const KURO_UINT8 *tag,
                                  KURO_UINT32 len) {
    const TagPtr parsed(id3_tag_parse_bounded(tag, len, VAMCPSDi_MAX_INFLATED));
    if (parsed == nullptr) return false;
    takeTexts(*block, parsed.get());
    return true;
}

KURO_UINT32 vamcpsdi_parseId3Msg(VAMCPSDi_cntrlBlk_t *block, const KURO_VAM_ID3_MSG_t *id3Msg) {
    if (id3Msg == nullptr || id3Msg->tag == nullptr || id3Msg->len == 0) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s could not find id3 tag %s", VAMCPSDi_SITE_ID3_NO_TAG,
                        "E_FORMAT", "");
        return VAMCPSDi_FAIL;
    }
    // The tag is read into a block of its own and taken over only when it is valid, so that a
    // rejected tag leaves the handle as it was.
    VAMCPSDi_cntrlBlk_t received;
    received.core.isEnabled = block->core.isEnabled;
    received.comm.isEnabled = block->comm.isEnabled;
    received.comr.isEnabled = block->comr.isEnabled;
    received.ufid.isEnabled = block->ufid.isEnabled;
    if (!vamcpsdi_readCanonicalTag(&received, id3Msg->tag, id3Msg->len) &&
        !vamcpsdi_readTagThroughCodec(&received, id3Msg->tag, id3Msg->len)) {
        vamcpsdi_report(block, KURO_VAM_PSD_FORMAT_ERROR,
                        "vamcpsd[%d]: %s id3 parse failed, len=%d", VAMCPSDi_SITE_ID3_PARSE,
                        "E_FORMAT", static_cast<int>(id3Msg->len));
        return VAMCPSDi_FAIL;
    }
    if (vamcpsdi_validateMsg(&received) != VAMCPSDi_OK) {
        if (received.errorStr != nullptr) {
            block->errorNo = received.errorNo;
            block->errorStr = std::move(received.errorStr);
        }
        return VAMCPSDi_FAIL;
    }
    vamcpsdi_resetBlock(block);
    block->core = std::move(received.core);
    block->comm = std::move(received.comm);
    block->comr = std::move(received.comr);
    block->ufid = std::move(received.ufid);
    block->rendered = std::move(received.rendered);  // rendered from exactly this content
    block->renderedSize = received.renderedSize;
    return VAMCPSDi_OK;
}

// ---- public operations on the tag ----

KURO_UINT32 kuro_vam_validatePsdMsg(KURO_VAM_HANDLE_t handle) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_VALIDATE);
    return block == nullptr ? VAMCPSDi_FAIL : vamcpsdi_validateMsg(block);
}

KURO_UINT32 kuro_vam_getId3PsdMsg(KURO_VAM_HANDLE_t handle, KURO_VAM_ID3_MSG_t **id3Msg) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_ID3);
    if (block == nullptr || id3Msg == nullptr) return VAMCPSDi_FAIL;
    return vamcpsdi_getId3Msg(block, id3Msg);
}

KURO_UINT32 kuro_vam_setId3PsdMsg(KURO_VAM_HANDLE_t handle, KURO_VAM_ID3_MSG_t *id3Msg) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SET_ID3);
    return block == nullptr ? VAMCPSDi_FAIL : vamcpsdi_parseId3Msg(block, id3Msg);
}

KURO_UINT32 kuro_vam_getPsdMsgLength(KURO_VAM_HANDLE_t handle, int *length) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_LENGTH);
    if (block == nullptr) return VAMCPSDi_FAIL;
    KURO_VAM_ID3_MSG_t *msg = nullptr;
    if (vamcpsdi_getId3Msg(block, &msg) != VAMCPSDi_OK) return VAMCPSDi_FAIL;
    if (length != nullptr) *length = static_cast<int>(msg->len);
    vamcpsdi_freeId3Msg(msg);
    return VAMCPSDi_OK;
}

KURO_UINT32 kuro_vam_freeId3PsdMsg(KURO_VAM_ID3_MSG_t *id3Msg) noexcept {
    if (id3Msg == nullptr || id3Msg->tag == nullptr) return VAMCPSDi_FAIL;
    vamcpsdi_freeId3Msg(id3Msg);
    return VAMCPSDi_OK;
}
