// Frames: the type chosen for an ID, the fields and flags a new frame gets, reference counts
// and the syncsafe switch.
#include <gtest/gtest.h>

#include <cstring>

#include "encoding_helpers.h"

namespace {

// A new frame takes its field types, default flags and description from the type that matches its
// ID, either a table entry or a generic type as in the cases below. Every other member starts at
// zero or null.
TEST(Frame, NewFrameTakesItsTypesFieldsFlagsAndDescription) {
    struct Case {
        char const *id;
        id3_frametype const *type;
    } const cases[] = {
        {"TIT2", id3_frametype_lookup("TIT2", 4)},
        {"TLEN", id3_frametype_lookup("TLEN", 4)},
        {"COMR", id3_frametype_lookup("COMR", 4)},
        {"ZOBS", id3_frametype_lookup("ZOBS", 4)},
        {"TXYZ", &id3_frametype_text},
        {"TYER", &id3_frametype_text},
        {"WXYZ", &id3_frametype_url},
        {"YTT2", &id3_frametype_experimental},
        {"ABCD", &id3_frametype_unknown},
        {"RVAD", &id3_frametype_obsolete},
        {"EQUA", &id3_frametype_obsolete},
        {"IPLS", &id3_frametype_obsolete},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.id);
        // This guards the table lookups in the case list, since a lookup gives null for an ID
        // missing from the table.
        ASSERT_NE(c.type, nullptr);
        id3::FramePtr frame(id3_frame_new(c.id));
        ASSERT_NE(frame, nullptr);
        EXPECT_STREQ(frame->id, c.id);
        EXPECT_EQ(frame->description, c.type->description);
        EXPECT_EQ(frame->flags, c.type->defaultflags);
        // A new frame starts with no holders, and id3_frame_delete frees a frame only once its
        // count is 0.
        EXPECT_EQ(frame->refcount, 0u);
        EXPECT_EQ(frame->group_id, 0);
        EXPECT_EQ(frame->encryption_method, 0);
        EXPECT_EQ(frame->encoded, nullptr);
        EXPECT_EQ(frame->encoded_length, 0u);
        EXPECT_EQ(frame->decoded_length, 0u);
        ASSERT_EQ(frame->nfields, c.type->nfields);
        for (uint32_t i = 0; i < frame->nfields; ++i)
            EXPECT_EQ(frame->fields[i].type, c.type->fields[i]);
    }
}

// TIT2 starts with ISO-8859-1 encoding and no texts. TLEN's 0x2000 is its table default, and
// RVAD's 0x6000 comes from the obsolete type.
TEST(Frame, NewTextFrameIsEmptyLatin1) {
    id3::FramePtr title(id3_frame_new("TIT2"));
    ASSERT_NE(title, nullptr);
    ASSERT_EQ(title->nfields, 2u);
    EXPECT_EQ(title->flags, 0);
    EXPECT_EQ(title->fields[0].number.value, ID3_FIELD_TEXTENCODING_ISO_8859_1);
    EXPECT_EQ(id3_field_getnstrings(&title->fields[1]), 0u);

    id3::FramePtr length(id3_frame_new("TLEN"));
    EXPECT_EQ(length->flags, 0x2000);
    id3::FramePtr obsolete(id3_frame_new("RVAD"));
    EXPECT_EQ(obsolete->flags, 0x6000);
}

TEST(Frame, NewCommentAndCommercialFramesHaveTheirEmptyValues) {
    id3::FramePtr comment(id3_frame_new("COMM"));
    ASSERT_NE(comment, nullptr);
    EXPECT_STREQ(comment->fields[1].immediate.value, "XXX");
    EXPECT_EQ(id3_field_getstring(&comment->fields[2]), id3_ucs4_empty);
    EXPECT_EQ(id3_field_getfullstring(&comment->fields[3]), id3_ucs4_empty);

    id3::FramePtr commercial(id3_frame_new("COMR"));
    ASSERT_NE(commercial, nullptr);
    ASSERT_EQ(commercial->fields[2].type, ID3_FIELD_TYPE_DATE);
    EXPECT_EQ(std::memcmp(commercial->fields[2].immediate.value, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(id3_field_getint(&commercial->fields[4]), 0);
}

// Lower case, punctuation, a short or empty ID, a non-ASCII byte and mixed case all fail the
// first-four-characters check, giving 0 and no frame.
TEST(Frame, InvalidIdsGiveNoFrame) {
    for (char const *id : {"tit2", "TI-2", "TIT", "", "T\xC9T2", "Tit2"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(id3_frame_validid(id), 0);
        EXPECT_EQ(id3_frame_new(id), nullptr);
    }
    EXPECT_EQ(id3_frame_validid(nullptr), 0);
    EXPECT_EQ(id3_frame_new(nullptr), nullptr);
    EXPECT_EQ(id3_frame_validid("TIT2"), 1);
    EXPECT_EQ(id3_frame_validid("A1B2 more"), 1);  // only the first four characters count

    // Characters after a valid ID are dropped, so the frame keeps only the first four.
    id3::FramePtr frame(id3_frame_new("TIT2XYZ"));
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->id, "TIT2");
}

// id3_frame_delete does nothing while refcount is above 0. Each delref lowers the count by one,
// and only the delete at 0 frees the frame and its binary field.
TEST(Frame, DeleteWaitsForTheLastReference) {
    id3_frame *frame = id3_frame_new("UFID");
    ASSERT_NE(frame, nullptr);
    id3_byte_t const bytes[] = {1, 2, 3};
    ASSERT_EQ(id3_field_setbinarydata(&frame->fields[1], bytes, 3), 0);
    id3_frame_addref(frame);
    id3_frame_addref(frame);
    id3_frame_delete(frame);  // held: nothing happens
    EXPECT_EQ(frame->refcount, 2u);
    id3_frame_delref(frame);
    id3_frame_delete(frame);
    EXPECT_EQ(frame->refcount, 1u);
    id3_frame_delref(frame);
    id3_frame_delete(frame);  // freed with its fields; the leak checker watches
}

// The frame holds the encoded block and must free it on delete. The test also expects a delete of
// null to return quietly.
TEST(Frame, DeleteReleasesStoredRawBytes) {
    id3_frame *frame = id3_frame_new("TIT2");
    ASSERT_NE(frame, nullptr);
    frame->encoded = static_cast<id3_byte_t *>(std::malloc(5));
    frame->encoded_length = 5;
    id3_frame_delete(frame);
    id3_frame_delete(nullptr);
}

// The switch is process-wide state. This test needs it off at the start and leaves it off for the
// tests that run after it.
TEST(Frame, SyncsafeSwitch) {
    EXPECT_EQ(id3_is_syncsafe_frame_enabled(), 0);
    id3_enable_syncsafe_frame();
    EXPECT_EQ(id3_is_syncsafe_frame_enabled(), 1);
    id3_disable_syncsafe_frame();
    EXPECT_EQ(id3_is_syncsafe_frame_enabled(), 0);
}

}  // namespace
