// Fuzz target: id3_tag_parse on arbitrary bytes. Every tag that parses is rendered under
// several option sets; measuring and writing must give the same count, and the writer must
// stay inside the measured buffer (AddressSanitizer checks the exact-size allocation). Every
// ID3v2 render must parse again to the same frames: each frame that went out must come back
// and render to the same bytes. Frames whose ID the reader of a 2.3.0 tag translates (old
// IDs, the genre's references, the date merged from old frames) are left out of that
// comparison, and so are tags read from ID3v1, whose texts may hold line feeds that an ID3v2
// reader turns into spaces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "id3_internal.h"
#include "id3tag.h"

namespace {

using FrameBytes = std::vector<std::pair<std::string, std::vector<id3_byte_t>>>;

// The IDs a 2.3.0 reader may change for frames of `tag`: the frame's own ID when it is an old
// one, what it becomes, the genre (its references) and the date (merged from old frames).
std::set<std::string> translatedIds(id3_tag const *tag) {
    std::set<std::string> ids = {"TCON", "TDRC"};
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        const char *id = tag->frames[i]->id;
        if (const id3_compat *compat = id3_compat_lookup(id, 4)) {
            ids.insert(id);
            if (compat->equiv) ids.insert(compat->equiv);
        }
    }
    return ids;
}

// The frames of `tag` that a render with `options` writes, as ID and bytes, in order.
FrameBytes renderedFrames(id3_tag const *tag, int options, const std::set<std::string> &skip) {
    FrameBytes out;
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        const id3_frame *frame = tag->frames[i];
        if (skip.count(frame->id) != 0 || id3_compat_lookup(frame->id, 4) != nullptr) continue;
        const id3_length_t measured = id3_frame_render(frame, nullptr, options);
        if (measured == 0) continue;
        std::vector<id3_byte_t> bytes(measured);
        id3_byte_t *p = bytes.data();
        if (id3_frame_render(frame, &p, options) != measured) std::abort();
        out.emplace_back(frame->id, std::move(bytes));
    }
    return out;
}

void renderChecked(id3_tag *tag) {
    const id3_length_t measured = id3_tag_render(tag, nullptr);
    auto *buffer = static_cast<id3_byte_t *>(std::malloc(measured ? measured : 1));
    if (!buffer) return;
    const id3_length_t written = measured ? id3_tag_render(tag, buffer) : 0;
    if (written != measured) std::abort();
    // Our own output must be recognised as a tag of the measured length.
    if (written && id3_tag_query(buffer, written) != static_cast<int32_t>(written)) std::abort();
    id3_tag *again = id3_tag_parse(buffer, written);
    const bool readAsV2 = (tag->version >> 8) >= 2;
    if (written && readAsV2 && !(tag->options & ID3_TAG_OPTION_ID3V1)) {
        if (!again) std::abort();
        const std::set<std::string> skip = translatedIds(tag);
        if (renderedFrames(tag, tag->options, skip) != renderedFrames(again, 0, skip)) {
            std::abort();
        }
    }
    if (again) id3_tag_delete(again);
    std::free(buffer);
}

void renderFramesChecked(id3_tag const *tag) {
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        const id3_length_t measured = id3_frame_render(tag->frames[i], nullptr, 0);
        std::vector<id3_byte_t> bytes(measured + 1);
        id3_byte_t *p = bytes.data();
        if (id3_frame_render(tag->frames[i], &p, 0) != measured) std::abort();
        if (p != bytes.data() + measured) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const auto length = static_cast<id3_length_t>(size);
    id3_tag_query(data, length);
    id3_tag *tag = id3_tag_parse(data, length);
    if (!tag) return 0;

    renderFramesChecked(tag);
    const int32_t options = tag->options;
    for (int32_t extra : {0, ID3_TAG_OPTION_UNSYNCHRONISATION | ID3_TAG_OPTION_APPENDEDTAG,
                          ID3_TAG_OPTION_UNSYNCHRONISATION | ID3_TAG_OPTION_FILEALTERED}) {
        tag->options = options | extra;
        renderChecked(tag);
    }
    tag->options = options ^ ID3_TAG_OPTION_ID3V1;
    renderChecked(tag);
    tag->options = options;
    id3_tag_delete(tag);
    return 0;
}
