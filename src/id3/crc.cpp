// CRC-32 of ID3v2 extended headers (ISO 3309 / ITU-T V.42), table-driven.
#include <array>

#include "id3tag.h"

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // The reflected polynomial is processed one bit per step, so table[n] is the CRC remainder
        // of the single byte n.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

extern "C" uint32_t id3_crc_calculate(id3_byte_t const *data, id3_length_t length) {
    // The register starts at all ones and is inverted at the end, so an empty input yields 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (id3_length_t i = 0; i < length; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
