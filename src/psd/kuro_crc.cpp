// CRC engine: MSB-first CRC over a 32-bit register, 8- and 32-bit widths. The tables are built
// at compile time; kuro_crc_init only selects one, so a refused width keeps the previous one.
// The table path consumes 16 bytes per step (slicing by 16) with results identical to the
// one-lookup-per-byte form. On x86-64 processors with carry-less multiplication the 32-bit CRC
// of longer inputs folds 64 bytes per step instead (checked once, at the first call).
#include "kuro_crc.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define KURO_CRC_CLMUL 1
#endif

#include "kuro_crc_internal.h"

namespace {

constexpr int kSlices = 16;  // bytes consumed per step of the fast path
using SliceTables = std::array<std::array<KURO_UINT32, 256>, kSlices>;

struct WidthParams {
    KURO_UINT32 poly;
    KURO_UINT32 seed;
    KURO_UINT32 bitmask;
    unsigned nbits;
    unsigned shift;  // where the CRC lies in the register: the 8-bit one in bits 31..24
};

constexpr WidthParams kWidth8{0x31u, 0xFF000000u, 0x80u, 8, 24};
constexpr WidthParams kWidth32{0x04C11DD7u, 0xFFFFFFFFu, 0x80000000u, 32, 0};

constexpr KURO_UINT32 tableEntry(const WidthParams &w, KURO_UINT32 index) {
    KURO_UINT32 r = index;
    for (unsigned bit = 0; bit < w.nbits; ++bit) {
        r = (r & w.bitmask) ? (r << 1) ^ w.poly : r << 1;
    }
    return r << w.shift;  // for width 8 this also drops what was shifted above bit 7
}

// Slice k maps a byte to its contribution after k further zero bytes have passed the register.
// This holds for both widths because each table is linear over GF(2).
constexpr SliceTables buildTables(const WidthParams &w) {
    SliceTables t{};
    for (KURO_UINT32 i = 0; i < 256; ++i) t[0][i] = tableEntry(w, i);
    for (int k = 1; k < kSlices; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const KURO_UINT32 prev = t[k - 1][i];
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr SliceTables kTables8 = buildTables(kWidth8);
constexpr SliceTables kTables32 = buildTables(kWidth32);

// Selected width, set by kuro_crc_init; all zero until then. Process-wide and unlocked: the
// engine serves one thread at a time (the transport header code).
const SliceTables *KURO_CRCi_crcTable = nullptr;
KURO_UINT32 KURO_CRCi_poly = 0;
KURO_UINT32 KURO_CRCi_seed = 0;
KURO_UINT32 KURO_CRCi_bitmask = 0;

constexpr KURO_UINT32 loadBe32(const KURO_UINT8 *p) {
    return (static_cast<KURO_UINT32>(p[0]) << 24) | (static_cast<KURO_UINT32>(p[1]) << 16) |
           (static_cast<KURO_UINT32>(p[2]) << 8) | static_cast<KURO_UINT32>(p[3]);
}

KURO_UINT32 updateBytewise(const SliceTables &t, KURO_UINT32 r, const KURO_UINT8 *p,
                           std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) r = (r << 8) ^ t[0][p[i] ^ (r >> 24)];
    return r;
}

KURO_UINT32 updateSliced(const SliceTables &t, KURO_UINT32 r, const KURO_UINT8 *p, std::size_t n) {
    for (; n >= kSlices; n -= kSlices, p += kSlices) {
        const KURO_UINT32 w0 = r ^ loadBe32(p);
        const KURO_UINT32 w1 = loadBe32(p + 4);
        const KURO_UINT32 w2 = loadBe32(p + 8);
        const KURO_UINT32 w3 = loadBe32(p + 12);
        r = t[15][w0 >> 24] ^ t[14][(w0 >> 16) & 0xFF] ^ t[13][(w0 >> 8) & 0xFF] ^
            t[12][w0 & 0xFF] ^ t[11][w1 >> 24] ^ t[10][(w1 >> 16) & 0xFF] ^ t[9][(w1 >> 8) & 0xFF] ^
            t[8][w1 & 0xFF] ^ t[7][w2 >> 24] ^ t[6][(w2 >> 16) & 0xFF] ^ t[5][(w2 >> 8) & 0xFF] ^
            t[4][w2 & 0xFF] ^ t[3][w3 >> 24] ^ t[2][(w3 >> 16) & 0xFF] ^ t[1][(w3 >> 8) & 0xFF] ^
            t[0][w3 & 0xFF];
    }
    return updateBytewise(t, r, p, n);
}

#ifdef KURO_CRC_CLMUL

// ---- carry-less multiply folding, width 32 ----
//
// Sixteen message bytes, byte-reversed into a 128-bit register, are a polynomial whose bit i is
// the coefficient of x^i. A block A followed, 128*k bits later, by the rest of the message is
// worth A * x^(128k) modulo the CRC polynomial P, so A folds forward as
// hi(A) * (x^(128k+64) mod P) + lo(A) * (x^(128k) mod P): two carry-less multiplies of a 64-bit
// half by a 32-bit constant, each less than 96 bits long. Four accumulators take 64 bytes per
// step; they fold into one, the remaining 16-byte blocks fold in one by one, and the last
// accumulator's 16 bytes go through the table path from a zero register, which multiplies by
// x^32 and reduces modulo P, giving the register that the table path would hold at that point.
// The tail shorter than a block then takes the table path from there.

constexpr unsigned __int128 kPoly32 = (static_cast<unsigned __int128>(1) << 32) | 0x04C11DD7u;

// x^n mod P.
constexpr std::uint64_t xPowMod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32)) r ^= static_cast<std::uint64_t>(kPoly32);
    }
    return r;
}

