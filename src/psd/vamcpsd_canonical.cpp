// Reading a received tag of the canonical shape (the one this library renders) directly, without
// building the codec's frames: an ID3v2.3 tag without flags, extended header or padding, whose
// frames are the PSD frames, each at most once and in the rendered order, without frame flags,
// in ISO-8859-1, with their texts terminated where a field follows. Every text reads exactly as
// the codec would give it; whatever has another shape, or a text the codec would change (a line
// feed in a single-line field, a genre in parentheses), goes to the codec instead.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vamcpsd_internal.h"

namespace {

constexpr KURO_UINT32 kHeaderLen = 10;
constexpr KURO_UINT8 kLatin1 = 0;  // the text encoding byte of ISO-8859-1

enum FrameIndex { kTit2, kTpe1, kTalb, kTcon, kComm, kComr, kUfid, kFrameCount };
constexpr char kFrameIds[kFrameCount][5] = {"TIT2", "TPE1", "TALB", "TCON", "COMM", "COMR", "UFID"};

// The bytes of one frame body, read front to back.
class Body {
  public:
    Body(const KURO_UINT8 *p, const KURO_UINT8 *end) : p_(p), end_(end) {}
    size_t left() const { return static_cast<size_t>(end_ - p_); }

    bool byte(KURO_UINT8 &out) {
        if (p_ == end_) return false;
        out = *p_++;
        return true;
    }
    bool fixed(size_t n, std::string_view &out) {
        if (left() < n) return false;
        out = view(p_, p_ + n);
        p_ += n;
        return true;
    }
    // A text ended by its terminator. A single-line text may not hold a line feed (the codec
    // would make it a space).
    bool terminated(std::string_view &out, bool singleLine) {
        const auto *nul = static_cast<const KURO_UINT8 *>(std::memchr(p_, 0, left()));
        if (nul == nullptr) return false;
        out = view(p_, nul);
        p_ = nul + 1;
        return !singleLine || out.find('\n') == std::string_view::npos;
    }
    // A text to the end of the body, which holds no terminator.
    bool toEnd(std::string_view &out, bool singleLine) {
        out = view(p_, end_);
        p_ = end_;
        return out.find('\0') == std::string_view::npos &&
               (!singleLine || out.find('\n') == std::string_view::npos);
    }
    // The rest of the body as bytes.
    std::string_view rest() {
        const std::string_view out = view(p_, end_);
        p_ = end_;
        return out;
    }

  private:
    static std::string_view view(const KURO_UINT8 *from, const KURO_UINT8 *to) {
        return {reinterpret_cast<const char *>(from), static_cast<size_t>(to - from)};
    }
    const KURO_UINT8 *p_;
    const KURO_UINT8 *end_;
};

// Where the texts of a canonical tag stand in it; empty views are texts not stored.
struct CanonicalTexts {
    std::string_view core[4];
    std::string_view commTitle, commDesc;
    std::string_view price, validUntil, contactUrl, sellerName, productDesc;
    KURO_SINT8 recvAs = 0;
    std::string_view ownerId, identifier;
};

bool readFrame(FrameIndex index, Body body, CanonicalTexts &t) {
    KURO_UINT8 encoding = 0;
    if (index != kUfid && (!body.byte(encoding) || encoding != kLatin1)) return false;
    switch (index) {
        case kTit2:
        case kTpe1:
        case kTalb:
            return body.toEnd(t.core[index], true);
        case kTcon:  // a genre that opens with a parenthesis is a reference the codec resolves
            return body.toEnd(t.core[index], true) && !t.core[index].starts_with('(');
        case kComm: {
            // Language, the short description (one line), the comment itself (in full, up to
            // a terminator when there is one).
            std::string_view language;
            if (!body.fixed(3, language) || !body.terminated(t.commTitle, true)) return false;
            t.commDesc = body.rest();
            t.commDesc = t.commDesc.substr(0, t.commDesc.find('\0'));
            return true;
        }
        case kComr: {
            // Price, the date (eight characters, none of them a terminator or a line feed),
            // contact URL, received as, seller, description; the picture fields after them are
            // not kept.
            KURO_UINT8 recvAs = 0;
            if (!body.terminated(t.price, true) || !body.fixed(8, t.validUntil) ||
                t.validUntil.find('\0') != std::string_view::npos ||
                t.validUntil.find('\n') != std::string_view::npos ||
                !body.terminated(t.contactUrl, true) || !body.byte(recvAs) ||
                !body.terminated(t.sellerName, true) || !body.terminated(t.productDesc, true))
                return false;
            t.recvAs = static_cast<KURO_SINT8>(recvAs);
            return true;
        }
        case kUfid:
            if (!body.terminated(t.ownerId, true)) return false;
            t.identifier = body.rest();
            return true;
        case kFrameCount:
            break;
    }
    return false;
}

}  // namespace

