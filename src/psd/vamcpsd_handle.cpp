// PSD handle life, the registry of live control blocks, the error store and error log, and the
// handle's setters, getters, enable switches and text encoding.
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "id3tag.h"
#include "psd_boundary_internal.h"
#include "vamcmsg.h"
#include "vamcpsd_internal.h"

namespace {

// Handles are 32-bit ids, not addresses: a block is found through this table, so a stale or
// made-up id is recognised without reading freed or foreign memory. The table is process-wide
// and each handle belongs to one thread, but two threads may each own a handle, so the table
// has its own lock; it is held only while an entry is added, found or removed.
struct Registry {
    // Every lookup, registration and removal takes this lock. Destroying a removed block happens
    // after it is released, in kuro_vam_deletePsdMsg.
    std::mutex mutex;  // guards everything below
    // The map owns each block, so erasing an entry without first moving the block out would
    // destroy it.
    std::unordered_map<KURO_UINT32, std::unique_ptr<VAMCPSDi_cntrlBlk_t>> blocks;
    // Counts registrations and is the only input to scramble. It wraps after 2^32 increments.
    KURO_UINT32 serial = 0;
};

Registry &registry() {
    // Never destroyed, so that handles still alive at exit stay valid for static destructors.
    // Built in static storage: the first use takes no memory and so cannot fail.
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    // A function-local static is initialised once even when two threads make their first call
    // together. Placement new into `storage` leaves no destructor registered for exit.
    static Registry *instance = ::new (storage) Registry;
    return *instance;
}

// A bijection on 32-bit values that maps 0 to 0: consecutive serial numbers become ids that
// look unrelated, so a foreign value (1, 2, a small count) rarely designates a live block, and
// an id is reused only after 2^32 allocations.
constexpr KURO_UINT32 scramble(KURO_UINT32 x) {
    // Each xor-shift and each multiplication by an odd constant is invertible modulo 2^32, so the
    // whole chain is a bijection. Every step keeps 0 as 0.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Process-wide error log switch and stream; set once at start-up, read by every report.
std::atomic<KURO_BOOL> VAMCPSDi_isErrorLogOn{0};
// Atomic so that a report on one thread and kuro_vam_enableErrorLog on another do not race. The
// switch and the stream are separate values, not one snapshot.
std::atomic<FILE *> VAMCPSDi_errorLogFp{nullptr};

void logLine(const char *line) {
    // Only exactly 1 turns logging on; any other value of the switch keeps it silent.
    if (VAMCPSDi_isErrorLogOn.load() != 1) return;
    FILE *fp = VAMCPSDi_errorLogFp.load();
    // Logging that is switched on without a stream goes to standard output.
    if (fp == nullptr) fp = stdout;
    std::fputs(line, fp);
    std::fflush(fp);
}

void logBadHandle(KURO_VAM_HANDLE_t handle, VAMCPSDi_api_t api) {
    // snprintf cuts a longer line to 63 characters plus the terminator.
    char line[64];
    std::snprintf(line, sizeof line, "vampsdapi[%d]: BAD HANDLE - handle=0x%X\n",
                  static_cast<int>(api), handle);
    logLine(line);
}

// Registers a new block; 0 when memory ran out (or the lock was refused).
KURO_VAM_HANDLE_t registerBlock(std::unique_ptr<VAMCPSDi_cntrlBlk_t> block) noexcept {
    // The first argument is the result when the work inside does not complete, which callers read
    // as a failed registration.
    return psdi_cBoundary(KURO_VAM_HANDLE_t{0}, [&] {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        KURO_UINT32 id = 0;
        // Ids that are 0 or still in use are skipped. Because scramble is a bijection, 0 comes
        // back only when the serial wraps: after 2^32 increments ++serial yields 0, scramble(0) is
        // 0, and the loop moves on to serial 1.
        do {
            id = scramble(++r.serial);
        } while (id == 0 || r.blocks.count(id) != 0);
        // The block records its own id so that vamcpsdi_lookup can check that the entry and the
        // block agree.
        block->handle = id;
        r.blocks.emplace(id, std::move(block));
        return id;
    });
}

// Operations that leave the texts, groups and encoding as they are, so that a tag rendered
// before them still stands for the content. Every other operation drops the kept render.
bool keepsContent(VAMCPSDi_api_t api) {
    switch (api) {
        case VAMCPSDi_API_GET_ERROR_NUM:
        case VAMCPSDi_API_GET_ERROR_STR:
        case VAMCPSDi_API_GET_TEXT:
        case VAMCPSDi_API_GET_UFID_ID:
        case VAMCPSDi_API_GET_UFID_SIZE:
        case VAMCPSDi_API_IS_ENABLED:
        case VAMCPSDi_API_GET_ENCODING:
        case VAMCPSDi_API_VALIDATE:
        case VAMCPSDi_API_GET_ID3:
        case VAMCPSDi_API_GET_LENGTH:
        // Rendering and output operations are listed with the getters, so a lookup from them
        // reuses the kept render instead of discarding it.
        case VAMCPSDi_API_CREATE:
        case VAMCPSDi_API_SEND:
        case VAMCPSDi_API_SEND_BUF:
        case VAMCPSDi_API_SEND_RAW:
        case VAMCPSDi_API_SAVE:
        case VAMCPSDi_API_SPRINT:
        case VAMCPSDi_API_FPRINT:
            return true;
        default:
            return false;
    }
}

// A copy of `text` for a setter: false when a text was given but memory for its copy ran out.
bool copyText(const char *text, VAMCPSDi_text_t *copy) {
    *copy = vamcpsdi_dupText(text);
    // vamcpsdi_dupText returns null for an empty text, so a null or empty argument succeeds and
    // clears the field. Only a non-empty text whose copy failed reports false.
    return *copy != nullptr || text == nullptr || *text == '\0';
}

// Copies the texts first and stores them only when every copy was made: a setter that cannot
// get memory fails with the system error and leaves the handle's texts as they were.
template <std::size_t N, typename Store>
KURO_UINT32 setTexts(KURO_VAM_HANDLE_t handle, const std::array<const char *, N> &texts,
                     Store &&store) {
    // This lookup drops any kept render before the texts are copied, so a setter that then fails
    // has still dropped it.
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SET_TEXT);
    if (block == nullptr) return VAMCPSDi_FAIL;
    // Copies made before a failure are released when `copies` goes out of scope, so an early
    // return leaks nothing.
    std::array<VAMCPSDi_text_t, N> copies;
    for (std::size_t i = 0; i < N; ++i) {
        if (!copyText(texts[i], &copies[i])) {
            vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                            "vamcpsd[%d]: %s malloc text failed in set text %s",
                            VAMCPSDi_SITE_SET_TEXT_MALLOC, "E_SYSTEM", "");
            return VAMCPSDi_FAIL;
        }
    }
    // All copies exist by now and the store only moves them, so the handle gets either every new
    // text or none.
    store(*block, copies);
    return VAMCPSDi_OK;
}

