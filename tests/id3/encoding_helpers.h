// Small helpers shared by the ID3 encoding tests: byte vectors and owned UCS-4 results.
#ifndef TESTS_ID3_ENCODING_HELPERS_H
#define TESTS_ID3_ENCODING_HELPERS_H

#include <string>
#include <vector>

#include "id3_internal.h"

namespace id3test {

using Bytes = std::vector<id3_byte_t>;

inline std::u32string text(id3_ucs4_t const *ucs4) {
    return ucs4 ? std::u32string(reinterpret_cast<char32_t const *>(ucs4)) : std::u32string();
}

inline id3_ucs4_t const *ucs4(std::u32string const &s) {
    return reinterpret_cast<id3_ucs4_t const *>(s.c_str());
}

// Runs a serialiser once to measure and once to write, and checks that both agree.
template <typename Serialise>
Bytes serialise(Serialise &&call) {
    id3_length_t const measured = call(nullptr);
    Bytes out(measured + 8, 0xEE);
    id3_byte_t *pos = out.data();
    id3_length_t const written = call(&pos);
    EXPECT_EQ(written, measured);
    EXPECT_EQ(static_cast<id3_length_t>(pos - out.data()), written);
    out.resize(written);
    return out;
}

// The result of a deserialiser and how many bytes it consumed.
struct Read {
    std::u32string text;
    std::size_t consumed;
};

template <typename Deserialise>
Read deserialise(Bytes const &bytes, Deserialise &&call) {
    id3_byte_t const *pos = bytes.data();
    id3::Owned<id3_ucs4_t> result(call(&pos, static_cast<id3_length_t>(bytes.size())));
    EXPECT_NE(result, nullptr);
    return {id3test::text(result.get()), static_cast<std::size_t>(pos - bytes.data())};
}

}  // namespace id3test

#endif
