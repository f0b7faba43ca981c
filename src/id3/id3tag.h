/* The ID3 tag codec: in-memory tags, frames and typed fields; text encodings; parsing of ID3v1
 * and ID3v2.2-2.4 bytes and rendering with an ID3v2.3.0 header. Used by the PSD message library,
 * the station's display helpers and any PSD source written in C.
 *
 * In memory every frame has its ID3v2.4 ID, field layout and frame-flag bits. Text is held as
 * NUL-terminated UCS-4 (id3_ucs4_t), or as ISO-8859-1 (id3_latin1_t) for the fields ID3 keeps
 * in that encoding. Everything the codec hands out is allocated with malloc (through the
 * allocator of id3_set_allocator): strings returned by duplicators and deserialisers are released
 * by the caller with free(); tags and frames with id3_tag_delete() and id3_frame_delete(). No
 * operation logs, prints or takes a lock.
 *
 * Building a tag:
 *
 *     struct id3_tag *tag = id3_tag_new();
 *     struct id3_frame *title = id3_frame_new("TIT2");
 *     id3_ucs4_t text[] = {'H', 'i', 0};
 *     id3_ucs4_t const *texts[] = {text};
 *     id3_field_setstrings(&title->fields[1], 1, texts);
 *     if (id3_tag_attachframe(tag, title) != 0) id3_frame_delete(title);
 *     id3_length_t size = id3_tag_render(tag, NULL);  // measure, then write
 *     id3_byte_t *bytes = malloc(size);
 *     id3_tag_render(tag, bytes);
 *     id3_tag_delete(tag);                              // deletes the attached frames too
 */
#ifndef ID3TAG_H
#define ID3TAG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalar types ---------------------------------------------------------------------- */

typedef uint8_t id3_byte_t;
typedef uint32_t id3_length_t;
typedef uint32_t id3_ucs4_t;
typedef uint8_t id3_latin1_t;
typedef uint16_t id3_utf16_t;
typedef int8_t id3_utf8_t;

/* One shared, read-only empty UCS-4 string. */
extern id3_ucs4_t const id3_ucs4_empty[];

/* Code point written in place of one the target encoding cannot hold (middle dot). */
#define ID3_UCS4_REPLACEMENTCHAR 0x000000B7UL

/* The bytes that the compressed frames of one tag may inflate to in all when id3_tag_parse reads
 * it: room for large pictures, far below what a decompression bomb asks for. */
#define ID3_TAG_INFLATE_LIMIT_DEFAULT (16UL * 1024UL * 1024UL)

/* ---- Enumerations and flag values ------------------------------------------------------ */

enum id3_field_type {
    ID3_FIELD_TYPE_TEXTENCODING = 0,
    ID3_FIELD_TYPE_LATIN1 = 1,
    ID3_FIELD_TYPE_LATIN1FULL = 2,
    ID3_FIELD_TYPE_LATIN1LIST = 3,
    ID3_FIELD_TYPE_STRING = 4,
    ID3_FIELD_TYPE_STRINGFULL = 5,
    ID3_FIELD_TYPE_STRINGLIST = 6,
    ID3_FIELD_TYPE_LANGUAGE = 7,
    ID3_FIELD_TYPE_FRAMEID = 8,
    ID3_FIELD_TYPE_DATE = 9,
    ID3_FIELD_TYPE_INT8 = 10,
    ID3_FIELD_TYPE_INT16 = 11,
    ID3_FIELD_TYPE_INT24 = 12,
    ID3_FIELD_TYPE_INT32 = 13,
    ID3_FIELD_TYPE_INT32PLUS = 14,
    ID3_FIELD_TYPE_BINARYDATA = 15
};

/* The ID3v2.4 encoding byte values. Operations that carry an encoding take it as an int,
 * because a frame read from bytes may hold any byte value in its encoding field. */
enum id3_field_textencoding {
    ID3_FIELD_TEXTENCODING_ISO_8859_1 = 0,
    ID3_FIELD_TEXTENCODING_UTF_16 = 1,
    ID3_FIELD_TEXTENCODING_UTF_16BE = 2,
    ID3_FIELD_TEXTENCODING_UTF_8 = 3
};