namespace {

// The frames of a canonical tag of exactly len bytes; false when the tag has another shape.
bool readCanonical(const KURO_UINT8 *tag, KURO_UINT32 len, CanonicalTexts &t,
                   bool (&seen)[kFrameCount]) {
    if (tag == nullptr || len < kHeaderLen || std::memcmp(tag, "ID3\x03\x00\x00", 6) != 0)
        return false;
    KURO_UINT32 size = 0;
    for (int i = 6; i < 10; ++i) {
        if (tag[i] >= 0x80) return false;
        size = (size << 7) | tag[i];
    }
    if (size != len - kHeaderLen) return false;
    const KURO_UINT8 *p = tag + kHeaderLen;
    const KURO_UINT8 *const end = tag + len;
    int next = 0;  // frames come in the rendered order, each at most once
    while (p != end) {
        if (end - p < static_cast<std::ptrdiff_t>(kHeaderLen)) return false;
        int index = next;
        while (index < kFrameCount && std::memcmp(p, kFrameIds[index], 4) != 0) ++index;
        if (index == kFrameCount) return false;
        const KURO_UINT32 bodyLen =
            (KURO_UINT32{p[4]} << 24) | (KURO_UINT32{p[5]} << 16) | (KURO_UINT32{p[6]} << 8) | p[7];
        if (p[8] != 0 || p[9] != 0) return false;
        p += kHeaderLen;
        if (bodyLen > static_cast<KURO_UINT32>(end - p)) return false;
        if (!readFrame(static_cast<FrameIndex>(index), Body(p, p + bodyLen), t)) return false;
        seen[index] = true;
        p += bodyLen;
        next = index + 1;
    }
    return true;
}

// A copy of a text for the block: false when the memory for a non-empty text is not there.
bool copy(VAMCPSDi_text_t &out, std::string_view text) {
    out = vamcpsdi_dupText(text);
    return out != nullptr || text.empty();
}

// "received as" as the decimal text of its signed byte.
bool copyNumber(VAMCPSDi_text_t &out, KURO_SINT8 value) {
    char text[5];
    char *p = text;
    int v = value;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return copy(out, std::string_view(text, static_cast<size_t>(p - text)));
}

}  // namespace

bool vamcpsdi_readCanonicalTag(VAMCPSDi_cntrlBlk_t *block, const KURO_UINT8 *tag, KURO_UINT32 len) {
    CanonicalTexts t;
    bool seen[kFrameCount] = {};
    if (!readCanonical(tag, len, t, seen)) return false;
    VAMCPSDi_core_t core;
    VAMCPSDi_comm_t comm;
    VAMCPSDi_comr_t comr;
    VAMCPSDi_ufid_t ufid;
    bool ok = copy(core.title, t.core[kTit2]) && copy(core.artist, t.core[kTpe1]) &&
              copy(core.album, t.core[kTalb]) && copy(core.genre, t.core[kTcon]) &&
              copy(comm.title, t.commTitle) && copy(comm.desc, t.commDesc);
    if (ok && seen[kComr]) {
        ok = copy(comr.price, t.price) && copy(comr.validUntil, t.validUntil) &&
             copy(comr.contactUrl, t.contactUrl) && copyNumber(comr.recvAs, t.recvAs) &&
             copy(comr.sellerName, t.sellerName) && copy(comr.productDesc, t.productDesc);
    }
    if (ok && seen[kUfid]) {
        ok = copy(ufid.ownerId, t.ownerId);
        const size_t size = t.identifier.size();
        if (ok && size >= 1 && size <= VAMCPSDi_MAX_UFID_ID) {
            ufid.identifier.reset(static_cast<KURO_UINT8 *>(std::malloc(size)));
            ok = ufid.identifier != nullptr;
            if (ok) std::memcpy(ufid.identifier.get(), t.identifier.data(), size);
            ufid.identifierSize = ok ? static_cast<KURO_UINT32>(size) : 0;
        }
    }
    if (!ok) return false;  // the codec's path reports what memory allows
    block->core.title = std::move(core.title);
    block->core.artist = std::move(core.artist);
    block->core.album = std::move(core.album);
    block->core.genre = std::move(core.genre);
    block->comm.title = std::move(comm.title);
    block->comm.desc = std::move(comm.desc);
    block->comr.price = std::move(comr.price);
    block->comr.validUntil = std::move(comr.validUntil);
    block->comr.contactUrl = std::move(comr.contactUrl);
    block->comr.recvAs = std::move(comr.recvAs);
    block->comr.sellerName = std::move(comr.sellerName);
    block->comr.productDesc = std::move(comr.productDesc);
    block->ufid.ownerId = std::move(ufid.ownerId);
    block->ufid.identifier = std::move(ufid.identifier);
    block->ufid.identifierSize = ufid.identifierSize;
    return true;
}

namespace {

bool sameText(const VAMCPSDi_text_t &a, const VAMCPSDi_text_t &b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a.get(), b.get()) == 0;
}

}  // namespace

bool vamcpsdi_sameReceivedTexts(const VAMCPSDi_cntrlBlk_t *a, const VAMCPSDi_cntrlBlk_t *b) {
    return sameText(a->core.title, b->core.title) && sameText(a->core.artist, b->core.artist) &&
           sameText(a->core.album, b->core.album) && sameText(a->core.genre, b->core.genre) &&
           sameText(a->comm.title, b->comm.title) && sameText(a->comm.desc, b->comm.desc) &&
           sameText(a->comr.price, b->comr.price) &&
           sameText(a->comr.validUntil, b->comr.validUntil) &&
           sameText(a->comr.contactUrl, b->comr.contactUrl) &&
           sameText(a->comr.recvAs, b->comr.recvAs) &&
           sameText(a->comr.sellerName, b->comr.sellerName) &&
           sameText(a->comr.productDesc, b->comr.productDesc) &&
           sameText(a->ufid.ownerId, b->ufid.ownerId) &&
           a->ufid.identifierSize == b->ufid.identifierSize &&
           (a->ufid.identifierSize == 0 ||
            std::memcmp(a->ufid.identifier.get(), b->ufid.identifier.get(),
                        a->ufid.identifierSize) == 0);
}
