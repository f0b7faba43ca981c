// Fuzz target for the ID3 text decoders: the first byte picks the encoding (and UTF-16 byte
// order), the rest is text from a frame. Checks that a read never runs past the bytes given,
// that measuring and writing serialisers agree, and that UTF-8 carries every decoded text back
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "id3_internal.h"

namespace {

id3_ucs4_t *decode(int selector, id3_byte_t const **pos, id3_length_t length) {
    switch (selector % 5) {
        case 0:
            return id3_latin1_deserialize(pos, length);
        case 1:
            return id3_utf16_deserialize(pos, length, ID3_UTF16_BYTEORDER_ANY);
        case 2:
            return id3_utf16_deserialize(pos, length, ID3_UTF16_BYTEORDER_BE);
        case 3:
            return id3_utf16_deserialize(pos, length, ID3_UTF16_BYTEORDER_LE);
        default:
            return id3_utf8_deserialize(pos, length);
    }
}

template <typename Serialise>
std::vector<id3_byte_t> writeChecked(Serialise &&serialise) {
    id3_length_t const measured = serialise(nullptr);
    std::vector<id3_byte_t> out(measured);
    id3_byte_t *pos = out.data();
    if (serialise(&pos) != measured || pos != out.data() + measured) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size) {
    if (size == 0) return 0;
    // A private copy, so that the sanitizer sees any read past the text.
    std::vector<id3_byte_t> text(data + 1, data + size);
    auto const length = static_cast<id3_length_t>(text.size());
    id3_byte_t const *pos = text.data();
    id3::Owned<id3_ucs4_t> decoded(decode(data[0], &pos, length));
    if (!decoded) return 0;
    if (pos < text.data() || pos > text.data() + length) std::abort();

    id3_ucs4_t const *ucs4 = decoded.get();
    writeChecked([&](id3_byte_t **p) { return id3_latin1_serialize(p, ucs4, 1); });
    writeChecked(
        [&](id3_byte_t **p) { return id3_utf16_serialize(p, ucs4, ID3_UTF16_BYTEORDER_ANY, 1); });
    auto const utf8 = writeChecked([&](id3_byte_t **p) { return id3_utf8_serialize(p, ucs4, 1); });
    if (utf8.size() != id3_ucs4_utf8size(ucs4)) std::abort();

    id3_byte_t const *back = utf8.data();
    id3::Owned<id3_ucs4_t> again(
        id3_utf8_deserialize(&back, static_cast<id3_length_t>(utf8.size())));
    if (!again || id3_ucs4_size(again.get()) != id3_ucs4_size(ucs4) ||
        std::memcmp(again.get(), ucs4, id3_ucs4_size(ucs4) * sizeof(id3_ucs4_t)) != 0)
        std::abort();
    return 0;
}