/* ANY is big-endian, writes a byte-order mark and detects one when reading. */
enum id3_utf16_byteorder {
    ID3_UTF16_BYTEORDER_ANY = 0,
    ID3_UTF16_BYTEORDER_BE = 1,
    ID3_UTF16_BYTEORDER_LE = 2
};

/* Tag header flags byte. */
enum {
    ID3_TAG_FLAG_UNSYNCHRONISATION = 0x80,
    ID3_TAG_FLAG_EXTENDEDHEADER = 0x40,
    ID3_TAG_FLAG_EXPERIMENTALINDICATOR = 0x20,
    ID3_TAG_FLAG_FOOTERPRESENT = 0x10,
    ID3_TAG_FLAG_KNOWNFLAGS = 0xF0
};

/* Extended-header flags (ID3v2.4 layout). */
enum {
    ID3_TAG_EXTENDEDFLAG_TAGISANUPDATE = 0x40,
    ID3_TAG_EXTENDEDFLAG_CRCDATAPRESENT = 0x20,
    ID3_TAG_EXTENDEDFLAG_TAGRESTRICTIONS = 0x10,
    ID3_TAG_EXTENDEDFLAG_KNOWNFLAGS = 0x70
};

/* The ID3v2.4 restrictions byte. The codec stores it in the tag; nothing enforces it. */
enum {
    ID3_TAG_RESTRICTION_TAGSIZE_MASK = 0xC0,
    ID3_TAG_RESTRICTION_TAGSIZE_128_FRAMES_1_MB = 0x00,
    ID3_TAG_RESTRICTION_TAGSIZE_64_FRAMES_128_KB = 0x40,
    ID3_TAG_RESTRICTION_TAGSIZE_32_FRAMES_40_KB = 0x80,
    ID3_TAG_RESTRICTION_TAGSIZE_32_FRAMES_4_KB = 0xC0,

    ID3_TAG_RESTRICTION_TEXTENCODING_MASK = 0x20,
    ID3_TAG_RESTRICTION_TEXTENCODING_NONE = 0x00,
    ID3_TAG_RESTRICTION_TEXTENCODING_LATIN1_UTF8 = 0x20,

    ID3_TAG_RESTRICTION_TEXTSIZE_MASK = 0x18,
    ID3_TAG_RESTRICTION_TEXTSIZE_NONE = 0x00,
    ID3_TAG_RESTRICTION_TEXTSIZE_1024_CHARS = 0x08,
    ID3_TAG_RESTRICTION_TEXTSIZE_128_CHARS = 0x10,
    ID3_TAG_RESTRICTION_TEXTSIZE_30_CHARS = 0x18,

    ID3_TAG_RESTRICTION_IMAGEENCODING_MASK = 0x04,
    ID3_TAG_RESTRICTION_IMAGEENCODING_NONE = 0x00,
    ID3_TAG_RESTRICTION_IMAGEENCODING_PNG_JPEG = 0x04,

    ID3_TAG_RESTRICTION_IMAGESIZE_MASK = 0x03,
    ID3_TAG_RESTRICTION_IMAGESIZE_NONE = 0,
    ID3_TAG_RESTRICTION_IMAGESIZE_256_256 = 1,
    ID3_TAG_RESTRICTION_IMAGESIZE_64_64 = 2,
    ID3_TAG_RESTRICTION_IMAGESIZE_64_64_EXACT = 3
};

/* Tag options: what rendering does with the tag. */
enum {
    ID3_TAG_OPTION_UNSYNCHRONISATION = 0x001,
    ID3_TAG_OPTION_COMPRESSION = 0x002,
    ID3_TAG_OPTION_CRC = 0x004,
    ID3_TAG_OPTION_APPENDEDTAG = 0x010,
    ID3_TAG_OPTION_FILEALTERED = 0x020,
    ID3_TAG_OPTION_ID3V1 = 0x100
};

/* Frame flags, always in the ID3v2.4 frame-flag layout whatever version was read or written. */
enum {
    ID3_FRAME_FLAG_TAGALTERPRESERVATION = 0x4000,
    ID3_FRAME_FLAG_FILEALTERPRESERVATION = 0x2000,
    ID3_FRAME_FLAG_READONLY = 0x1000,
    ID3_FRAME_FLAG_STATUSFLAGS = 0xFF00,

