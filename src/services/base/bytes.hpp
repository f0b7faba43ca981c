// Little-endian numbers in byte buffers: the byte order of every header of the station's own
// formats (conduit message images, system message bodies, log records, diagnostic commands,
// shared-memory segment headers). Written and read byte by byte, so that neither the host's
// order nor the alignment of the buffer matters.
#ifndef BYTES_HPP
#define BYTES_HPP

#include <cstdint>

constexpr uint16_t readLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

constexpr uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint64_t readLe64(const uint8_t *p) {
    return static_cast<uint64_t>(readLe32(p)) | static_cast<uint64_t>(readLe32(p + 4)) << 32;
}

constexpr void writeLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void writeLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr void writeLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

#endif  // BYTES_HPP
