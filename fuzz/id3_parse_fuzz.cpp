// Fuzz target: id3_tag_parse on arbitrary bytes. Every tag that parses is rendered under
// several option sets; measuring and writing must give the same count, and the writer must
// stay inside the measured buffer (AddressSanitizer checks the exact-size allocation).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "id3tag.h"

namespace {

void renderChecked(id3_tag *tag) {
    const id3_length_t measured = id3_tag_render(tag, nullptr);
    auto *buffer = static_cast<id3_byte_t *>(std::malloc(measured ? measured : 1));
    if (!buffer) return;
    const id3_length_t written = measured ? id3_tag_render(tag, buffer) : 0;
    if (written != measured) std::abort();
    // Our own output must be recognised as a tag of the measured length.
    if (written && id3_tag_query(buffer, written) != static_cast<int32_t>(written)) std::abort();
    id3_tag *again = id3_tag_parse(buffer, written);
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