    ID3_FRAME_FLAG_GROUPINGIDENTITY = 0x0040,
    ID3_FRAME_FLAG_COMPRESSION = 0x0008,
    ID3_FRAME_FLAG_ENCRYPTION = 0x0004,
    ID3_FRAME_FLAG_UNSYNCHRONISATION = 0x0002,
    ID3_FRAME_FLAG_DATALENGTHINDICATOR = 0x0001,
    ID3_FRAME_FLAG_FORMATFLAGS = 0x00FF,

    ID3_FRAME_FLAG_KNOWNFLAGS = 0x704F
};

/* ---- Records ------------------------------------------------------------------------- */

/* A typed field. Every member starts with `type`; the member in use follows from it. Texts,
 * lists and bytes are owned by the field; null text means "empty". */
union id3_field {
    enum id3_field_type type;
    struct {
        enum id3_field_type type;
        int32_t value;
    } number; /* TEXTENCODING, INT8, INT16, INT24, INT32 */
    struct {
        enum id3_field_type type;
        id3_latin1_t *ptr;
    } latin1; /* LATIN1, LATIN1FULL */
    struct {
        enum id3_field_type type;
        uint32_t nstrings;
        id3_latin1_t **strings;
    } latin1list; /* LATIN1LIST */
    struct {
        enum id3_field_type type;
        id3_ucs4_t *ptr;
    } string; /* STRING, STRINGFULL */
    struct {
        enum id3_field_type type;
        uint32_t nstrings;
        id3_ucs4_t **strings;
    } stringlist; /* STRINGLIST */
    struct {
        enum id3_field_type type;
        char value[9];
    } immediate; /* LANGUAGE (3 characters), FRAMEID (4), DATE (8), then a NUL */
    struct {
        enum id3_field_type type;
        id3_byte_t *data; /* non-null whenever length is non-zero */
        id3_length_t length;
    } binary; /* INT32PLUS, BINARYDATA */
};

struct id3_frame {
    char id[5];              /* the frame ID and a NUL */
    char const *description; /* static text of the frame's type */
    uint32_t refcount;       /* number of tags holding the frame */
    int32_t flags;           /* ID3_FRAME_FLAG_* */
    int32_t group_id;        /* grouping identity byte, 0 if none */
    int32_t encryption_method;
    id3_byte_t *encoded; /* raw body of a frame that was not decoded, or null */
    id3_length_t encoded_length;
    id3_length_t decoded_length;
    uint32_t nfields;
    union id3_field *fields; /* nfields fields, allocated together with the frame */
};

struct id3_tag {
    uint32_t refcount;
    uint32_t version; /* major version in bits 8-15, revision in bits 0-7 */
    int32_t flags;    /* header flags byte as read */
    int32_t extendedflags;
    int32_t restrictions;
    int32_t options; /* ID3_TAG_OPTION_* */
    uint32_t nframes;
    struct id3_frame **frames; /* attached frames in attach order */
    id3_length_t paddedsize;   /* total size (header included) rendering pads up to */
};

/* Static description of a frame ID: its field layout, default flags and description. */
struct id3_frametype {
    char const *id;
    uint32_t nfields;
    enum id3_field_type const *fields;
    int32_t defaultflags;
    char const *description;
};

/* Converts an old frame body into the fields of `frame`; 0 on success, -1 on failure. */
typedef int id3_compat_func_t(struct id3_frame *frame, char const *oldid, id3_byte_t const *data,
                              id3_length_t length);

/* Maps an ID3v2.2 (3-character) or ID3v2.3 frame ID to its current one. `equiv` is null for
 * an obsolete frame; `translate` is null unless the old body needs converting. */
struct id3_compat {
    char const *id;
    char const *equiv;
    id3_compat_func_t *translate;
};

/* ---- Tags ---------------------------------------------------------------------------- */

/* New empty tag: version 0x0300, options COMPRESSION|CRC, no frames. Null when out of memory. */
struct id3_tag *id3_tag_new(void);
/* Releases and deletes every attached frame and frees the tag; does nothing while the tag's
 * reference count is non-zero. */
void id3_tag_delete(struct id3_tag *tag);
void id3_tag_addref(struct id3_tag *tag);
void id3_tag_delref(struct id3_tag *tag);
/* Counts every attached frame down and deletes it; the frame array stays for reuse. */
void id3_tag_clearframes(struct id3_tag *tag);
/* Appends the frame and counts it up. On -1 (out of memory) tag and frame are unchanged and
 * the frame still belongs to the caller. Duplicates are not checked. */