constexpr std::size_t kClmulMinLength = 64;

__attribute__((target("pclmul,ssse3"))) inline __m128i loadBlock(const KURO_UINT8 *p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// a * x^distance + b, modulo P (congruent, not reduced); `k` holds the distance's constants.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k, __m128i b) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), b);
}

// The register after `n` >= 64 bytes from `seed`.
__attribute__((target("pclmul,ssse3"))) KURO_UINT32 updateClmul(KURO_UINT32 seed,
                                                                const KURO_UINT8 *p,
                                                                std::size_t n) {
    // Low 64 bits: the constant for the low half; high: for the high half.
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(xPowMod(128 + 64)),
                                      static_cast<long long>(xPowMod(128)));
    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(xPowMod(512 + 64)),
                                      static_cast<long long>(xPowMod(512)));
    // The seed is the register at the start: it adds to the first 32 message bits.
    __m128i x0 = _mm_xor_si128(loadBlock(p), _mm_set_epi32(static_cast<int>(seed), 0, 0, 0));
    __m128i x1 = loadBlock(p + 16);
    __m128i x2 = loadBlock(p + 32);
    __m128i x3 = loadBlock(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
        x0 = fold(x0, k4, loadBlock(p));
        x1 = fold(x1, k4, loadBlock(p + 16));
        x2 = fold(x2, k4, loadBlock(p + 32));
        x3 = fold(x3, k4, loadBlock(p + 48));
    }
    __m128i x = fold(fold(fold(x0, k1, x1), k1, x2), k1, x3);
    for (; n >= 16; n -= 16, p += 16) x = fold(x, k1, loadBlock(p));

    alignas(16) KURO_UINT8 last[16];
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm_shuffle_epi8(x, reverse));
    const KURO_UINT32 r = updateSliced(kTables32, 0, last, sizeof last);
    return updateSliced(kTables32, r, p, n);
}

bool clmulAvailable() {
    static const bool available =
        __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("ssse3") != 0;
    return available;
}

#endif  // KURO_CRC_CLMUL

// The 32-bit CRC register after `n` bytes from `seed`, by the fastest path the processor offers.
KURO_UINT32 update32(KURO_UINT32 seed, const KURO_UINT8 *p, std::size_t n) {
#ifdef KURO_CRC_CLMUL
    if (n >= kClmulMinLength && clmulAvailable()) return updateClmul(seed, p, n);
#endif
    return updateSliced(kTables32, seed, p, n);
}

}  // namespace

const KURO_CHAR *kuro_crc_getVersion(void) {
    return "crc v1.0 Jan 30 2007";
}

KURO_UINT32 kuro_crc_init(KURO_UINT32 crcLength) {
    const WidthParams *w = nullptr;
    const SliceTables *tables = nullptr;
    if (crcLength == 8) {
        w = &kWidth8;
        tables = &kTables8;
    } else if (crcLength == 32) {
        w = &kWidth32;
        tables = &kTables32;
    } else {
        return 2;
    }
    KURO_CRCi_crcTable = tables;
    KURO_CRCi_poly = w->poly;
    KURO_CRCi_seed = w->seed;
    KURO_CRCi_bitmask = w->bitmask;
    return 1;
}

KURO_UINT32 kuro_crc_calc(const KURO_UINT8 *data, KURO_SINT32 length, KURO_UINT32 *crc) {
    if (crc == nullptr) return 1;
    if (KURO_CRCi_crcTable == nullptr) {  // never initialised: zero table and seed give zero
        *crc = 0;
        return 1;
    }
    const std::size_t n = (data != nullptr && length > 0) ? static_cast<std::size_t>(length) : 0;
    *crc = KURO_CRCi_crcTable == &kTables32
               ? update32(KURO_CRCi_seed, data, n)
               : updateSliced(*KURO_CRCi_crcTable, KURO_CRCi_seed, data, n);
    return 1;
}

KURO_UINT32 kuro_crci_crc32(const KURO_UINT8 *data, std::size_t length) {
    return update32(kWidth32.seed, data, data != nullptr ? length : 0);
}

KURO_UINT32 kuro_crci_crc32Table(const KURO_UINT8 *data, std::size_t length) {
    return updateSliced(kTables32, kWidth32.seed, data, data != nullptr ? length : 0);
}

const KURO_UINT32 *kuro_crci_table() {
    return KURO_CRCi_crcTable != nullptr ? (*KURO_CRCi_crcTable)[0].data() : nullptr;
}

KURO_UINT32 kuro_crci_calcBytewise(const KURO_UINT8 *data, std::size_t length) {
    if (KURO_CRCi_crcTable == nullptr) return 0;
    return updateBytewise(*KURO_CRCi_crcTable, KURO_CRCi_seed, data, length);
}
