// Tags: the ordered list of attached frames, reference counting, and frame lookup by ID prefix
// (old IDs with a plain equivalent are looked up by that equivalent).
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

constexpr uint32_t kNewTagVersion = 0x0300;
// The frame array holds pointers to frames.
constexpr std::size_t kSlotSize = sizeof(id3_frame *);  // NOLINT(bugprone-sizeof-expression)
constexpr uint32_t kFirstSlots = 8;

// The ID to look for: an old 4-character ID with a plain equivalent (IPLS, TORY) stands for it.
char const *currentId(char const *id, std::size_t length) {
    if (length != 4) return id;
    id3_compat const *compat = id3_compat_lookup(id, 4);
    if (compat && compat->equiv && compat->translate == nullptr) return compat->equiv;
    return id;
}

}  // namespace

extern "C" {

struct id3_tag *id3_tag_new(void) {
    auto *tag = static_cast<id3_tag *>(id3::allocate(sizeof(id3_tag)));
    if (!tag) return nullptr;
    tag->refcount = 0;
    tag->version = kNewTagVersion;
    tag->flags = 0;
    tag->extendedflags = 0;
    tag->restrictions = 0;
    tag->options = ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC;
    tag->nframes = 0;
    tag->frames = nullptr;
    tag->paddedsize = 0;
    return tag;
}

void id3_tag_delete(struct id3_tag *tag) {
    if (tag == nullptr || tag->refcount != 0) return;
    id3_tag_clearframes(tag);
    std::free(tag->frames);
    std::free(tag);
}

void id3_tag_addref(struct id3_tag *tag) {
    ++tag->refcount;
}

void id3_tag_delref(struct id3_tag *tag) {
    assert(tag->refcount > 0 && "tag counted down from 0");
    if (tag->refcount > 0) --tag->refcount;
}

void id3_tag_clearframes(struct id3_tag *tag) {
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        id3_frame_delref(tag->frames[i]);
        id3_frame_delete(tag->frames[i]);
    }
    tag->nframes = 0;
}

int id3_tag_attachframe(struct id3_tag *tag, struct id3_frame *frame) {
    if (tag == nullptr || frame == nullptr) return -1;
    // The array grows to 8 slots, then doubles: it is resized when it holds 0, 8, 16, 32...
    // frames (a count that only ever went down since leaves it larger than that).
    const uint32_t n = tag->nframes;
    if (n == 0 || (n >= kFirstSlots && (n & (n - 1)) == 0)) {
        const std::size_t slots = n == 0 ? kFirstSlots : std::size_t{n} * 2;
        auto **frames = static_cast<id3_frame **>(id3::resize(tag->frames, slots * kSlotSize));
        if (!frames) return -1;
        tag->frames = frames;
    }
    tag->frames[tag->nframes++] = frame;
    id3_frame_addref(frame);
    return 0;
}

int id3_tag_detachframe(struct id3_tag *tag, struct id3_frame *frame) {
    if (tag == nullptr) return -1;
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        if (tag->frames[i] != frame) continue;
        std::memmove(&tag->frames[i], &tag->frames[i + 1], (tag->nframes - i - 1) * kSlotSize);
        --tag->nframes;
        id3_frame_delref(frame);
        return 0;
    }
    return -1;
}

struct id3_frame *id3_tag_findframe(struct id3_tag const *tag, char const *id, uint32_t index) {
    if (tag == nullptr) return nullptr;
    if (id == nullptr || *id == 0) return index < tag->nframes ? tag->frames[index] : nullptr;

    std::size_t const length = std::strlen(id);
    char const *wanted = currentId(id, length);
    // A frame ID is four characters and a NUL: up to four, the prefix compares as bytes.
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        char const *frameId = tag->frames[i]->id;
        const bool same = length == 4  ? std::memcmp(frameId, wanted, 4) == 0
                          : length < 4 ? std::memcmp(frameId, wanted, length) == 0
                                       : std::strncmp(frameId, wanted, length) == 0;
        if (!same) continue;
        if (index == 0) return tag->frames[i];
        --index;
    }
    return nullptr;
}

}  // extern "C"