int id3_tag_attachframe(struct id3_tag *tag, struct id3_frame *frame);
/* Removes the frame (by identity) keeping the order of the others and counts it down without
 * deleting it; the caller deletes it. -1 when it is not attached. */
int id3_tag_detachframe(struct id3_tag *tag, struct id3_frame *frame);
/* The index-th (from 0) attached frame whose ID begins with `id`; an old ID with a plain
 * equivalent (IPLS, TORY) looks for the equivalent. A null or empty `id` gives frames[index].
 * Null when there is no such frame. */
struct id3_frame *id3_tag_findframe(struct id3_tag const *tag, char const *id, uint32_t index);

/* 128 for an ID3v1 tag; 10 + size (+ 10 with a footer) for an ID3v2 header; -(size + 10) for
 * an ID3v2 footer; 0 when `data` starts no tag. */
int32_t id3_tag_query(id3_byte_t const *data, id3_length_t length);
/* New tag (reference count 0, owned by the caller) from ID3v1 or ID3v2.2-2.4 bytes, or null.
 * The compressed frames of the tag may inflate to ID3_TAG_INFLATE_LIMIT_DEFAULT bytes in all. */
struct id3_tag *id3_tag_parse(id3_byte_t const *data, id3_length_t length);
/* id3_tag_parse with its own bound on the bytes the tag's compressed frames inflate to in all:
 * a frame whose stated decompressed size would take the total past `inflateLimit` refuses the
 * tag before it is inflated, and no frame inflates past its stated size. A reader that knows how
 * large its tags can be (a PSD receiver) passes that size, so that a small hostile tag cannot
 * make it inflate megabytes. */
struct id3_tag *id3_tag_parse_bounded(id3_byte_t const *data, id3_length_t length,
                                      id3_length_t inflateLimit);
/* Writes the tag into `buffer` and returns the byte count; with a null buffer only returns the
 * count. 0 when there is nothing to write. */
id3_length_t id3_tag_render(struct id3_tag const *tag, id3_byte_t *buffer);

/* ---- Frames -------------------------------------------------------------------------- */

/* 1 when the first four characters of `id` are each 'A'-'Z' or '0'-'9', else 0. */
int id3_frame_validid(char const *id);
/* New frame with the type's fields (empty) and default flags; null for an invalid ID or when
 * out of memory. */
struct id3_frame *id3_frame_new(char const *id);
/* Frees the frame with its fields and raw bytes; does nothing while a tag holds it. */
void id3_frame_delete(struct id3_frame *frame);
void id3_frame_addref(struct id3_frame *frame);
void id3_frame_delref(struct id3_frame *frame);

/* Reads one frame of a tag of the given version word, advancing *ptr to the frame's end;
 * new frame or null. A compressed frame may inflate to ID3_TAG_INFLATE_LIMIT_DEFAULT bytes. */
struct id3_frame *id3_frame_parse(id3_byte_t const **ptr, id3_length_t length, uint32_t version);
/* Header and body of the frame; 0 when the frame is left out. A null `ptr` only measures. */
id3_length_t id3_frame_render(struct id3_frame const *frame, id3_byte_t **ptr, int options);

/* What rendering does with a frame under the ID3v2.3.0 header, where a frame read from another
 * version cannot always be kept as it was read. */
enum id3_frame_fate {
    /* Written as it is (or not at all, as its preservation flags ask). */
    ID3_FRAME_FATE_KEPT = 0,
    /* Written without the compression it asks for: compression would not make it shorter. */
    ID3_FRAME_FATE_UNCOMPRESSED = 1,
    /* Left out: its body was kept undecoded for format flags the 2.3.0 header cannot announce. */
    ID3_FRAME_FATE_LEFTOUT_UNDECODED = 2,
    /* Left out: its ID is an old one that a 2.3.0 reader takes for a frame of other fields. */
    ID3_FRAME_FATE_LEFTOUT_OLDID = 3
};
/* The frame's fate in id3_frame_render and id3_tag_render (ID3_FRAME_FATE_KEPT for null), so
 * that a program that re-renders a tag can say what it could not keep. */
enum id3_frame_fate id3_frame_renderfate(struct id3_frame const *frame);