template <typename Select>
KURO_CHAR *getText(KURO_VAM_HANDLE_t handle, Select &&select) {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_TEXT);
    if (block == nullptr) return nullptr;
    // The caller receives its own copy and owns it. The result is null for a bad handle, an unset
    // or empty text, or a failed copy.
    return vamcpsdi_dupText(select(*block).get()).release();
}

template <typename Select>
KURO_BOOL isEnabled(KURO_VAM_HANDLE_t handle, Select &&select) {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_IS_ENABLED);
    // A bad handle reads as 0, the same as a disabled group.
    return block == nullptr ? 0 : select(*block);
}

template <typename Select>
KURO_UINT32 enable(KURO_VAM_HANDLE_t handle, KURO_BOOL value, Select &&select) {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_ENABLE);
    if (block == nullptr) return VAMCPSDi_FAIL;
    // The value is stored as given, without narrowing it to 0 or 1.
    select(*block) = value;
    return VAMCPSDi_OK;
}

// One text of the core group.
KURO_UINT32 setCoreText(KURO_VAM_HANDLE_t handle, const char *text,
                        VAMCPSDi_text_t VAMCPSDi_core_t::*field) {
    // std::array{text} deduces an array of one pointer; the pointer to member picks which core
    // text the lambda replaces.
    return setTexts(handle, std::array{text},
                    [field](VAMCPSDi_cntrlBlk_t &b, auto &t) { b.core.*field = std::move(t[0]); });
}

}  // namespace

