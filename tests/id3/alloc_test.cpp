// Memory exhaustion: with one allocation made to fail at each point in turn, every operation
// reports the failure and leaves tags, frames and fields consistent (and nothing leaks). And the
// allocator a program puts behind the codec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "encoding_helpers.h"
#include "failing_allocation.h"

namespace {

using id3test::FailingAllocation;
using id3test::text;
using id3test::ucs4;

TEST(AllocationFailure, AttachLeavesTagAndFrameUnchanged) {
    // The frame array is resized when it holds 0, 8, 16... frames: the ninth attach needs memory.
    constexpr char const *kIds[] = {"TIT2", "TPE1", "TALB", "TCON", "TRCK", "TCOM", "TEXT", "TPE2"};
    id3::TagPtr tag(id3_tag_new());
    for (char const *id : kIds) ASSERT_EQ(id3_tag_attachframe(tag.get(), id3_frame_new(id)), 0);
    id3::FramePtr extra(id3_frame_new("COMM"));
    {
        FailingAllocation failing(0);
        EXPECT_EQ(id3_tag_attachframe(tag.get(), extra.get()), -1);
        EXPECT_TRUE(failing.failed());
    }
    ASSERT_EQ(tag->nframes, 8u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(tag->frames[i]->id, kIds[i]);
    EXPECT_EQ(extra->refcount, 0u);  // still the caller's: FramePtr deletes it
}

TEST(AllocationFailure, SetStringsLeavesAnEmptyList) {
    std::u32string const a = U"one", b = U"two", c = U"three";
    id3_ucs4_t const *texts[] = {ucs4(a), ucs4(b), ucs4(c)};
    id3::FramePtr frame(id3_frame_new("TPE1"));
    union id3_field *list = &frame->fields[1];
    for (int failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        ASSERT_EQ(id3_field_setstrings(list, 1, texts), 0);  // something to be emptied
        FailingAllocation failing(failAt);
        int const result = id3_field_setstrings(list, 3, texts);
        if (!failing.failed()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(id3_field_getnstrings(list), 3u);
            EXPECT_EQ(text(id3_field_getstrings(list, 2)), c);
            EXPECT_EQ(failAt, 4);  // the array and three copies
            break;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(list->stringlist.nstrings, 0u);
        EXPECT_EQ(list->stringlist.strings, nullptr);
    }
}

TEST(AllocationFailure, AddStringLeavesTheListUnchanged) {
    id3::FramePtr frame(id3_frame_new("TCON"));
    union id3_field *list = &frame->fields[1];
    ASSERT_EQ(id3_field_addstring(list, ucs4(U"17")), 0);
    for (int failAt : {0, 1}) {  // the copy, then the larger array
        SCOPED_TRACE(failAt);
        FailingAllocation failing(failAt);
        EXPECT_EQ(id3_field_addstring(list, ucs4(U"Rock")), -1);
        EXPECT_TRUE(failing.failed());
        ASSERT_EQ(id3_field_getnstrings(list), 1u);
        EXPECT_EQ(text(id3_field_getstrings(list, 0)), U"17");
    }
}

TEST(AllocationFailure, SettersAndCreatorsReportFailure) {
    id3::FramePtr frame(id3_frame_new("COMR"));
    id3_latin1_t const price[] = "USD1.00";
    id3_byte_t const logo[] = {0x89, 'P', 'N', 'G'};
    {
        FailingAllocation failing(0);
        EXPECT_EQ(id3_field_setlatin1(&frame->fields[1], price), -1);
        EXPECT_EQ(frame->fields[1].latin1.ptr, nullptr);
    }
    {
        FailingAllocation failing(0);
        EXPECT_EQ(id3_field_setstring(&frame->fields[5], ucs4(U"Seller")), -1);
        EXPECT_EQ(id3_field_getstring(&frame->fields[5]), id3_ucs4_empty);
    }
    {
        FailingAllocation failing(0);
        EXPECT_EQ(id3_field_setbinarydata(&frame->fields[8], logo, sizeof logo), -1);
        EXPECT_EQ(frame->fields[8].binary.length, 0u);
    }
    {
        FailingAllocation failing(0);
        EXPECT_EQ(id3_tag_new(), nullptr);
    }
    {
        FailingAllocation failing(0);
        EXPECT_EQ(id3_frame_new("TIT2"), nullptr);
    }
    id3_byte_t const bytes[] = {'a', 'b', 0};
    for (int which = 0; which < 4; ++which) {
        SCOPED_TRACE(which);
        FailingAllocation failing(0);
        id3_byte_t const *pos = bytes;
        id3_ucs4_t *result = which == 0   ? id3_latin1_deserialize(&pos, 3)
                             : which == 1 ? id3_utf8_deserialize(&pos, 3)
                             : which == 2 ? id3_utf16_deserialize(&pos, 2, ID3_UTF16_BYTEORDER_BE)
                                          : id3_ucs4_duplicate(ucs4(U"x"));
        EXPECT_EQ(result, nullptr);
    }
}

// Builds a tag the way a PSD source does, keeping the ownership rules on every failure.
int buildTag(id3_tag **out) {
    *out = nullptr;
    id3_tag *tag = id3_tag_new();
    if (!tag) return -1;
    auto fail = [&](id3_frame *frame) {
        id3_frame_delete(frame);
        id3_tag_delete(tag);
        return -1;
    };

    std::u32string const title = U"Title \u20AC";
    id3_ucs4_t const *titles[] = {ucs4(title)};
    id3_frame *frame = id3_frame_new("TIT2");
    if (!frame || id3_field_setstrings(&frame->fields[1], 1, titles) != 0 ||
        id3_tag_attachframe(tag, frame) != 0)
        return fail(frame);

    frame = id3_frame_new("COMM");
    if (!frame || id3_field_setlanguage(&frame->fields[1], "eng") != 0 ||
        id3_field_setstring(&frame->fields[2], ucs4(U"d")) != 0 ||
        id3_field_setfullstring(&frame->fields[3], ucs4(U"a\ncomment")) != 0 ||
        id3_tag_attachframe(tag, frame) != 0)
        return fail(frame);

    id3_byte_t const id[] = {1, 2, 3, 4};
    id3_latin1_t const owner[] = "http://example.org";
    frame = id3_frame_new("UFID");
    if (!frame || id3_field_setlatin1(&frame->fields[0], owner) != 0 ||
        id3_field_setbinarydata(&frame->fields[1], id, sizeof id) != 0 ||
        id3_tag_attachframe(tag, frame) != 0)
        return fail(frame);

    *out = tag;
    return 0;
}

TEST(AllocationFailure, BuildingATagFailsCleanlyAtEveryAllocation) {
    int failAt = 0;
    for (;; ++failAt) {
        SCOPED_TRACE(failAt);
        id3_tag *tag = nullptr;
        FailingAllocation failing(failAt);
        int const result = buildTag(&tag);
        if (!failing.failed()) {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(tag->nframes, 3u);
            id3_tag_delete(tag);
            break;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(tag, nullptr);
    }
    EXPECT_GE(failAt, 10);  // every allocation of the build was tried
}

// What a program that counts the codec's memory relies on: every block comes through the
// allocator it puts in, id3_alloc included; the call gives back the allocator it replaced; null
// members stand for malloc and realloc.
struct Counting {
    static inline int calls = 0;
    static void *allocate(std::size_t size) { return ++calls, std::malloc(size); }
    static void *resize(void *block, std::size_t size) {
        return ++calls, std::realloc(block, size);
    }
};

TEST(Allocator, ReplacedAndPutBack) {
    const id3_allocator original = id3_set_allocator({Counting::allocate, Counting::resize});
    ASSERT_NE(original.allocate, nullptr);
    ASSERT_NE(original.resize, nullptr);
    Counting::calls = 0;
    void *block = id3_alloc(16);
    ASSERT_NE(block, nullptr);
    std::free(block);
    EXPECT_EQ(Counting::calls, 1);
    id3::TagPtr tag(id3_tag_new());
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(id3_tag_attachframe(tag.get(), id3_frame_new("TIT2")), 0);
    EXPECT_GE(Counting::calls, 3);  // the tag, the frame and the tag's frame list

    const id3_allocator counting = id3_set_allocator({nullptr, nullptr});
    EXPECT_EQ(counting.allocate, &Counting::allocate);
    EXPECT_EQ(counting.resize, &Counting::resize);
    const int before = Counting::calls;
    block = id3_alloc(16);
    std::free(block);
    ASSERT_EQ(id3_tag_attachframe(tag.get(), id3_frame_new("TPE1")), 0);
    EXPECT_EQ(Counting::calls, before);  // malloc and realloc again

    id3_set_allocator(original);
}

}  // namespace
