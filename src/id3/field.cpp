// Typed frame fields: initialisation, release, and the setters and getters with their type
// checks. A setter first checks the type, then empties the field, then stores a copy.
#include <cstdlib>
#include <cstring>

#include "id3_internal.h"

namespace {

// Scans up to the NUL. This overload is for Latin-1; the next one is the UCS-4 twin.
bool hasLineFeed(id3_latin1_t const *text) {
    for (; *text; ++text)
        if (*text == '\n') return true;
    return false;
}

bool hasLineFeed(id3_ucs4_t const *text) {
    for (; *text; ++text)
        if (*text == '\n') return true;
    return false;
}

// Frees the first count items and then the array. With count 0 and a null array, both frees are
// no-ops, so an empty list or a partly built one is released correctly.
template <typename Text>
void freeList(Text **items, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) std::free(items[i]);
    std::free(items);
}

// Stores a copy of a Latin-1 text in a LATIN1 or LATIN1FULL field already emptied.
int storeLatin1(union id3_field *field, id3_latin1_t const *latin1) {
    // A null or empty text leaves the pointer null, and the getters report that as an empty text.
    if (latin1 == nullptr || *latin1 == 0) return 0;
    field->latin1.ptr = id3_latin1_duplicate(latin1);
    // If the copy fails, the field stays empty, because prepare already cleared it.
    return field->latin1.ptr ? 0 : -1;
}

// Stores a copy of a UCS-4 text in a STRING or STRINGFULL field already emptied.
int storeString(union id3_field *field, id3_ucs4_t const *string) {
    if (string == nullptr || *string == 0) return 0;
    field->string.ptr = id3_ucs4_duplicate(string);
    return field->string.ptr ? 0 : -1;
}

// Checks the type and empties the field; false (field untouched) for another type.
bool prepare(union id3_field *field, enum id3_field_type type) {
    // The type is checked before id3_field_finish, so a call with the wrong type never frees the
    // field's data.
    if (field == nullptr || field->type != type) return false;
    id3_field_finish(field);
    return true;
}

// getbinarydata returns this for an empty field, so callers get a non-null pointer alongside
// length 0.
id3_byte_t const kNoData[1] = {0};

}  // namespace

