// psdtool's PSD fields: the field options, their texts converted from the command line's UTF-8
// to what a PSD handle takes, and a handle's content as JSON or as text for a terminal.
#ifndef PSDTOOL_FIELDS_H
#define PSDTOOL_FIELDS_H

#include <optional>
#include <string>
#include <vector>

#include "kuro_vam.h"

namespace psdtool {

enum class Group { kCore, kComment, kCommercial, kUfid };

// How a field's command-line text becomes handle bytes.
enum class Kind {
    kText,    // a text frame field, in the chosen encoding
    kLatin1,  // a field that ID3 keeps in ISO-8859-1 whatever the encoding
    kCode,    // the received-as code: one digit 0 to 8
    kHex,     // the UFID identifier, as hexadecimal digits
};

struct FieldOption {
    const char *name;  // option without its leading dashes; also the JSON key
    Group group;
    Kind kind;
    const char *help;
};

// The field options, in the order of the handle's print-out.
const std::vector<FieldOption> &fieldOptions();
const FieldOption *findFieldOption(const std::string &name);

// Field texts as given on the command line, and the chosen encoding.
struct Fields {
    std::vector<std::pair<const FieldOption *, std::string>> given;
    KURO_VAM_ID3_TEXTENCODING_t encoding = KURO_VAM_ID3_TEXTENCODING_ISO_8859_1;

    // Records --NAME VALUE; false when NAME is not a field option.
    bool take(const std::string &name, const std::string &value);
    // Sets the encoding from latin1|utf16|utf16be|utf8; false for anything else.
    bool setEncoding(const std::string &name);
};

// The largest ID3 tag a PSD message carries, and what its unique file identifier may hold.
constexpr size_t kMaxTagBytes = 1024;
constexpr size_t kMaxUfidBytes = 117;  // owner and identifier together
constexpr size_t kMaxUfidIdBytes = 64;

// Fills the handle: the encoding, every given text, and a group's switch on exactly when one of
// its options was given. An error names the option whose text cannot be taken: a text the
// encoding cannot hold, a received-as code that is not one digit 0 to 8, half a unique file id,
// an owner that does not fit beside the identifier.
std::optional<std::string> applyFields(KURO_VAM_HANDLE_t handle, const Fields &fields);

// One warning per text that a receiver will not see whole: received texts arrive in ISO-8859-1,
// so characters beyond it turn into the replacement '\xB7' there.
std::vector<std::string> foldWarnings(const Fields &fields);

// The given option whose text takes the most bytes in the tag, and that number; for naming the
// text that makes a tag too long. Null when no text was given.
std::pair<const FieldOption *, size_t> largestText(const Fields &fields);

// The handle's content (ISO-8859-1 texts) as one JSON object; content-id when given.
std::string contentJson(KURO_VAM_HANDLE_t handle, std::optional<KURO_UINT16> contentId);

// The same fields as "name: value" lines for a terminal: texts in UTF-8, every control
// character escaped, so that what arrived from the network cannot drive the terminal.
std::string contentText(KURO_VAM_HANDLE_t handle, std::optional<KURO_UINT16> contentId);

}  // namespace psdtool

#endif  // PSDTOOL_FIELDS_H