/* The frame-type entry for exactly `len` characters at `str` (case-sensitive); null unless
 * `len` is 4 and the ID is in the table. */
struct id3_frametype const *id3_frametype_lookup(char const *str, uint32_t len);
/* Types for IDs missing from the table. */
extern struct id3_frametype const id3_frametype_text;
extern struct id3_frametype const id3_frametype_url;
extern struct id3_frametype const id3_frametype_experimental;
extern struct id3_frametype const id3_frametype_unknown;
extern struct id3_frametype const id3_frametype_obsolete;

/* The compatibility entry for exactly `len` (3 or 4) characters at `str`, or null. */
struct id3_compat const *id3_compat_lookup(char const *str, uint32_t len);

/* Process-wide switch: frame sizes rendered as syncsafe (1) or plain 32-bit (0, the default). */
void id3_enable_syncsafe_frame(void);
void id3_disable_syncsafe_frame(void);
int id3_is_syncsafe_frame_enabled(void);

/* ---- Memory -------------------------------------------------------------------------- */

/* The two functions behind every block the codec allocates. Callers release those blocks with
 * free(), so a replacement must hand out malloc's blocks: it wraps malloc and realloc, to count
 * the codec's memory or to make an allocation fail on purpose. */
struct id3_allocator {
    void *(*allocate)(size_t size);
    void *(*resize)(void *block, size_t size);
};
/* Puts `allocator` behind the codec (a null member stands for malloc or realloc) and returns the
 * one it replaces, to be put back later. Process-wide: call it while no other thread uses the
 * codec. */
struct id3_allocator id3_set_allocator(struct id3_allocator allocator);
/* `size` bytes from the codec's allocator, released with free(); null when out of memory. A
 * library on top of the codec takes the blocks it hands out alongside the codec's from here, so
 * that one allocator governs both. */
void *id3_alloc(size_t size);

/* ---- Fields -------------------------------------------------------------------------- */
/* Setters return 0 or -1. Each checks the field's type first (-1, field untouched, on any
 * other type), then empties the field, so a setter that fails later leaves it empty. Setters
 * store copies; getters return the field's own storage, valid until the field changes. */

void id3_field_init(union id3_field *field, enum id3_field_type type);
/* Frees what the field owns and gives it the empty value of its type. */
void id3_field_finish(union id3_field *field);
enum id3_field_type id3_field_type(union id3_field const *field);

int id3_field_settextencoding(union id3_field *field, int encoding);
/* -1 when the text holds a line feed; null or empty text stores null. */
int id3_field_setlatin1(union id3_field *field, id3_latin1_t const *latin1);
int id3_field_setfulllatin1(union id3_field *field, id3_latin1_t const *latin1);
/* -1 when the text holds U+000A; null or empty text stores null. */
int id3_field_setstring(union id3_field *field, id3_ucs4_t const *string);
int id3_field_setfullstring(union id3_field *field, id3_ucs4_t const *string);
/* Copies `length` texts (0 gives an empty list); on -1 the list is empty. */
int id3_field_setstrings(union id3_field *field, uint32_t length, id3_ucs4_t const *const *ptrs);
/* Appends a copy of the non-null `string`; on -1 the list is unchanged. */
int id3_field_addstring(union id3_field *field, id3_ucs4_t const *string);
/* -1 (value left "XXX") unless `language` has exactly 3 characters. */
int id3_field_setlanguage(union id3_field *field, char const *language);
/* Stores the first four characters of `id` as they are. */
int id3_field_setframeid(union id3_field *field, char const *id);
int id3_field_setbinarydata(union id3_field *field, id3_byte_t const *data, id3_length_t length);

/* INT8..INT32 value; -1 for any other type. */
int32_t id3_field_getint(union id3_field const *field);
/* The text (id3_ucs4_empty when empty); null for any other type. */
id3_ucs4_t const *id3_field_getstring(union id3_field const *field);
id3_ucs4_t const *id3_field_getfullstring(union id3_field const *field);
uint32_t id3_field_getnstrings(union id3_field const *field);
/* The index-th text of a list, or null when `index` is out of range. */
id3_ucs4_t const *id3_field_getstrings(union id3_field const *field, uint32_t index);
char const *id3_field_getframeid(union id3_field const *field);
/* BINARYDATA bytes and their count; a pointer to a static 0 byte when there are none. */
id3_byte_t const *id3_field_getbinarydata(union id3_field const *field, id3_length_t *length);

