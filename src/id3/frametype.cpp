// The static frame-type table: for each ID3v2.4 frame ID (and ZOBS, the container of obsolete
// frames) its field layout, default flags and description; plus the generic types that serve
// IDs missing from the table.
#include <array>
#include <cstring>

#include "hash_internal.h"
#include "id3_internal.h"

namespace {

using FieldType = enum id3_field_type;

// Encoding followed by a string list, shared by every text frame and by the generic text type.
constexpr FieldType kText[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_STRINGLIST};
// A URL is a single LATIN1 field, so id3_field_setlatin1 rejects a URL that contains a line feed.
constexpr FieldType kUrl[] = {ID3_FIELD_TYPE_LATIN1};
// One raw binary field, used by MCDI and by the generic experimental and unknown types.
constexpr FieldType kBinary[] = {ID3_FIELD_TYPE_BINARYDATA};

constexpr FieldType kAENC[] = {ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_INT16, ID3_FIELD_TYPE_INT16,
                               ID3_FIELD_TYPE_BINARYDATA};
// Field order is the order in which the frame's fields are created and indexed. Reordering an
// array changes the index callers must use for each field.
constexpr FieldType kAPIC[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LATIN1,
                               ID3_FIELD_TYPE_INT8, ID3_FIELD_TYPE_STRING,
                               ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kASPI[] = {ID3_FIELD_TYPE_INT32, ID3_FIELD_TYPE_INT32, ID3_FIELD_TYPE_INT16,
                               ID3_FIELD_TYPE_INT8, ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kCOMM[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LANGUAGE,
                               ID3_FIELD_TYPE_STRING, ID3_FIELD_TYPE_STRINGFULL};
constexpr FieldType kCOMR[] = {
    ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_DATE,
    ID3_FIELD_TYPE_LATIN1,       ID3_FIELD_TYPE_INT8,   ID3_FIELD_TYPE_STRING,
    ID3_FIELD_TYPE_STRING,       ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kENCR[] = {ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kEQU2[] = {ID3_FIELD_TYPE_INT8, ID3_FIELD_TYPE_LATIN1,
                               ID3_FIELD_TYPE_BINARYDATA};
// Shared by ETCO, POSS, SIGN and SYTC, which all have one byte followed by binary data.
constexpr FieldType kInt8Binary[] = {ID3_FIELD_TYPE_INT8, ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kGEOB[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LATIN1,
                               ID3_FIELD_TYPE_STRING, ID3_FIELD_TYPE_STRING,
                               ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kGRID[] = {ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kLINK[] = {ID3_FIELD_TYPE_FRAMEID, ID3_FIELD_TYPE_LATIN1,
                               ID3_FIELD_TYPE_LATIN1LIST};
constexpr FieldType kMLLT[] = {ID3_FIELD_TYPE_INT16, ID3_FIELD_TYPE_INT24,
                               ID3_FIELD_TYPE_INT24, ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_INT8,  ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kOWNE[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LATIN1,
                               ID3_FIELD_TYPE_DATE, ID3_FIELD_TYPE_STRING};
// A single INT32PLUS field, whose value is held in the field's binary data.
constexpr FieldType kPCNT[] = {ID3_FIELD_TYPE_INT32PLUS};
constexpr FieldType kPOPM[] = {ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_INT32PLUS};
// Shared by PRIV, RVA2 and UFID, which all have a Latin-1 text followed by binary data.
constexpr FieldType kLatin1Binary[] = {ID3_FIELD_TYPE_LATIN1, ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kRBUF[] = {ID3_FIELD_TYPE_INT24, ID3_FIELD_TYPE_INT8, ID3_FIELD_TYPE_INT32};
constexpr FieldType kRVRB[] = {ID3_FIELD_TYPE_INT16, ID3_FIELD_TYPE_INT16, ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_INT8,  ID3_FIELD_TYPE_INT8,  ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_INT8,  ID3_FIELD_TYPE_INT8,  ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_INT8};
constexpr FieldType kSEEK[] = {ID3_FIELD_TYPE_INT32};
constexpr FieldType kSYLT[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LANGUAGE,
                               ID3_FIELD_TYPE_INT8,         ID3_FIELD_TYPE_INT8,
                               ID3_FIELD_TYPE_STRING,       ID3_FIELD_TYPE_BINARYDATA};
constexpr FieldType kTXXX[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_STRING,
                               ID3_FIELD_TYPE_STRING};
constexpr FieldType kUSER[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LANGUAGE,
                               ID3_FIELD_TYPE_STRING};
constexpr FieldType kUSLT[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_LANGUAGE,
                               ID3_FIELD_TYPE_STRING, ID3_FIELD_TYPE_STRINGFULL};
constexpr FieldType kWXXX[] = {ID3_FIELD_TYPE_TEXTENCODING, ID3_FIELD_TYPE_STRING,
                               ID3_FIELD_TYPE_LATIN1};
// Holds the ID of an obsolete frame and its body, as kept by the compatibility table's obsolete
// entries.
constexpr FieldType kZOBS[] = {ID3_FIELD_TYPE_FRAMEID, ID3_FIELD_TYPE_BINARYDATA};

// The ID3v2.4 flag asking that the frame be discarded when the file, not the tag, is altered.
constexpr int32_t kDiscard = ID3_FRAME_FLAG_FILEALTERPRESERVATION;
// Obsolete frames carry both the tag-alter and the file-alter preservation flags.
constexpr int32_t kObsolete =
    ID3_FRAME_FLAG_TAGALTERPRESERVATION | ID3_FRAME_FLAG_FILEALTERPRESERVATION;

// N is deduced from the array, so the field count stored in each entry always matches its layout.
template <std::size_t N>
constexpr id3_frametype type(char const *id, FieldType const (&fields)[N], int32_t flags,
                             char const *description) {
    // The entry is brace-initialised as ID, field count, field types, flags and description, in
    // that order.
    return {id, N, fields, flags, description};
}

// An entry's position is its index in the hash. IDs must be distinct, or build() finds no
// multiplier and the static_assert below stops compilation.
constexpr id3_frametype kFrameTypes[] = {
    // Text information frames.
    type("TALB", kText, 0, "Album/movie/show title"),
    type("TBPM", kText, 0, "BPM (beats per minute)"),
    type("TCOM", kText, 0, "Composer"),
    type("TCON", kText, 0, "Content type"),
    type("TCOP", kText, 0, "Copyright message"),
    type("TDEN", kText, 0, "Encoding time"),
    type("TDLY", kText, 0, "Playlist delay"),
    type("TDOR", kText, 0, "Original release time"),
    type("TDRC", kText, 0, "Recording time"),
    type("TDRL", kText, 0, "Release time"),
    type("TDTG", kText, 0, "Tagging time"),
    type("TENC", kText, kDiscard, "Encoded by"),
    type("TEXT", kText, 0, "Lyricist/text writer"),
    type("TFLT", kText, 0, "File type"),
    type("TIPL", kText, 0, "Involved people list"),
    type("TIT1", kText, 0, "Content group description"),
    type("TIT2", kText, 0, "Title/songname/content description"),
    type("TIT3", kText, 0, "Subtitle/description refinement"),
    type("TKEY", kText, 0, "Initial key"),
    type("TLAN", kText, 0, "Language(s)"),
    type("TLEN", kText, kDiscard, "Length"),
    type("TMCL", kText, 0, "Musician credits list"),
    type("TMED", kText, 0, "Media type"),
    type("TMOO", kText, 0, "Mood"),
    type("TOAL", kText, 0, "Original album/movie/show title"),
    type("TOFN", kText, 0, "Original filename"),
    type("TOLY", kText, 0, "Original lyricist(s)/text writer(s)"),
    type("TOPE", kText, 0, "Original artist(s)/performer(s)"),
    type("TOWN", kText, 0, "File owner/licensee"),
    type("TPE1", kText, 0, "Lead performer(s)/soloist(s)"),
    type("TPE2", kText, 0, "Band/orchestra/accompaniment"),
    type("TPE3", kText, 0, "Conductor/performer refinement"),
    type("TPE4", kText, 0, "Interpreted, remixed, or otherwise modified by"),
    type("TPOS", kText, 0, "Part of a set"),
    type("TPRO", kText, 0, "Produced notice"),
    type("TPUB", kText, 0, "Publisher"),
    type("TRCK", kText, 0, "Track number/position in set"),
    type("TRSN", kText, 0, "Internet radio station name"),
    type("TRSO", kText, 0, "Internet radio station owner"),
    type("TSOA", kText, 0, "Album sort order"),
    type("TSOP", kText, 0, "Performer sort order"),
    type("TSOT", kText, 0, "Title sort order"),
    type("TSRC", kText, 0, "ISRC (international standard recording code)"),
    type("TSSE", kText, 0, "Software/hardware and settings used for encoding"),
    type("TSST", kText, 0, "Set subtitle"),
    // URL link frames.
    type("WCOM", kUrl, 0, "Commercial information"),
    type("WCOP", kUrl, 0, "Copyright/legal information"),
    type("WOAF", kUrl, 0, "Official audio file webpage"),
    type("WOAR", kUrl, 0, "Official artist/performer webpage"),
    type("WOAS", kUrl, 0, "Official audio source webpage"),
    type("WORS", kUrl, 0, "Official Internet radio station homepage"),
    type("WPAY", kUrl, 0, "Payment"),
    type("WPUB", kUrl, 0, "Publishers official webpage"),
    // The other frames.
    type("AENC", kAENC, kDiscard, "Audio encryption"),
    type("APIC", kAPIC, 0, "Attached picture"),
    type("ASPI", kASPI, kDiscard, "Audio seek point index"),
    type("COMM", kCOMM, 0, "Comments"),
    type("COMR", kCOMR, 0, "Commercial frame"),
    type("ENCR", kENCR, 0, "Encryption method registration"),
    type("EQU2", kEQU2, kDiscard, "Equalisation (2)"),
    type("ETCO", kInt8Binary, kDiscard, "Event timing codes"),
    type("GEOB", kGEOB, 0, "General encapsulated object"),
    type("GRID", kGRID, 0, "Group identification registration"),
    type("LINK", kLINK, 0, "Linked information"),
    type("MCDI", kBinary, 0, "Music CD identifier"),
    type("MLLT", kMLLT, kDiscard, "MPEG location lookup table"),
    type("OWNE", kOWNE, 0, "Ownership frame"),
    type("PCNT", kPCNT, 0, "Play counter"),
    type("POPM", kPOPM, 0, "Popularimeter"),
    type("POSS", kInt8Binary, kDiscard, "Position synchronisation frame"),
    type("PRIV", kLatin1Binary, 0, "Private frame"),
    type("RBUF", kRBUF, 0, "Recommended buffer size"),
    type("RVA2", kLatin1Binary, kDiscard, "Relative volume adjustment (2)"),
    type("RVRB", kRVRB, 0, "Reverb"),
    type("SEEK", kSEEK, kDiscard, "Seek frame"),
    type("SIGN", kInt8Binary, 0, "Signature frame"),
    type("SYLT", kSYLT, kDiscard, "Synchronised lyric/text"),
    type("SYTC", kInt8Binary, kDiscard, "Synchronised tempo codes"),
    type("TXXX", kTXXX, 0, "User defined text information frame"),
    type("UFID", kLatin1Binary, 0, "Unique file identifier"),
    type("USER", kUSER, 0, "Terms of use"),
    type("USLT", kUSLT, 0, "Unsynchronised lyric/text transcription"),
    type("WXXX", kWXXX, 0, "User defined URL link frame"),
    type("ZOBS", kZOBS, kObsolete, "Obsolete frame"),
};
constexpr std::size_t kFrameTypeCount = std::size(kFrameTypes);
// Pins the entry count, which must change with the table and stay below 255 for build().
static_assert(kFrameTypeCount == 84);

// Every key is packed with length 4, the only length id3_frametype_lookup accepts.
constexpr auto kIndex = [] {
    std::array<uint64_t, kFrameTypeCount> keys{};
    for (std::size_t i = 0; i < kFrameTypeCount; ++i)
        keys[i] = id3::hash::packKey(kFrameTypes[i].id, 4);
    // Eleven bits give 2048 slots for 84 keys.
    return id3::hash::build<11>(keys);
}();
// build() sets the multiplier back to 0 after 4096 failed attempts, so a table that cannot be
// hashed perfectly stops compilation here.
static_assert(kIndex.multiplier != 0, "no perfect hash for the frame-type table");

}  // namespace

extern "C" {

// The generic types below have an empty ID, are not in the index, and are returned only by
// id3_frametype_choose.
id3_frametype const id3_frametype_text = {"", 2, kText, 0, "Unknown text information frame"};
id3_frametype const id3_frametype_url = {"", 1, kUrl, 0, "Unknown URL link frame"};
// The experimental and unknown types share the single binary layout and differ only in their
// description.
id3_frametype const id3_frametype_experimental = {"", 1, kBinary, 0, "Experimental frame"};
id3_frametype const id3_frametype_unknown = {"", 1, kBinary, 0, "Unknown frame"};
// The same single binary layout as the unknown type, but carrying kObsolete flags.
id3_frametype const id3_frametype_obsolete = {"", 1, kBinary, kObsolete, "Obsolete frame"};

id3_frametype const *id3_frametype_lookup(char const *str, uint32_t len) {
    // Three-character ID3v2.2 IDs never match here; they are only found through the compatibility
    // table.
    if (str == nullptr || len != 4) return nullptr;
    int const index = kIndex.candidate(id3::hash::packKey(str, 4));
    // An ID that is not in the table can still hash onto an occupied slot, so the slot's entry is
    // compared in full.
    if (index < 0 || std::memcmp(kFrameTypes[index].id, str, 4) != 0) return nullptr;
    return &kFrameTypes[index];
}

// Never returns null: every path ends in a table entry or one of the generic types. Four
// characters of id are read, so a short string needs to be rejected first, as id3_frame_new does
// through id3_frame_validid.
id3_frametype const *id3_frametype_choose(char const *id) {
    if (id3_frametype const *type = id3_frametype_lookup(id, 4)) return type;
    // The first-letter tests run before the compatibility lookup. "TYER", which the compatibility
    // table lists as obsolete, therefore gets the generic text type.
    switch (id[0]) {
        case 'T':
            return &id3_frametype_text;
        case 'W':
            return &id3_frametype_url;
        case 'X':
        case 'Y':
        case 'Z':
            return &id3_frametype_experimental;
        default:
            break;
    }
    // Any compatibility hit counts, including entries that have an ID3v2.4 equivalent. "EQUA" and
    // "IPLS" get the obsolete type, while "ABCD" gets the unknown type.
    return id3_compat_lookup(id, 4) ? &id3_frametype_obsolete : &id3_frametype_unknown;
}

}  // extern "C"
