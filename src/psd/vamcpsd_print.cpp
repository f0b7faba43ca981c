// Printing a PSD handle: one labelled line per stored field, for operators and tools.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vamcpsd_internal.h"

namespace {

// 4095 characters plus the terminator fill text_ of 4096 bytes.
constexpr size_t kMaxPrintText = 4095;

// A text of at most kMaxPrintText characters; what goes beyond is cut.
class PrintText {
  public:
    void append(const char *s) {
        // length_ never exceeds kMaxPrintText, so room cannot wrap; once the text is full every
        // further append copies 0 bytes.
        const size_t room = kMaxPrintText - length_;
        const size_t n = std::min(std::strlen(s), room);
        std::memcpy(text_ + length_, s, n);
        length_ += n;
        text_[length_] = '\0';
    }
    void line(const char *label, const VAMCPSDi_text_t &field) {
        // A null field prints no line; stored texts are never empty, so each printed line has
        // content after its label.
        if (field == nullptr) return;
        append(label);
        append(field.get());
        append("\n");
    }
    bool empty() const { return length_ == 0; }
    const char *c_str() const { return text_; }

  private:
    char text_[kMaxPrintText + 1] = {};
    size_t length_ = 0;
};

bool shown(KURO_BOOL isEnabled, KURO_BOOL onlyEnabled) {
    // Only an onlyEnabled of exactly 1 filters; any other value shows every group, enabled or not.
    return onlyEnabled != 1 || isEnabled == 1;
}

void printUfidIdentifier(PrintText &out, const VAMCPSDi_ufid_t &ufid) {
    if (ufid.identifierSize == 0) return;
    out.append("ufid: identifier (least sig -- Most sig) -->");
    for (KURO_UINT32 i = 0; i < ufid.identifierSize; ++i) {
        char hex[8];
        // Bytes print without padding, for example 0x0a as "a::", so hex has room for the longest
        // form "ff::" and its terminator.
        std::snprintf(hex, sizeof hex, "%x::", static_cast<unsigned>(ufid.identifier.get()[i]));
        out.append(hex);
    }
    out.append("\n");
}

// The text of the block, or null after an error report when memory ran out.
KURO_CHAR *sprintBlock(VAMCPSDi_cntrlBlk_t *block, KURO_BOOL onlyEnabled) {
    PrintText text;
    PrintText *out = &text;
    if (shown(block->core.isEnabled, onlyEnabled)) {
        out->line("title: -->", block->core.title);
        out->line("artist: -->", block->core.artist);
        out->line("album: -->", block->core.album);
        out->line("genre: -->", block->core.genre);
    }
    if (shown(block->comm.isEnabled, onlyEnabled)) {
        // Only the comment title is printed; the comment's description has no line.
        out->line("comment title: -->", block->comm.title);
    }
    if (shown(block->comr.isEnabled, onlyEnabled)) {
        const VAMCPSDi_comr_t &c = block->comr;
        out->line("commercial price: -->", c.price);
        out->line("commercial valid until: -->", c.validUntil);
        out->line("commercial contact url: -->", c.contactUrl);
        out->line("commercial recv as: -->", c.recvAs);
        out->line("commercial seller name: -->", c.sellerName);
        out->line("commercial product desc: -->", c.productDesc);
    }
    if (shown(block->ufid.isEnabled, onlyEnabled)) {
        out->line("ufid: owner id -->", block->ufid.ownerId);
        printUfidIdentifier(*out, block->ufid);
    }
    // Checked after every group, so the fallback line appears only when nothing at all was
    // printed.
    if (out->empty()) out->append("PSD message contains no data!\n");

    // The text is never empty at this point, so a null copy can only mean memory ran out.
    VAMCPSDi_text_t copy = vamcpsdi_dupText(out->c_str());
    if (copy == nullptr) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc print buffer failed in sprint msg %s",
                        VAMCPSDi_SITE_PRINT_MALLOC, "E_SYSTEM", "");
    }
    return copy.release();
}

}  // namespace

KURO_CHAR *kuro_vam_sprintPsdMsg(KURO_VAM_HANDLE_t handle, KURO_BOOL isPrintEnabledOnly) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SPRINT);
    if (block == nullptr) return nullptr;
    return sprintBlock(block, isPrintEnabledOnly);
}

KURO_UINT32 kuro_vam_fprintPsdMsg(KURO_VAM_HANDLE_t handle, FILE *inFp,
                                  KURO_BOOL onlyEnabledPsd) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_FPRINT);
    if (block == nullptr) return VAMCPSDi_FAIL;
    VAMCPSDi_text_t text(sprintBlock(block, onlyEnabledPsd));
    if (text == nullptr) return VAMCPSDi_FAIL;
    KURO_VAM_ID3_MSG_t *tag = nullptr;
    // The tag is built only for its length; a failure was already reported, and the printed text
    // is freed by its owner.
    if (vamcpsdi_getId3Msg(block, &tag) != VAMCPSDi_OK) return VAMCPSDi_FAIL;
    const KURO_UINT32 length = tag->len;
    vamcpsdi_freeId3Msg(tag);

    char when[32] = "";  // ctime's 24-character form and its line feed
    const std::time_t now = std::time(nullptr);
    // ctime_r writes 26 bytes including its line feed, which fit in when; the format's %s%s then
    // puts the field lines right after the date's line feed.
    ctime_r(&now, when);
    FILE *fp = inFp != nullptr ? inFp : stdout;
    std::fprintf(fp, "PSD message of length %d bytes printed on %s%s\n", static_cast<int>(length),
                 when, text.get());
    std::fflush(fp);
    return VAMCPSDi_OK;
}
