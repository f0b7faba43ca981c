// Frames: creation with the fields of the frame's type, reference counting and release; and the
// process-wide switch between plain and syncsafe frame sizes.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

constexpr bool isIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

extern "C" {

int isSyncSafeFrameEnabled = 0;

void id3_enable_syncsafe_frame(void) {
    isSyncSafeFrameEnabled = 1;
}

void id3_disable_syncsafe_frame(void) {
    isSyncSafeFrameEnabled = 0;
}

int id3_is_syncsafe_frame_enabled(void) {
    return isSyncSafeFrameEnabled;
}

int id3_frame_validid(char const *id) {
    if (id == nullptr) return 0;
    // Stops at the first character that fails, so a short string is never read past its NUL.
    for (int i = 0; i < 4; ++i)
        if (!isIdCharacter(id[i])) return 0;
    return 1;
}

struct id3_frame *id3_frame_new(char const *id) {
    if (!id3_frame_validid(id)) return nullptr;
    id3_frametype const *type = id3_frametype_choose(id);

    // The fields live in the same block, right behind the frame.
    std::size_t const size = sizeof(id3_frame) + type->nfields * sizeof(union id3_field);
    auto *frame = static_cast<id3_frame *>(id3::allocate(size));
    if (!frame) return nullptr;

    std::memcpy(frame->id, id, 4);
    frame->id[4] = 0;
    frame->description = type->description;
    frame->refcount = 0;
    frame->flags = type->defaultflags;
    frame->group_id = 0;
    frame->encryption_method = 0;
    frame->encoded = nullptr;
    frame->encoded_length = 0;
    frame->decoded_length = 0;
    frame->nfields = type->nfields;
    frame->fields = reinterpret_cast<union id3_field *>(frame + 1);
    for (uint32_t i = 0; i < type->nfields; ++i) id3_field_init(&frame->fields[i], type->fields[i]);
    return frame;
}

void id3_frame_delete(struct id3_frame *frame) {
    if (frame == nullptr || frame->refcount != 0) return;
    for (uint32_t i = 0; i < frame->nfields; ++i) id3_field_finish(&frame->fields[i]);
    std::free(frame->encoded);
    std::free(frame);
}

void id3_frame_addref(struct id3_frame *frame) {
    ++frame->refcount;
}

void id3_frame_delref(struct id3_frame *frame) {
    assert(frame->refcount > 0 && "frame counted down from 0");
    if (frame->refcount > 0) --frame->refcount;
}

}  // extern "C"