extern "C" {

void id3_field_init(union id3_field *field, enum id3_field_type type) {
    // Zeroing the whole union sets every pointer to null and every count to 0. Only the type is
    // set again afterwards.
    std::memset(field, 0, sizeof *field);
    field->type = type;
    switch (type) {
        case ID3_FIELD_TYPE_LANGUAGE:
            std::memcpy(field->immediate.value, "XXX", 3);
            break;
        case ID3_FIELD_TYPE_FRAMEID:
            std::memcpy(field->immediate.value, "XXXX", 4);
            break;
        default:  // numbers 0, texts null, lists and bytes empty, DATE all NULs
            break;
    }
}

// Frees what the field owns for its type, then re-initialises it with the same type. The field is
// reusable afterwards, and a second finish only frees null pointers.
void id3_field_finish(union id3_field *field) {
    switch (field->type) {
        case ID3_FIELD_TYPE_LATIN1:
        case ID3_FIELD_TYPE_LATIN1FULL:
            std::free(field->latin1.ptr);
            break;
        case ID3_FIELD_TYPE_LATIN1LIST:
            freeList(field->latin1list.strings, field->latin1list.nstrings);
            break;
        case ID3_FIELD_TYPE_STRING:
        case ID3_FIELD_TYPE_STRINGFULL:
            std::free(field->string.ptr);
            break;
        case ID3_FIELD_TYPE_STRINGLIST:
            freeList(field->stringlist.strings, field->stringlist.nstrings);
            break;
        case ID3_FIELD_TYPE_INT32PLUS:
        case ID3_FIELD_TYPE_BINARYDATA:
            // INT32PLUS keeps its value in binary.data, so it is freed like binary data.
            std::free(field->binary.data);
            break;
        default:
            break;
    }
    id3_field_init(field, field->type);
}

enum id3_field_type id3_field_type(union id3_field const *field) {
    return field->type;
}

int id3_field_settextencoding(union id3_field *field, int encoding) {
    if (!prepare(field, ID3_FIELD_TYPE_TEXTENCODING)) return -1;
    field->number.value = encoding;
    return 0;
}

int id3_field_setlatin1(union id3_field *field, id3_latin1_t const *latin1) {
    if (!prepare(field, ID3_FIELD_TYPE_LATIN1)) return -1;
    // A rejected text leaves the field empty, not holding its old value, because prepare already
    // cleared it.
    if (latin1 && hasLineFeed(latin1)) return -1;
    return storeLatin1(field, latin1);
}

int id3_field_setfulllatin1(union id3_field *field, id3_latin1_t const *latin1) {
    if (!prepare(field, ID3_FIELD_TYPE_LATIN1FULL)) return -1;
    return storeLatin1(field, latin1);
}

int id3_field_setstring(union id3_field *field, id3_ucs4_t const *string) {
    if (!prepare(field, ID3_FIELD_TYPE_STRING)) return -1;
    // Only STRING rejects line feeds; STRINGFULL accepts them.
    if (string && hasLineFeed(string)) return -1;
    return storeString(field, string);
}

int id3_field_setfullstring(union id3_field *field, id3_ucs4_t const *string) {
    if (!prepare(field, ID3_FIELD_TYPE_STRINGFULL)) return -1;
    return storeString(field, string);
}

int id3_field_setstrings(union id3_field *field, uint32_t length, id3_ucs4_t const *const *ptrs) {
    if (!prepare(field, ID3_FIELD_TYPE_STRINGLIST)) return -1;
    // A zero length leaves the list empty and ignores ptrs, even when ptrs is null.
    if (length == 0) return 0;
    if (ptrs == nullptr) return -1;

    auto **strings = static_cast<id3_ucs4_t **>(id3::allocate(length * sizeof(id3_ucs4_t *)));
    if (!strings) return -1;
    for (uint32_t i = 0; i < length; ++i) {
        // A null entry is stored as a copy of the empty text, so every stored pointer is non-null.
        strings[i] = id3_ucs4_duplicate(ptrs[i] ? ptrs[i] : id3_ucs4_empty);
        if (!strings[i]) {
            // Frees the i copies made so far and the array; the field stays empty.
            freeList(strings, i);
            return -1;
        }
    }
    field->stringlist.strings = strings;
    field->stringlist.nstrings = length;
    return 0;
}

int id3_field_addstring(union id3_field *field, id3_ucs4_t const *string) {
    // Unlike the setters, this does not empty the field; it appends to the existing list without a
    // line-feed check.
    if (field == nullptr || field->type != ID3_FIELD_TYPE_STRINGLIST || string == nullptr)
        return -1;
    // The copy is made before the array grows. If resize fails, the field's pointer and count are
    // unchanged.
    id3::Owned<id3_ucs4_t> copy(id3_ucs4_duplicate(string));
    if (!copy) return -1;

    uint32_t const count = field->stringlist.nstrings;
    auto **strings = static_cast<id3_ucs4_t **>(
        id3::resize(field->stringlist.strings, (std::size_t{count} + 1) * sizeof(id3_ucs4_t *)));
    if (!strings) return -1;
    strings[count] = copy.release();
    field->stringlist.strings = strings;
    field->stringlist.nstrings = count + 1;
    return 0;
}

int id3_field_setlanguage(union id3_field *field, char const *language) {
    if (!prepare(field, ID3_FIELD_TYPE_LANGUAGE)) return -1;
    // Exactly three characters are required: "en" or "engl" returns -1, and the field keeps "XXX"
    // from re-initialisation.
    if (language == nullptr || std::strlen(language) != 3) return -1;
    std::memcpy(field->immediate.value, language, 3);
    return 0;
}

int id3_field_setframeid(union id3_field *field, char const *id) {
    if (!prepare(field, ID3_FIELD_TYPE_FRAMEID)) return -1;
    if (id == nullptr) return -1;
    // Zeroing first pads a shorter ID with NULs, because strncpy copies at most four characters.
    // The ID is not checked against id3_frame_validid.
    std::memset(field->immediate.value, 0, sizeof field->immediate.value);
    std::strncpy(field->immediate.value, id, 4);
    return 0;
}

int id3_field_setbinarydata(union id3_field *field, id3_byte_t const *data, id3_length_t length) {
    if (!prepare(field, ID3_FIELD_TYPE_BINARYDATA)) return -1;
    // A zero length leaves data null, and the getter then returns kNoData.
    if (length == 0) return 0;
    if (data == nullptr) return -1;
    auto *copy = static_cast<id3_byte_t *>(id3::allocate(length));
    if (!copy) return -1;
    std::memcpy(copy, data, length);
    field->binary.data = copy;
    field->binary.length = length;
    return 0;
}

// Returns -1 for any non-integer type, INT32PLUS included, which is also a storable value.
int32_t id3_field_getint(union id3_field const *field) {
    switch (field->type) {
        case ID3_FIELD_TYPE_INT8:
        case ID3_FIELD_TYPE_INT16:
        case ID3_FIELD_TYPE_INT24:
        case ID3_FIELD_TYPE_INT32:
            return field->number.value;
        default:
            return -1;
    }
}

id3_ucs4_t const *id3_field_getstring(union id3_field const *field) {
    if (field->type != ID3_FIELD_TYPE_STRING) return nullptr;
    // A null pointer means an empty text, so for a matching type the getter never returns null.
    return field->string.ptr ? field->string.ptr : id3_ucs4_empty;
}

id3_ucs4_t const *id3_field_getfullstring(union id3_field const *field) {
    if (field->type != ID3_FIELD_TYPE_STRINGFULL) return nullptr;
    return field->string.ptr ? field->string.ptr : id3_ucs4_empty;
}

uint32_t id3_field_getnstrings(union id3_field const *field) {
    // Returns 0 for any other type, so a loop over the indices of a non-list field does nothing.
    return field->type == ID3_FIELD_TYPE_STRINGLIST ? field->stringlist.nstrings : 0;
}

id3_ucs4_t const *id3_field_getstrings(union id3_field const *field, uint32_t index) {
    if (field->type != ID3_FIELD_TYPE_STRINGLIST || index >= field->stringlist.nstrings)
        return nullptr;
    id3_ucs4_t const *string = field->stringlist.strings[index];
    return string ? string : id3_ucs4_empty;
}

char const *id3_field_getframeid(union id3_field const *field) {
    return field->type == ID3_FIELD_TYPE_FRAMEID ? field->immediate.value : nullptr;
}

id3_byte_t const *id3_field_getbinarydata(union id3_field const *field, id3_length_t *length) {
    if (field->type != ID3_FIELD_TYPE_BINARYDATA) return nullptr;
    // The length is written only when a pointer is given; the data pointer is returned either way.
    if (length) *length = field->binary.length;
    return field->binary.data ? field->binary.data : kNoData;
}

}  // extern "C"