/* Empties the field, then reads it from at most `length` bytes at *ptr; `*encoding` is the
 * frame's current text encoding, which a TEXTENCODING field sets. 0 or -1. */
int id3_field_parse(union id3_field *field, id3_byte_t const **ptr, id3_length_t length,
                    int *encoding);
/* Writes the field (a null `ptr` only measures); `terminate` asks for the terminator of a
 * text that ends the field. Returns the byte count. */
id3_length_t id3_field_render(union id3_field const *field, id3_byte_t **ptr, int *encoding,
                              int terminate);

/* ---- Parse and render primitives (big-endian; the position advances) ----------------- */

uint32_t id3_parse_uint(id3_byte_t const **ptr, uint32_t bytes);
int32_t id3_parse_int(id3_byte_t const **ptr, uint32_t bytes);
uint32_t id3_parse_syncsafe(id3_byte_t const **ptr, uint32_t bytes);
void id3_parse_immediate(id3_byte_t const **ptr, uint32_t bytes, char *value);
id3_latin1_t *id3_parse_latin1(id3_byte_t const **ptr, id3_length_t length, int full);
id3_ucs4_t *id3_parse_string(id3_byte_t const **ptr, id3_length_t length, int encoding, int full);
id3_byte_t *id3_parse_binary(id3_byte_t const **ptr, id3_length_t length);

id3_length_t id3_render_immediate(id3_byte_t **ptr, char const *value, uint32_t bytes);
id3_length_t id3_render_int(id3_byte_t **ptr, uint32_t num, uint32_t bytes);
id3_length_t id3_render_syncsafe(id3_byte_t **ptr, uint32_t num, uint32_t bytes);
id3_length_t id3_render_binary(id3_byte_t **ptr, id3_byte_t const *data, id3_length_t size);
id3_length_t id3_render_padding(id3_byte_t **ptr, id3_byte_t value, id3_length_t size);
id3_length_t id3_render_latin1(id3_byte_t **ptr, id3_latin1_t const *latin1, int terminate);
id3_length_t id3_render_string(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int encoding,
                               int terminate);
id3_length_t id3_render_paddedstring(id3_byte_t **ptr, id3_ucs4_t const *ucs4, id3_length_t length);

/* ---- Utilities ----------------------------------------------------------------------- */

/* In place; the buffer must have room for the growth. Returns the new length. */
id3_length_t id3_util_unsynchronise(id3_byte_t *data, id3_length_t length);
/* In place: drops the 0x00 after each 0xFF. Returns the new length. */
id3_length_t id3_util_deunsynchronise(id3_byte_t *data, id3_length_t length);
/* New buffer of exactly `newlength` bytes inflated from `data`, or null (free() it). */
id3_byte_t *id3_util_decompress(id3_byte_t const *data, id3_length_t length,
                                id3_length_t newlength);
/* CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement). */
uint32_t id3_crc_calculate(id3_byte_t const *data, id3_length_t length);

/* ---- Text encodings ------------------------------------------------------------------ */
/* Per encoding: length = code points of a NUL-terminated string (malformed units skipped);
 * size = storage units with the terminator; decodechar = units consumed (0 for a malformed
 * unit, which callers skip); encodechar = units written; decode/encode = whole string with
 * terminator into a buffer the caller sized; put/get = one storage unit at the position (a
 * null `ptr` to put only counts); serialize = bytes written (a null `ptr` only counts);
 * deserialize = new UCS-4 string from at most `length` bytes, stopping at and consuming a
 * terminator, or null when out of memory. Returned strings are released with free(). */

id3_length_t id3_latin1_length(id3_latin1_t const *latin1);
id3_length_t id3_latin1_size(id3_latin1_t const *latin1);
void id3_latin1_copy(id3_latin1_t *dest, id3_latin1_t const *src);
id3_latin1_t *id3_latin1_duplicate(id3_latin1_t const *src);
id3_length_t id3_latin1_decodechar(id3_latin1_t const *latin1, id3_ucs4_t *ucs4);
id3_length_t id3_latin1_encodechar(id3_latin1_t *latin1, id3_ucs4_t ucs4);
void id3_latin1_decode(id3_latin1_t const *latin1, id3_ucs4_t *ucs4);
void id3_latin1_encode(id3_latin1_t *latin1, id3_ucs4_t const *ucs4);
id3_length_t id3_latin1_put(id3_byte_t **ptr, id3_latin1_t latin1);
id3_latin1_t id3_latin1_get(id3_byte_t const **ptr);
id3_length_t id3_latin1_serialize(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int terminate);
id3_ucs4_t *id3_latin1_deserialize(id3_byte_t const **ptr, id3_length_t length);

