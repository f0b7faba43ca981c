// Tags: defaults, ownership of attached frames, and frame lookup by ID prefix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding_helpers.h"

namespace {

// A fresh tag starts with no references, frames or padding, version 0x0300, and exactly the
// compression and CRC options.
TEST(Tag, NewTagDefaults) {
    id3::TagPtr tag(id3_tag_new());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->refcount, 0u);
    EXPECT_EQ(tag->version, 0x0300u);
    EXPECT_EQ(tag->flags, 0);
    EXPECT_EQ(tag->extendedflags, 0);
    EXPECT_EQ(tag->restrictions, 0);
    EXPECT_EQ(tag->options, ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC);
    // Pins the combined value as well, so renumbering either flag constant is caught even when the
    // previous check still passes.
    EXPECT_EQ(tag->options, 6);
    EXPECT_EQ(tag->nframes, 0u);
    EXPECT_EQ(tag->paddedsize, 0u);
}

// A tag with frames of the given IDs attached in order.
class TagWithFrames : public testing::Test {
  protected:
    // An ASSERT failure here returns only from this helper; gtest still records it, but the
    // calling test goes on.
    void attach(std::vector<char const *> const &ids) {
        for (char const *id : ids) {
            id3_frame *frame = id3_frame_new(id);
            ASSERT_NE(frame, nullptr) << id;
            ASSERT_EQ(id3_tag_attachframe(tag_.get(), frame), 0);
        }
    }
    // Maps a null result to "(none)" so that cases compare as plain strings.
    std::string found(char const *id, uint32_t index) {
        id3_frame const *frame = id3_tag_findframe(tag_.get(), id, index);
        return frame ? frame->id : "(none)";
    }
    // The TagPtr releases the tag, with the frames still attached, when the fixture is torn down,
    // unless a test resets it first.
    id3::TagPtr tag_{id3_tag_new()};
};

TEST_F(TagWithFrames, AttachKeepsOrderAndCountsReferences) {
    attach({"TIT2", "TPE1", "COMM"});
    ASSERT_EQ(tag_->nframes, 3u);
    EXPECT_STREQ(tag_->frames[0]->id, "TIT2");
    EXPECT_STREQ(tag_->frames[2]->id, "COMM");
    // Attaching takes one reference, so each frame attached once starts at a count of 1.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tag_->frames[i]->refcount, 1u);

    // A frame may be attached twice; it is counted twice and released twice.
    ASSERT_EQ(id3_tag_attachframe(tag_.get(), tag_->frames[0]), 0);
    EXPECT_EQ(tag_->frames[0]->refcount, 2u);
    // A null frame is refused with -1 and not counted: the four frames are the three from attach
    // plus frames[0] attached again.
    EXPECT_EQ(id3_tag_attachframe(tag_.get(), nullptr), -1);
    EXPECT_EQ(tag_->nframes, 4u);
}

TEST_F(TagWithFrames, DetachKeepsOrderAndHandsTheFrameBack) {
    attach({"TIT2", "TPE1", "TALB", "TCON"});
    id3_frame *artist = tag_->frames[1];

    id3_frame_delete(artist);  // attached: nothing happens
    EXPECT_EQ(artist->refcount, 1u);

    // Detaching drops the tag's reference from 1 to 0 and shifts the later frames down one slot,
    // so TALB moves from index 2 to 1.
    ASSERT_EQ(id3_tag_detachframe(tag_.get(), artist), 0);
    EXPECT_EQ(artist->refcount, 0u);
    ASSERT_EQ(tag_->nframes, 3u);
    EXPECT_STREQ(tag_->frames[0]->id, "TIT2");
    EXPECT_STREQ(tag_->frames[1]->id, "TALB");
    EXPECT_STREQ(tag_->frames[2]->id, "TCON");
    // The frame is no longer in the tag, so a second detach fails and changes nothing.
    EXPECT_EQ(id3_tag_detachframe(tag_.get(), artist), -1);
    id3_frame_delete(artist);  // now it is the caller's; the leak checker sees the outcome
}

TEST_F(TagWithFrames, FrameHeldByTwoTagsOutlivesTheFirst) {
    attach({"TIT2"});
    id3_frame *title = tag_->frames[0];
    id3::TagPtr other(id3_tag_new());
    ASSERT_EQ(id3_tag_attachframe(other.get(), title), 0);
    EXPECT_EQ(title->refcount, 2u);
    // Deleting the first tag removes only its own reference, leaving 1, so the frame stays
    // readable through the other tag.
    tag_.reset();
    EXPECT_EQ(title->refcount, 1u);
    EXPECT_STREQ(other->frames[0]->id, "TIT2");
}

TEST_F(TagWithFrames, HeldTagIsNotDeleted) {
    attach({"TIT2"});
    // The extra reference makes the delete a no-op, shown by the frame still being attached; the
    // delref balances it so the TagPtr can release the tag at teardown.
    id3_tag_addref(tag_.get());
    id3_tag_delete(tag_.get());
    EXPECT_EQ(tag_->nframes, 1u);
    id3_tag_delref(tag_.get());
}