// ---- shared helpers ----

void VAMCPSDi_vamMsgDeleter::operator()(KURO_UINT8 *p) const noexcept {
    // Messages built by vamcmsg_create are released through vamcmsg_free, the matching release.
    vamcmsg_free(p);
}

VAMCPSDi_cntrlBlk_t *vamcpsdi_lookup(KURO_VAM_HANDLE_t handle, VAMCPSDi_api_t api) noexcept {
    VAMCPSDi_cntrlBlk_t *found = nullptr;
    // No block is ever registered under 0, so 0 skips the registry and goes straight to the
    // bad-handle log.
    if (handle != 0) {
        found = psdi_cBoundary(found, [&]() -> VAMCPSDi_cntrlBlk_t * {
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            auto it = r.blocks.find(handle);
            // A block whose recorded handle differs from its key is treated as unknown, like a
            // missing entry.
            if (it == r.blocks.end() || it->second->handle != handle) return nullptr;
            // The kept render is dropped here, at lookup and before the caller checks its other
            // arguments, for every operation not listed in keepsContent.
            if (!keepsContent(api)) vamcpsdi_contentChanged(it->second.get());
            return it->second.get();
        });
    }
    // Every failed lookup is logged, including one for handle 0, tagged with the calling
    // operation's number.
    if (found == nullptr) logBadHandle(handle, api);
    return found;
}

void vamcpsdi_report(VAMCPSDi_cntrlBlk_t *block, KURO_UINT32 code, const char *format, ...) {
    char report[128];  // a longer report is cut at 127 characters
    va_list args;
    va_start(args, format);
    std::vsnprintf(report, sizeof report, format, args);
    va_end(args);
    // With no block, as when the block itself could not be allocated, the report only goes to the
    // log.
    if (block != nullptr) {
        block->errorNo = code;
        // The earlier error string is released. If the copy fails the string becomes null while
        // errorNo still holds the new code.
        block->errorStr = vamcpsdi_dupText(report);
    }
    // One byte more than the report: 127 characters, the line feed and the terminator fill 129
    // bytes.
    char line[sizeof report + 1];
    std::snprintf(line, sizeof line, "%s\n", report);
    logLine(line);
}

VAMCPSDi_text_t vamcpsdi_dupText(std::string_view text) {
    // Empty becomes null, so an empty text and an unset text are stored alike.
    if (text.empty()) return nullptr;
    // Through the codec's allocator (malloc unless a test makes it fail on purpose).
    auto *copy = static_cast<char *>(id3_alloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return VAMCPSDi_text_t(copy);
}

VAMCPSDi_text_t vamcpsdi_dupText(const char *text) {
    return text == nullptr ? nullptr : vamcpsdi_dupText(std::string_view(text));
}

void vamcpsdi_resetBlock(VAMCPSDi_cntrlBlk_t *block) {
    // The handle survives the reset so that the registry entry and the caller's id keep matching,
    // as vamcpsdi_lookup checks.
    const KURO_VAM_HANDLE_t handle = block->handle;
    *block = VAMCPSDi_cntrlBlk_t{};
    block->handle = handle;
}

// ---- handle life ----

const KURO_CHAR *kuro_vam_getVersion(void) noexcept {
    return "vam v2.0 May 14 2007";
}

KURO_UINT32 kuro_vam_allocPsdMsg(KURO_VAM_HANDLE_t *handle) noexcept {
    // A block whose handle the caller cannot receive could never be reached or deleted.
    if (handle == nullptr) return VAMCPSDi_FAIL;
    // nothrow gives a null block instead of an exception; that failure and a failed registration
    // both end in the same report below.
    std::unique_ptr<VAMCPSDi_cntrlBlk_t> block(new (std::nothrow) VAMCPSDi_cntrlBlk_t);
    KURO_VAM_HANDLE_t id = 0;
    if (block != nullptr) id = registerBlock(std::move(block));
    if (id == 0) {
        vamcpsdi_report(nullptr, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc control block failed in create %s",
                        VAMCPSDi_SITE_ALLOC_BLOCK, "E_SYSTEM", "");
        return VAMCPSDi_FAIL;
    }
    *handle = id;
    return VAMCPSDi_OK;
}

KURO_UINT32 kuro_vam_deletePsdMsg(KURO_VAM_HANDLE_t handle) noexcept {
    std::unique_ptr<VAMCPSDi_cntrlBlk_t> block;
    if (handle != 0) {
        // The block is moved out of the map under the lock. Its texts and messages are freed
        // later, when `block` goes out of scope after the lock is released.
        block = psdi_cBoundary(std::unique_ptr<VAMCPSDi_cntrlBlk_t>{}, [&] {
            std::unique_ptr<VAMCPSDi_cntrlBlk_t> taken;
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            auto it = r.blocks.find(handle);
            if (it != r.blocks.end()) {
                taken = std::move(it->second);
                r.blocks.erase(it);
            }
            return taken;
        });
    }
    if (block == nullptr) {
        logBadHandle(handle, VAMCPSDi_API_DELETE);
        return VAMCPSDi_FAIL;
    }
    // Cleared before the block is destroyed on return.
    block->handle = 0;
    return VAMCPSDi_OK;  // the block, its texts and messages go with `block`
}

KURO_UINT32 kuro_vam_clearPsdMsg(KURO_VAM_HANDLE_t handle) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_CLEAR);
    if (block == nullptr) return VAMCPSDi_FAIL;
    // Clearing keeps the handle registered; only the block's contents go back to their defaults.
    vamcpsdi_resetBlock(block);
    return VAMCPSDi_OK;
}

