// ISO-8859-1 text for the ID3 codec: ISO-8859-1 strings, their conversion to and from UCS-4 and
// their byte form in frames. Code points above U+00FF are written as the replacement character.
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "id3_internal.h"

namespace {

// ISO-8859-1 bytes to UCS-4: each byte is its code point. Sixteen at a time where SSE2 is there
// (on every x86-64 processor).
void widen(id3_byte_t const *in, id3_length_t count, id3_ucs4_t *out) {
    id3_length_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Each step loads 16 bytes and zero-extends them twice, first to 16-bit halves and then to
    // four stores of four 32-bit units, so the output keeps the input order. The scalar loop
    // finishes what is left: a count of 37 gives two vector steps covering 32 bytes, then 5 scalar
    // ones.
    for (; i + 16 <= count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(in + i));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero);
        const __m128i high = _mm_unpackhi_epi8(bytes, zero);
        auto *o = reinterpret_cast<__m128i *>(out + i);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(high, zero));
    }
#endif
    for (; i < count; ++i) out[i] = in[i];
}

}  // namespace

namespace id3 {

void narrowLatin1(id3_ucs4_t const *in, id3_length_t count, id3_byte_t *out) {
    static_assert(ID3_UCS4_REPLACEMENTCHAR <= 0xFF, "the packing below keeps values of a byte");
    id3_length_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i replacement = _mm_set1_epi32(ID3_UCS4_REPLACEMENTCHAR);
    // Keeps each unit whose value shifted right by 8 is zero, which means it is at most 0xFF, and
    // puts the replacement in every other lane through a compare mask.
    const auto fourFit = [&](id3_length_t at) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<__m128i const *>(in + at));
        const __m128i fits = _mm_cmpeq_epi32(_mm_srli_epi32(units, 8), zero);
        return _mm_or_si128(_mm_and_si128(fits, units), _mm_andnot_si128(fits, replacement));
    };
    for (; i + 16 <= count; i += 16) {
        // The signed pack to 16 bits and the unsigned pack to bytes lose nothing, because fourFit
        // has already brought every lane to 0xFF or below. `a` holds units i to i+7 and `b` holds
        // i+8 to i+15.
        const __m128i a = _mm_packs_epi32(fourFit(i), fourFit(i + 4));
        const __m128i b = _mm_packs_epi32(fourFit(i + 8), fourFit(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    // Same rule as the vector step: U+0100 and above become the replacement character.
    for (; i < count; ++i) {
        const id3_ucs4_t c = in[i];
        out[i] = static_cast<id3_byte_t>(c <= 0xFF ? c : ID3_UCS4_REPLACEMENTCHAR);
    }
}

}  // namespace id3

extern "C" {

// Counts bytes up to the terminator, so `latin1` must be non-null and NUL-terminated.
id3_length_t id3_latin1_length(id3_latin1_t const *latin1) {
    id3_length_t length = 0;
    while (*latin1++) ++length;
    return length;
}

id3_length_t id3_latin1_size(id3_latin1_t const *latin1) {
    return id3_latin1_length(latin1) + 1;
}

void id3_latin1_copy(id3_latin1_t *dest, id3_latin1_t const *src) {
    // The assignment stores the terminator before the loop stops, so `dest` needs the length plus
    // 1 byte.
    while ((*dest++ = *src++)) {
    }
}

id3_latin1_t *id3_latin1_duplicate(id3_latin1_t const *src) {
    // The size includes the terminator. A null from the allocator is returned as it is.
    auto *copy = static_cast<id3_latin1_t *>(id3::allocate(id3_latin1_size(src)));
    if (copy) id3_latin1_copy(copy, src);
    return copy;
}

id3_length_t id3_latin1_decodechar(id3_latin1_t const *latin1, id3_ucs4_t *ucs4) {
    *ucs4 = *latin1;
    return 1;
}

id3_length_t id3_latin1_encodechar(id3_latin1_t *latin1, id3_ucs4_t ucs4) {
    *latin1 = static_cast<id3_latin1_t>(ucs4 <= 0xFF ? ucs4 : ID3_UCS4_REPLACEMENTCHAR);
    return 1;
}

void id3_latin1_decode(id3_latin1_t const *latin1, id3_ucs4_t *ucs4) {
    // The do-while also converts the terminator, so the output ends with 0.
    do {
        latin1 += id3_latin1_decodechar(latin1, ucs4);
    } while (*ucs4++);
}

void id3_latin1_encode(id3_latin1_t *latin1, id3_ucs4_t const *ucs4) {
    do {
        latin1 += id3_latin1_encodechar(latin1, *ucs4);
    } while (*ucs4++);
}

// With a null `ptr` nothing is written but 1 is still returned, which lets serialize measure.
id3_length_t id3_latin1_put(id3_byte_t **ptr, id3_latin1_t latin1) {
    if (ptr) *(*ptr)++ = latin1;
    return 1;
}

id3_latin1_t id3_latin1_get(id3_byte_t const **ptr) {
    return *(*ptr)++;
}

id3_length_t id3_latin1_serialize(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int terminate) {
    id3_length_t size = 0;
    id3_latin1_t unit = 0;
    // Writes one byte per code point plus an optional terminator: "Hé" with `terminate` set gives
    // 3.
    for (; *ucs4; ++ucs4) {
        id3_latin1_encodechar(&unit, *ucs4);
        size += id3_latin1_put(ptr, unit);
    }
    if (terminate) size += id3_latin1_put(ptr, 0);
    return size;
}

id3_ucs4_t *id3_latin1_deserialize(id3_byte_t const **ptr, id3_length_t length) {
    id3_byte_t const *start = *ptr;
    // Bytes 'A','B',0,'C' with length 4 give count 2 and move *ptr by 3, past the NUL. Without a
    // NUL, all `length` bytes are taken.
    auto const *nul =
        length ? static_cast<id3_byte_t const *>(std::memchr(start, 0, length)) : nullptr;
    id3_length_t const count = nul ? static_cast<id3_length_t>(nul - start) : length;
    *ptr += nul ? count + 1 : count;

    // This size leaves room for the terminator. If the allocation fails, *ptr has already moved
    // past the text.
    auto *ucs4 =
        static_cast<id3_ucs4_t *>(id3::allocate((std::size_t{count} + 1) * sizeof(id3_ucs4_t)));
    if (!ucs4) return nullptr;
    widen(start, count, ucs4);
    ucs4[count] = 0;
    return ucs4;
}

}  // extern "C"