TEST_F(TagWithFrames, ClearFramesDeletesThemAndKeepsTheTagUsable) {
    attach({"TIT2", "TPE1"});
    id3_tag_clearframes(tag_.get());
    EXPECT_EQ(tag_->nframes, 0u);
    attach({"COMM"});
    EXPECT_EQ(tag_->nframes, 1u);
}

// An index counts only frames whose ID starts with the given text: "T" #1 skips TIT2 and lands on
// TDOR, and "TI" #1 reaches TIPL at position 2. An empty or null ID matches every frame, so "" #7
// runs past the seven attached. Matching is case-sensitive, and an ID longer than the stored ones
// finds nothing.
TEST_F(TagWithFrames, FindFrameByPrefixIndexAndOldId) {
    attach({"TIT2", "TDOR", "TIPL", "TCON", "COMM", "TIT2", "UFID"});
    struct Case {
        char const *id;
        uint32_t index;
        char const *expected;
        uint32_t position;  // of the expected frame among the attached ones
    } const cases[] = {
        {"TIT2", 0, "TIT2", 0},   {"TIT2", 1, "TIT2", 5},   {"TIT2", 2, "(none)", 0},
        {"TORY", 0, "TDOR", 1},  // an old ID with an equivalent finds the equivalent
        {"IPLS", 0, "TIPL", 2},   {"TCON", 0, "TCON", 3},  // translated entry: looked for as itself
        {"T", 0, "TIT2", 0},      {"T", 1, "TDOR", 1},      {"TI", 1, "TIPL", 2},
        {"", 2, "TIPL", 2},       {"", 6, "UFID", 6},       {"", 7, "(none)", 0},
        {nullptr, 4, "COMM", 4},  {"TYER", 0, "(none)", 0}, {"TIT2X", 0, "(none)", 0},
        {"tit2", 0, "(none)", 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(std::string(c.id ? c.id : "(null)") + " #" + std::to_string(c.index));
        EXPECT_EQ(found(c.id, c.index), c.expected);
        // Comparing pointers tells the two TIT2 frames at positions 0 and 5 apart, which the ID
        // string cannot.
        if (std::string(c.expected) != "(none)") {
            EXPECT_EQ(id3_tag_findframe(tag_.get(), c.id, c.index), tag_->frames[c.position]);
        }
    }
}

TEST_F(TagWithFrames, FindInAnEmptyTag) {
    EXPECT_EQ(id3_tag_findframe(tag_.get(), "", 0), nullptr);
    EXPECT_EQ(id3_tag_findframe(tag_.get(), "TIT2", 0), nullptr);
    EXPECT_EQ(id3_tag_findframe(nullptr, "TIT2", 0), nullptr);
}

// The frame array grows in steps; attaching after detaching, across its sizes, keeps every
// frame in order (the sanitizer tree checks the array's bounds).
TEST(Tag, AttachAndDetachAcrossTheArraySteps) {
    id3::TagPtr tag(id3_tag_new());
    std::vector<id3_frame *> expected;
    const auto attach = [&](int count) {
        for (int i = 0; i < count; ++i) {
            id3_frame *frame = id3_frame_new("TXXX");
            ASSERT_EQ(id3_tag_attachframe(tag.get(), frame), 0);
            expected.push_back(frame);
        }
    };
    // Attach 17, detach the first 10 to leave 7, then attach 12 for 19, so the count crosses the
    // array's growth steps both down and up.
    attach(17);
    for (int i = 0; i < 10; ++i) {
        id3_frame *frame = expected[static_cast<std::size_t>(i)];
        ASSERT_EQ(id3_tag_detachframe(tag.get(), frame), 0);
        // A detached frame belongs to the caller, so it is deleted here.
        id3_frame_delete(frame);
    }
    expected.erase(expected.begin(), expected.begin() + 10);
    attach(12);
    ASSERT_EQ(tag->nframes, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tag->frames[i], expected[i]) << i;
    // Clearing deletes the frames itself, so expected is only emptied, not freed.
    id3_tag_clearframes(tag.get());
    expected.clear();
    attach(9);
    EXPECT_EQ(tag->nframes, 9u);
}

TEST(Tag, TagOwnsAFullyBuiltFrame) {
    // Everything hanging off a tag is released with it (checked by the leak checker).
    id3_tag *tag = id3_tag_new();
    id3_frame *comment = id3_frame_new("COMM");
    std::u32string const text = U"Say \u201Chi\u201D\nagain";
    ASSERT_EQ(id3_field_settextencoding(&comment->fields[0], ID3_FIELD_TEXTENCODING_UTF_16), 0);
    ASSERT_EQ(id3_field_setlanguage(&comment->fields[1], "eng"), 0);
    ASSERT_EQ(id3_field_setstring(&comment->fields[2], id3test::ucs4(U"short")), 0);
    ASSERT_EQ(id3_field_setfullstring(&comment->fields[3], id3test::ucs4(text)), 0);
    ASSERT_EQ(id3_tag_attachframe(tag, comment), 0);
    // The tag is a raw pointer, so this call alone releases the tag and the comment frame with its
    // strings.
    id3_tag_delete(tag);
}

}  // namespace