// ---- error store and log ----

KURO_UINT32 kuro_vam_getErrorNum(KURO_VAM_HANDLE_t handle) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_ERROR_NUM);
    // A bad handle yields VAMCPSDi_FAIL in place of an error number.
    return block == nullptr ? VAMCPSDi_FAIL : block->errorNo;
}

const KURO_CHAR *kuro_vam_getPsdErrorStr(KURO_VAM_HANDLE_t handle) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_ERROR_STR);
    // The string stays owned by the block. It is valid until the next report replaces it or the
    // block is cleared or deleted.
    return block == nullptr ? nullptr : block->errorStr.get();
}

void kuro_vam_enableErrorLog(KURO_BOOL isEnabled, FILE *fp) noexcept {
    if (isEnabled == 1) {
        // The stream is stored before the switch and, when switching off, the switch goes first. A
        // logger that sees logging on therefore sees the stream that came with it.
        VAMCPSDi_errorLogFp.store(fp);
        VAMCPSDi_isErrorLogOn.store(1);
    } else {
        VAMCPSDi_isErrorLogOn.store(0);
        VAMCPSDi_errorLogFp.store(nullptr);
    }
}

// ---- texts ----

KURO_UINT32 kuro_vam_setPsdTitle(KURO_VAM_HANDLE_t handle, const KURO_CHAR *title) noexcept {
    return setCoreText(handle, title, &VAMCPSDi_core_t::title);
}

KURO_UINT32 kuro_vam_setPsdArtist(KURO_VAM_HANDLE_t handle, const KURO_CHAR *artist) noexcept {
    return setCoreText(handle, artist, &VAMCPSDi_core_t::artist);
}

KURO_UINT32 kuro_vam_setPsdAlbum(KURO_VAM_HANDLE_t handle, const KURO_CHAR *album) noexcept {
    return setCoreText(handle, album, &VAMCPSDi_core_t::album);
}

KURO_UINT32 kuro_vam_setPsdGenre(KURO_VAM_HANDLE_t handle, const KURO_CHAR *genre) noexcept {
    return setCoreText(handle, genre, &VAMCPSDi_core_t::genre);
}

KURO_UINT32 kuro_vam_setPsdComment(KURO_VAM_HANDLE_t handle, const KURO_CHAR *title,
                                   const KURO_CHAR *desc) noexcept {
    return setTexts(handle, std::array{title, desc}, [](VAMCPSDi_cntrlBlk_t &b, auto &t) {
        b.comm.title = std::move(t[0]);
        b.comm.desc = std::move(t[1]);
    });
}