id3_length_t id3_utf16_length(id3_utf16_t const *utf16);
id3_length_t id3_utf16_size(id3_utf16_t const *utf16);
id3_length_t id3_utf16_decodechar(id3_utf16_t const *utf16, id3_ucs4_t *ucs4);
id3_length_t id3_utf16_encodechar(id3_utf16_t *utf16, id3_ucs4_t ucs4);
void id3_utf16_decode(id3_utf16_t const *utf16, id3_ucs4_t *ucs4);
void id3_utf16_encode(id3_utf16_t *utf16, id3_ucs4_t const *ucs4);
id3_length_t id3_utf16_put(id3_byte_t **ptr, id3_utf16_t utf16, enum id3_utf16_byteorder byteorder);
id3_utf16_t id3_utf16_get(id3_byte_t const **ptr, enum id3_utf16_byteorder byteorder);
id3_length_t id3_utf16_serialize(id3_byte_t **ptr, id3_ucs4_t const *ucs4,
                                 enum id3_utf16_byteorder byteorder, int terminate);
id3_ucs4_t *id3_utf16_deserialize(id3_byte_t const **ptr, id3_length_t length,
                                  enum id3_utf16_byteorder byteorder);

id3_length_t id3_utf8_length(id3_utf8_t const *utf8);
id3_length_t id3_utf8_size(id3_utf8_t const *utf8);
id3_length_t id3_utf8_decodechar(id3_utf8_t const *utf8, id3_ucs4_t *ucs4);
id3_length_t id3_utf8_encodechar(id3_utf8_t *utf8, id3_ucs4_t ucs4);
void id3_utf8_decode(id3_utf8_t const *utf8, id3_ucs4_t *ucs4);
void id3_utf8_encode(id3_utf8_t *utf8, id3_ucs4_t const *ucs4);
id3_length_t id3_utf8_put(id3_byte_t **ptr, id3_utf8_t utf8);
id3_utf8_t id3_utf8_get(id3_byte_t const **ptr);
id3_length_t id3_utf8_serialize(id3_byte_t **ptr, id3_ucs4_t const *ucs4, int terminate);
id3_ucs4_t *id3_utf8_deserialize(id3_byte_t const **ptr, id3_length_t length);

/* UCS-4 utilities. */
id3_length_t id3_ucs4_length(id3_ucs4_t const *ucs4);
id3_length_t id3_ucs4_size(id3_ucs4_t const *ucs4);
id3_length_t id3_ucs4_latin1size(id3_ucs4_t const *ucs4);
id3_length_t id3_ucs4_utf16size(id3_ucs4_t const *ucs4);
id3_length_t id3_ucs4_utf8size(id3_ucs4_t const *ucs4);
/* New string in that encoding (UTF-16 in memory order, no mark), or null. */
id3_latin1_t *id3_ucs4_latin1duplicate(id3_ucs4_t const *ucs4);
id3_utf16_t *id3_ucs4_utf16duplicate(id3_ucs4_t const *ucs4);
id3_utf8_t *id3_ucs4_utf8duplicate(id3_ucs4_t const *ucs4);
void id3_ucs4_copy(id3_ucs4_t *dest, id3_ucs4_t const *src);
id3_ucs4_t *id3_ucs4_duplicate(id3_ucs4_t const *src);
/* Decimal digits of `number` (no sign, no leading zeros) and a terminator: at most 11 units. */
void id3_ucs4_putnumber(id3_ucs4_t *ucs4, uint32_t number);
/* Value of the leading run of '0'-'9' (0 if none), in unsigned 32-bit arithmetic. */
uint32_t id3_ucs4_getnumber(id3_ucs4_t const *ucs4);

#ifdef __cplusplus
}
#endif

#endif /* ID3TAG_H */
