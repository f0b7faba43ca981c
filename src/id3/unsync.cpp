// Unsynchronisation (ID3v2 section 6.1) in both directions, and zlib inflation of compressed
// frame bodies.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

bool needsStuffing(id3_byte_t next) {
    return next == 0x00 || next >= 0xE0;
}

}  // namespace

extern "C" id3_length_t id3_util_unsynchronise(id3_byte_t *data, id3_length_t length) {
    if (length < 2) return length;
    id3_length_t extra = 0;
    for (id3_length_t i = 0; i + 1 < length; ++i)
        if (data[i] == 0xFF && needsStuffing(data[i + 1])) ++extra;
    if (extra == 0) return length;

    // Work from the end so that every byte moves once, into room the caller provided.
    id3_length_t out = length + extra;
    for (id3_length_t i = length; i-- > 0;) {
        if (data[i] == 0xFF && i + 1 < length && needsStuffing(data[i + 1])) data[--out] = 0x00;
        data[--out] = data[i];
    }
    return length + extra;
}

extern "C" id3_length_t id3_util_deunsynchronise(id3_byte_t *data, id3_length_t length) {
    id3_length_t out = 0;
    for (id3_length_t in = 0; in < length; ++in) {
        data[out++] = data[in];
        if (data[in] == 0xFF && in + 1 < length && data[in + 1] == 0x00) ++in;
    }
    return out;
}

extern "C" id3_byte_t *id3_util_decompress(id3_byte_t const *data, id3_length_t length,
                                           id3_length_t newlength) {
    // Deflate cannot expand beyond about 1032:1; a larger stated size can never be met, so
    // it is refused before a huge buffer is taken for it.
    if (newlength / 1032 > length + 64) return nullptr;
    auto *out = static_cast<id3_byte_t *>(id3::allocate(newlength ? newlength : 1));
    if (!out) return nullptr;
    uLongf produced = newlength;
    if (uncompress(out, &produced, data, length) != Z_OK || produced != newlength) {
        std::free(out);
        return nullptr;
    }
    return out;
}
