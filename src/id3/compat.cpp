// The static compatibility table, mapping ID3v2.2 and ID3v2.3 frame IDs to their ID3v2.4
// equivalents (or marking them obsolete), and the genre translation it refers to.
#include <array>
#include <cstring>

#include "hash_internal.h"
#include "id3_internal.h"

namespace {

// Translator used by the TCO and TCON entries below; every other entry has none.
constexpr id3_compat_func_t *kTCON = id3_compat_translate_TCON;

// Each entry is the old ID, its ID3v2.4 ID (null when obsolete) and an optional translator. IDs
// must be distinct: two equal keys can never land in separate slots, so the hash build below would
// fail. TCON keeps its own ID and differs from a plain entry only by the translator.
constexpr id3_compat kCompat[] = {
    // ID3v2.2 frame IDs with an equivalent.
    {"BUF", "RBUF", nullptr},
    {"CNT", "PCNT", nullptr},
    {"COM", "COMM", nullptr},
    {"CRA", "AENC", nullptr},
    {"ETC", "ETCO", nullptr},
    {"GEO", "GEOB", nullptr},
    {"IPL", "TIPL", nullptr},
    {"LNK", "LINK", nullptr},
    {"MCI", "MCDI", nullptr},
    {"MLL", "MLLT", nullptr},
    {"PIC", "APIC", nullptr},
    {"POP", "POPM", nullptr},
    {"REV", "RVRB", nullptr},
    {"SLT", "SYLT", nullptr},
    {"STC", "SYTC", nullptr},
    {"TAL", "TALB", nullptr},
    {"TBP", "TBPM", nullptr},
    {"TCM", "TCOM", nullptr},
    {"TCO", "TCON", kTCON},
    {"TCR", "TCOP", nullptr},
    {"TDY", "TDLY", nullptr},
    {"TEN", "TENC", nullptr},
    {"TFT", "TFLT", nullptr},
    {"TKE", "TKEY", nullptr},
    {"TLA", "TLAN", nullptr},
    {"TLE", "TLEN", nullptr},
    {"TMT", "TMED", nullptr},
    {"TOA", "TOPE", nullptr},
    {"TOF", "TOFN", nullptr},
    {"TOL", "TOLY", nullptr},
    {"TOR", "TDOR", nullptr},
    {"TOT", "TOAL", nullptr},
    {"TP1", "TPE1", nullptr},
    {"TP2", "TPE2", nullptr},
    {"TP3", "TPE3", nullptr},
    {"TP4", "TPE4", nullptr},
    {"TPA", "TPOS", nullptr},
    {"TPB", "TPUB", nullptr},
    {"TRC", "TSRC", nullptr},
    {"TRK", "TRCK", nullptr},
    {"TSS", "TSSE", nullptr},
    {"TT1", "TIT1", nullptr},
    {"TT2", "TIT2", nullptr},
    {"TT3", "TIT3", nullptr},
    {"TXT", "TEXT", nullptr},
    {"TXX", "TXXX", nullptr},
    {"UFI", "UFID", nullptr},
    {"ULT", "USLT", nullptr},
    {"WAF", "WOAF", nullptr},
    {"WAR", "WOAR", nullptr},
    {"WAS", "WOAS", nullptr},
    {"WCM", "WCOM", nullptr},
    {"WCP", "WCOP", nullptr},
    {"WPB", "WPUB", nullptr},
    {"WXX", "WXXX", nullptr},
    // ID3v2.3 frame IDs with an equivalent.
    {"IPLS", "TIPL", nullptr},
    {"TCON", "TCON", kTCON},
    {"TORY", "TDOR", nullptr},
    // Obsolete frames, kept in a ZOBS frame when read.
    {"CRM", nullptr, nullptr},
    {"EQU", nullptr, nullptr},
    {"RVA", nullptr, nullptr},
    {"TDA", nullptr, nullptr},
    {"TIM", nullptr, nullptr},
    {"TRD", nullptr, nullptr},
    {"TSI", nullptr, nullptr},
    {"TYE", nullptr, nullptr},
    {"EQUA", nullptr, nullptr},
    {"RVAD", nullptr, nullptr},
    {"TDAT", nullptr, nullptr},
    {"TIME", nullptr, nullptr},
    {"TRDA", nullptr, nullptr},
    {"TSIZ", nullptr, nullptr},
    {"TYER", nullptr, nullptr},
};
constexpr std::size_t kCompatCount = std::size(kCompat);
// Pins the entry count, which must change with the table; build() also needs fewer than 255
// entries, because a slot stores the index plus one in a byte.
static_assert(kCompatCount == 73);

// Counts characters up to the NUL. It is written out because std::strlen cannot run in a constant
// expression.
constexpr uint32_t idLength(char const *id) {
    uint32_t length = 0;
    while (id[length]) ++length;
    return length;
}

// Keys are packed in table order, so a key's slot ends up holding its index in kCompat plus one.
constexpr auto kIndex = [] {
    std::array<uint64_t, kCompatCount> keys{};
    for (std::size_t i = 0; i < kCompatCount; ++i)
        keys[i] = id3::hash::packKey(kCompat[i].id, idLength(kCompat[i].id));
    // Eleven bits give 2048 slots for 73 keys, sparse enough that the multiplier search finds one
    // without clashes.
    return id3::hash::build<11>(keys);
}();
// build() sets the multiplier back to 0 after 4096 failed attempts, so a table that cannot be
// hashed perfectly stops compilation here.
static_assert(kIndex.multiplier != 0, "no perfect hash for the compatibility table");

// The text of a body in the given encoding, with line feeds turned into spaces; null for an
// encoding outside 0-3 or when memory runs out.
id3_ucs4_t *decodeText(id3_byte_t const *data, id3_length_t length, int encoding) {
    // Each deserializer gets the address of this function's own copy of data, so the caller's
    // pointer is unchanged.
    id3_ucs4_t *text = nullptr;
    switch (encoding) {
        case ID3_FIELD_TEXTENCODING_ISO_8859_1:
            text = id3_latin1_deserialize(&data, length);
            break;
        case ID3_FIELD_TEXTENCODING_UTF_16:
            // UTF-16 leaves the byte order to the deserializer, while UTF-16BE fixes it to
            // big-endian.
            text = id3_utf16_deserialize(&data, length, ID3_UTF16_BYTEORDER_ANY);
            break;
        case ID3_FIELD_TEXTENCODING_UTF_16BE:
            text = id3_utf16_deserialize(&data, length, ID3_UTF16_BYTEORDER_BE);
            break;
        case ID3_FIELD_TEXTENCODING_UTF_8:
            text = id3_utf8_deserialize(&data, length);
            break;
        default:
            return nullptr;
    }
    // A failed decode yields null and nothing is edited; a decoded text is changed in place up to
    // its terminator.
    if (text) {
        for (id3_ucs4_t *c = text; *c; ++c)
            if (*c == '\n') *c = ' ';
    }
    return text;
}

// Appends the code points [begin, end) to the list as one text.
int addRange(union id3_field *list, id3_ucs4_t const *begin, id3_ucs4_t const *end) {
    // The range excludes end. For "(17)", begin points at 1 and end at the closing parenthesis, so
    // count is 2; "()" gives 0 and an empty text.
    auto const count = static_cast<std::size_t>(end - begin);
    id3::Owned<id3_ucs4_t> text(
        static_cast<id3_ucs4_t *>(id3::allocate((count + 1) * sizeof(id3_ucs4_t))));
    if (!text) return -1;
    std::memcpy(text.get(), begin, count * sizeof(id3_ucs4_t));
    // memcpy copies only count code points, so the terminator has to be written separately.
    text.get()[count] = 0;
    // id3_field_addstring stores its own duplicate, so this buffer is only a temporary held by
    // Owned.
    return id3_field_addstring(list, text.get());
}

}  // namespace

