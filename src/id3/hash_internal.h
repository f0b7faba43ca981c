/* Compile-time perfect hashing of short frame IDs, shared by the frame-type and compatibility
 * tables: every lookup is one multiplication, one slot read and one exact comparison. */
#ifndef ID3_HASH_INTERNAL_H
#define ID3_HASH_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace id3::hash {

/* A key of at most 4 characters, with its length in the top bits so that "TCO" and "TCO\0"
 * differ. */
constexpr uint64_t packKey(char const *str, uint32_t len) {
    uint64_t key = uint64_t{len} << 32;
    for (uint32_t i = 0; i < len; ++i)
        key |= uint64_t{static_cast<unsigned char>(str[i])} << (8 * i);
    return key;
}

template <unsigned Bits>
struct Table {
    static constexpr std::size_t kSlots = std::size_t{1} << Bits;
    uint64_t multiplier = 0;                 // 0 when no perfect multiplier was found
    std::array<uint8_t, kSlots> entry = {};  // entry index + 1; 0 for an empty slot

    constexpr std::size_t slotOf(uint64_t key) const {
        return static_cast<std::size_t>((key * multiplier) >> (64 - Bits));
    }
    /* The index of the only entry that can hold `key`, or -1. The caller compares the ID. */
    constexpr int candidate(uint64_t key) const { return int{entry[slotOf(key)]} - 1; }
};

/* Searches multipliers until every key lands in its own slot. */
template <unsigned Bits, std::size_t N>
constexpr Table<Bits> build(std::array<uint64_t, N> const &keys) {
    static_assert(N < 255, "slot entries are one byte");
    Table<Bits> table;
    uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    for (int attempt = 0; attempt < 4096; ++attempt) {
        table.multiplier = multiplier | 1;
        table.entry = {};
        bool clash = false;
        for (std::size_t i = 0; i < N && !clash; ++i) {
            auto &slot = table.entry[table.slotOf(keys[i])];
            clash = slot != 0;
            slot = static_cast<uint8_t>(i + 1);
        }
        if (!clash) return table;
        multiplier = multiplier * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    table.multiplier = 0;
    return table;
}

}  // namespace id3::hash

#endif /* ID3_HASH_INTERNAL_H */