KURO_UINT32 kuro_vam_setPsdCommercial(KURO_VAM_HANDLE_t handle, const KURO_CHAR *price,
                                      const KURO_CHAR *validUntil, const KURO_CHAR *contactUrl,
                                      const KURO_CHAR *recvAs, const KURO_CHAR *sellerName,
                                      const KURO_CHAR *productDesc) noexcept {
    const std::array texts{price, validUntil, contactUrl, recvAs, sellerName, productDesc};
    return setTexts(handle, texts, [](VAMCPSDi_cntrlBlk_t &b, auto &t) {
        b.comr.price = std::move(t[0]);
        b.comr.validUntil = std::move(t[1]);
        b.comr.contactUrl = std::move(t[2]);
        b.comr.recvAs = std::move(t[3]);
        b.comr.sellerName = std::move(t[4]);
        b.comr.productDesc = std::move(t[5]);
    });
}

KURO_UINT32 kuro_vam_setPsdUfid(KURO_VAM_HANDLE_t handle, const KURO_CHAR *ownerId,
                                const KURO_UINT8 *identifier, KURO_UINT32 identifierSize) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SET_UFID);
    if (block == nullptr) return VAMCPSDi_FAIL;
    VAMCPSDi_ufid_t &ufid = block->ufid;
    // A null owner id is taken and clears the stored one; an owner id of VAMCPSDi_MAX_UFID_TOTAL
    // characters or more is left out.
    const bool takeOwner = ownerId == nullptr || std::strlen(ownerId) < VAMCPSDi_MAX_UFID_TOTAL;
    VAMCPSDi_text_t owner;
    VAMCPSDi_bytes_t copy;
    // Only a non-null identifier of 1 to VAMCPSDi_MAX_UFID_ID bytes is copied.
    const bool takeId =
        identifierSize <= VAMCPSDi_MAX_UFID_ID && identifier != nullptr && identifierSize != 0;
    if (takeId) copy.reset(static_cast<KURO_UINT8 *>(id3_alloc(identifierSize)));
    // Both allocations are made before anything on the handle changes, so an out-of-memory failure
    // leaves the UFID group as it was.
    if ((takeOwner && !copyText(ownerId, &owner)) || (takeId && copy == nullptr)) {
        vamcpsdi_report(block, KURO_VAM_SYSTEM_ERROR,
                        "vamcpsd[%d]: %s malloc text failed in set text %s",
                        VAMCPSDi_SITE_SET_TEXT_MALLOC, "E_SYSTEM", "");
        return VAMCPSDi_FAIL;  // nothing changed
    }
    if (takeOwner) ufid.ownerId = std::move(owner);  // a longer owner id is not taken
    // The stored identifier is dropped before the size is checked. After a null, empty or
    // oversized identifier none remains, and an oversized one also fails.
    ufid.identifier.reset();
    ufid.identifierSize = 0;
    if (identifierSize > VAMCPSDi_MAX_UFID_ID) return VAMCPSDi_FAIL;
    if (!takeId) return VAMCPSDi_OK;
    std::memcpy(copy.get(), identifier, identifierSize);
    ufid.identifier = std::move(copy);
    ufid.identifierSize = identifierSize;
    return VAMCPSDi_OK;
}

KURO_CHAR *kuro_vam_getPsdTitle(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.core.title; });
}
KURO_CHAR *kuro_vam_getPsdArtist(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.core.artist; });
}
KURO_CHAR *kuro_vam_getPsdAlbum(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.core.album; });
}
KURO_CHAR *kuro_vam_getPsdGenre(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.core.genre; });
}
KURO_CHAR *kuro_vam_getPsdCommentTitle(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comm.title; });
}
KURO_CHAR *kuro_vam_getPsdCommentDesc(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comm.desc; });
}
KURO_CHAR *kuro_vam_getPsdCommercialPrice(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comr.price; });
}
KURO_CHAR *kuro_vam_getPsdCommentValidUntil(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comr.validUntil; });
}
KURO_CHAR *kuro_vam_getPsdCommentContactUrl(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comr.contactUrl; });
}
KURO_CHAR *kuro_vam_getPsdCommentRecvAs(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comr.recvAs; });
}
KURO_CHAR *kuro_vam_getPsdCommentSellerName(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comr.sellerName; });
}
KURO_CHAR *kuro_vam_getPsdCommentProductDesc(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.comr.productDesc; });
}
KURO_CHAR *kuro_vam_getPsdUfidOwnerId(KURO_VAM_HANDLE_t handle) noexcept {
    return getText(
        handle, [](auto &b) -> auto & { return b.ufid.ownerId; });
}

