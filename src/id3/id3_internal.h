/* Declarations shared between the ID3 codec's own source files (model, parser, renderer) and
 * their tests. Not part of the public API; C++ only. */
#ifndef ID3_INTERNAL_H
#define ID3_INTERNAL_H

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "id3tag.h"

extern "C" {

/* The frame-size switch behind id3_enable_syncsafe_frame(); 0 (plain 32-bit sizes) at start. */
extern int isSyncSafeFrameEnabled;

/* The frame type id3_frame_new() gives a valid 4-character `id`: its table entry, else the
 * generic text, URL, experimental, obsolete or unknown type. */
struct id3_frametype const *id3_frametype_choose(char const *id);

/* Genre translation for ID3v2.2 TCO and ID3v2.3 TCON bodies, referenced by the compatibility
 * table and defined next to it (compat.cpp): the encoding byte into field 0, then one text
 * whose "(n)" references and remainder become the entries of field 1. 0 or -1. */
int id3_compat_translate_TCON(struct id3_frame *frame, char const *oldid, id3_byte_t const *data,
                              id3_length_t length);

/* Year/date/time merge of an ID3v2.2/2.3 tag into TDRC, defined with the parser. 0 or -1. */
int id3_compat_fixup(struct id3_tag *tag);

}  // extern "C"

namespace id3 {

/* The allocator behind the model's allocations: malloc and realloc unless id3_set_allocator (or
 * a test) puts in one that counts or fails on purpose. Whatever it returns is released with
 * free(). Swapped only while no other thread uses the codec. */
using Allocator = id3_allocator;
extern Allocator gAllocator;

inline void *allocate(std::size_t size) {
    return gAllocator.allocate(size);
}
inline void *resize(void *block, std::size_t size) {
    return gAllocator.resize(block, size);
}

/* UCS-4 to ISO-8859-1 bytes, `count` units, with the replacement character for code points
 * above U+00FF; sixteen units a step where SSE2 is there (every x86-64 processor). */
void narrowLatin1(id3_ucs4_t const *in, id3_length_t count, id3_byte_t *out);

/* id3_frame_parse with the bytes that compressed frames may still inflate to: a compressed frame
 * whose stated size exceeds `inflateBudget` is refused, otherwise it uses that much of it. */
id3_frame *parseFrame(id3_byte_t const **ptr, id3_length_t length, uint32_t version,
                      id3_length_t &inflateBudget);

/* Releases memory that the codec allocated with malloc. */
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

struct TagDeleter {
    void operator()(id3_tag *tag) const noexcept { id3_tag_delete(tag); }
};
struct FrameDeleter {
    void operator()(id3_frame *frame) const noexcept { id3_frame_delete(frame); }
};
using TagPtr = std::unique_ptr<id3_tag, TagDeleter>;
using FramePtr = std::unique_ptr<id3_frame, FrameDeleter>;

}  // namespace id3

#endif /* ID3_INTERNAL_H */