extern "C" {

id3_compat const *id3_compat_lookup(char const *str, uint32_t len) {
    // Only three-character ID3v2.2 IDs and four-character ID3v2.3 IDs can be in the table.
    if (str == nullptr || (len != 3 && len != 4)) return nullptr;
    // An ID that is not in the table can still hash onto an occupied slot, so the one candidate is
    // compared below.
    int const index = kIndex.candidate(id3::hash::packKey(str, len));
    if (index < 0) return nullptr;
    // entry.id[3] is either the terminator of a three-character entry or the fourth character of a
    // four-character one. Checking it keeps "TCO" from matching the start of "TCON", and the
    // reverse.
    id3_compat const &entry = kCompat[index];
    // Fixed-size comparisons, which the compiler inlines: this runs for every frame read.
    // Entries are three or four characters long.
    const bool same = len == 4 ? entry.id[3] != 0 && std::memcmp(entry.id, str, 4) == 0
                               : entry.id[3] == 0 && std::memcmp(entry.id, str, 3) == 0;
    if (!same) return nullptr;
    return &entry;
}

// "(17)(4)Eurodisco" becomes the texts 17, 4 and Eurodisco; "((Remix" becomes "(Remix".
int id3_compat_translate_TCON(struct id3_frame *frame, char const * /*oldid*/,
                              id3_byte_t const *data, id3_length_t length) {
    // The frame must have the text layout, encoding then string list, and the body must hold at
    // least the encoding byte.
    if (frame->nfields < 2 || frame->fields[0].type != ID3_FIELD_TYPE_TEXTENCODING ||
        frame->fields[1].type != ID3_FIELD_TYPE_STRINGLIST || length < 1)
        return -1;
    // The first body byte is the encoding, and the remaining length - 1 bytes are the text.
    int const encoding = data[0];
    id3_field_settextencoding(&frame->fields[0], encoding);
    id3::Owned<id3_ucs4_t> text(decodeText(data + 1, length - 1, encoding));
    if (!text) return -1;

    union id3_field *list = &frame->fields[1];
    // Emptying the list first makes the translated texts replace whatever it held. If an add fails
    // later, the texts already added stay in the list.
    id3_field_finish(list);
    id3_ucs4_t const *pos = text.get();
    // For "(17)(4)Eurodisco", the first pass adds 17 and moves pos past its closing parenthesis.
    // The second pass adds 4. The loop then stops at E, and the remainder is added after it.
    while (pos[0] == '(' && pos[1] != '(') {
        id3_ucs4_t const *end = pos + 1;
        while (*end && *end != ')') ++end;
        if (addRange(list, pos + 1, end) != 0) return -1;
        // An unclosed group such as "(17" adds 17 and leaves pos on the terminator, which ends the
        // loop and skips the remainder.
        pos = *end ? end + 1 : end;
    }
    if (*pos) {
        // A doubled parenthesis stands for a literal one, so only the first is dropped and the
        // rest is kept as one text.
        if (pos[0] == '(' && pos[1] == '(') ++pos;
        if (id3_field_addstring(list, pos) != 0) return -1;
    }
    return 0;
}

}  // extern "C"