KURO_UINT8 *kuro_vam_getPsdUfidIdentifier(KURO_VAM_HANDLE_t handle) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_UFID_ID);
    if (block == nullptr || block->ufid.identifierSize == 0) return nullptr;
    // A plain malloc copy that the caller owns; it is null when memory runs out.
    auto *copy = static_cast<KURO_UINT8 *>(std::malloc(block->ufid.identifierSize));
    if (copy != nullptr) {
        std::memcpy(copy, block->ufid.identifier.get(), block->ufid.identifierSize);
    }
    return copy;
}

KURO_UINT32 kuro_vam_getPsdUfidIdentifierSize(KURO_VAM_HANDLE_t handle) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_UFID_SIZE);
    // A bad handle and an absent identifier both read as 0.
    return block == nullptr ? 0 : block->ufid.identifierSize;
}

// ---- enable switches ----

KURO_BOOL kuro_vam_isPsdCoreEnabled(KURO_VAM_HANDLE_t handle) noexcept {
    return isEnabled(handle, [](auto &b) { return b.core.isEnabled; });
}
KURO_BOOL kuro_vam_isPsdCommentEnabled(KURO_VAM_HANDLE_t handle) noexcept {
    return isEnabled(handle, [](auto &b) { return b.comm.isEnabled; });
}
KURO_BOOL kuro_vam_isPsdCommercialEnabled(KURO_VAM_HANDLE_t handle) noexcept {
    return isEnabled(handle, [](auto &b) { return b.comr.isEnabled; });
}
KURO_BOOL kuro_vam_isPsdUfidEnabled(KURO_VAM_HANDLE_t handle) noexcept {
    return isEnabled(handle, [](auto &b) { return b.ufid.isEnabled; });
}

KURO_UINT32 kuro_vam_enablePsdCore(KURO_VAM_HANDLE_t handle, KURO_BOOL value) noexcept {
    return enable(
        handle, value, [](auto &b) -> auto & { return b.core.isEnabled; });
}
KURO_UINT32 kuro_vam_enablePsdComment(KURO_VAM_HANDLE_t handle, KURO_BOOL value) noexcept {
    return enable(
        handle, value, [](auto &b) -> auto & { return b.comm.isEnabled; });
}
KURO_UINT32 kuro_vam_enablePsdCommercial(KURO_VAM_HANDLE_t handle, KURO_BOOL value) noexcept {
    return enable(
        handle, value, [](auto &b) -> auto & { return b.comr.isEnabled; });
}
KURO_UINT32 kuro_vam_enablePsdUfid(KURO_VAM_HANDLE_t handle, KURO_BOOL value) noexcept {
    return enable(
        handle, value, [](auto &b) -> auto & { return b.ufid.isEnabled; });
}

// ---- text encoding ----

KURO_UINT32 kuro_vam_setId3TextEncoding(KURO_VAM_HANDLE_t handle,
                                        KURO_VAM_ID3_TEXTENCODING_t tEnc) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_SET_ENCODING);
    if (block == nullptr) return VAMCPSDi_FAIL;
    const int value = static_cast<int>(tEnc);
    // Any value outside the codec's range from ISO-8859-1 to UTF-8 fails and keeps the stored
    // encoding.
    if (value < ID3_FIELD_TEXTENCODING_ISO_8859_1 || value > ID3_FIELD_TEXTENCODING_UTF_8) {
        return VAMCPSDi_FAIL;
    }
    block->textEncoding = static_cast<id3_field_textencoding>(value);
    return VAMCPSDi_OK;
}

KURO_UINT32 kuro_vam_getId3TextEncoding(KURO_VAM_HANDLE_t handle,
                                        KURO_VAM_ID3_TEXTENCODING_t *tEnc) noexcept {
    VAMCPSDi_cntrlBlk_t *block = vamcpsdi_lookup(handle, VAMCPSDi_API_GET_ENCODING);
    // A null out-parameter fails after the lookup, leaving nothing written.
    if (block == nullptr || tEnc == nullptr) return VAMCPSDi_FAIL;
    *tEnc = static_cast<KURO_VAM_ID3_TEXTENCODING_t>(block->textEncoding);
    return VAMCPSDi_OK;
}
