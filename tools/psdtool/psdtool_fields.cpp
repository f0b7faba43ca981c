// psdtool's PSD fields: command-line texts into a handle, and a handle's content as JSON or text.
#include "psdtool_fields.h"

#include "stationclient.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace psdtool {
namespace {

// Deleter for the buffers the handle getters return: shownFields wraps each result in a unique_ptr
// with this type, so every returned buffer is released with std::free once it has been copied.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decodeUtf8(const std::string &text, std::vector<char32_t> *out) {
    // Walks the text one sequence at a time and appends each code point to out without clearing
    // it, so callers pass an empty vector; on failure out may already hold a partial decode. Lead
    // bytes 0xC0, 0xC1 and 0xF5 and above are refused here because they can only begin overlong or
    // out-of-range sequences.
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, cp = lead & 0x07;
        } else {
            return false;
        }
        // Fewer than extra bytes remain after the lead. For example, "\xE2\x82" has size 2, i 0
        // and extra 2; 2 - 0 <= 2, so it is refused.
        if (text.size() - i <= static_cast<size_t>(extra)) return false;  // cut short
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            // Every continuation byte must have the form 10xxxxxx; its low six bits are shifted
            // into cp.
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // kMin is the smallest code point each length may carry. E0 80 80 decodes to 0, below
        // 0x800, so that overlong form is refused, and so is the UTF-16 surrogate range.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out->push_back(cp);
        i += 1 + extra;
    }
    return true;
}

// Encodes one code point as UTF-8. In this file it only ever receives Latin-1 bytes, so only the
// one- and two-byte branches run: 0xE9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
void appendUtf8(std::string *out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | cp >> 6));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | cp >> 12));
        out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | cp >> 18));
        out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// True for both UTF-16 encodings. largestText counts the plain UTF16 form as two bytes larger than
// UTF_16BE.
bool isUtf16(KURO_VAM_ID3_TEXTENCODING_t e) {
    return e == KURO_VAM_ID3_TEXTENCODING_UTF16 || e == KURO_VAM_ID3_TEXTENCODING_UTF_16BE;
}

// The inverse of setEncoding's names; any other value, ISO_8859_1 included, reads as "latin1".
const char *encodingName(KURO_VAM_ID3_TEXTENCODING_t e) {
    switch (e) {
        case KURO_VAM_ID3_TEXTENCODING_UTF16:
            return "utf16";
        case KURO_VAM_ID3_TEXTENCODING_UTF_16BE:
            return "utf16be";
        case KURO_VAM_ID3_TEXTENCODING_UTF_8:
            return "utf8";
        default:
            return "latin1";
    }
}

// The bytes a handle takes for one option's text, or an error that names the option. A handle
// with a UTF-16 encoding takes UTF-8 and converts it itself; otherwise it takes bytes already
// in the encoding of the field.
std::optional<std::string> handleBytes(const FieldOption &option, const std::string &text,
                                       KURO_VAM_ID3_TEXTENCODING_t encoding, std::string *out) {
    // The text is decoded first, so invalid UTF-8 is reported for every kind before any other
    // check.
    const std::string name = std::string("--") + option.name;
    std::vector<char32_t> cps;
    if (!decodeUtf8(text, &cps)) return name + ": the text is not valid UTF-8";
    if (option.kind == Kind::kCode) {
        // Exactly one ASCII digit; "9", "10" and an empty text are all refused.
        if (text.size() != 1 || text[0] < '0' || text[0] > '8')
            return name + ": one digit from 0 to 8, not '" + toolutil::escape(text) + "'";
        *out = text;
        return std::nullopt;
    }
    // latin1Bytes decides whether the handle gets one byte per code point. A kLatin1 option always
    // gets them unless the encoding is UTF-16, where the handle takes UTF-8 and converts it
    // itself. A kText option gets them only under ISO_8859_1.
    const bool latin1Only = option.kind == Kind::kLatin1;
    const bool latin1Bytes =
        latin1Only ? !isUtf16(encoding) : encoding == KURO_VAM_ID3_TEXTENCODING_ISO_8859_1;
    // Any code point above 0xFF is refused. "€", which is U+20AC, fails a kLatin1 option under
    // every encoding, and a kText option under latin1.
    if (latin1Only || latin1Bytes) {
        for (char32_t cp : cps) {
            if (cp > 0xFF) {
                return name + ": the text cannot be held in " +
                       (latin1Only ? std::string("ISO-8859-1, which this field always uses")
                                   : std::string(encodingName(encoding)));
            }
        }
    }
    // This covers kText under UTF-8 or UTF-16, and kLatin1 under UTF-16; the original UTF-8 bytes
    // go through unchanged.
    if (!latin1Bytes) {
        *out = text;
        return std::nullopt;
    }
    out->clear();
    // Narrowing each code point to one byte cannot lose bits, because the loop above refused
    // anything over 0xFF. "é" (C3 A9) becomes the single byte E9.
    for (char32_t cp : cps) out->push_back(static_cast<char>(cp));
    return std::nullopt;
}

// Turns the --ufid-id digits into raw bytes; its error texts always name that option, the only
// kHex one. "0aFF" gives the bytes 0x0A and 0xFF. An empty text passes the even-length check and
// then fails the empty check.
std::optional<std::string> hexBytes(const std::string &text, std::string *out) {
    if (text.size() % 2 != 0)
        return std::string("--ufid-id: an even number of hex digits is needed");
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // The NUL terminator makes strtol read exactly the two checked digits.
        const char pair[3] = {text[i], text[i + 1], 0};
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return std::string("--ufid-id: '") + text + "' is not hexadecimal";
        }
        const long value = std::strtol(pair, nullptr, 16);
        out->push_back(static_cast<char>(value));
    }
    if (out->empty()) return std::string("--ufid-id: at least one byte is needed");
    if (out->size() > kMaxUfidIdBytes)
        return "--ufid-id: at most " + std::to_string(kMaxUfidIdBytes) + " bytes";
    return std::nullopt;
}

// A Latin-1 code point that would act on a terminal rather than print: C0 and C1 controls, DEL.
bool isControl(unsigned char c) {
    // Covers 0x00-0x1F, 0x7F and 0x80-0x9F; Latin-1 letters from 0xA0 up are treated as printable.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A JSON string of ASCII or ISO-8859-1 text; controls are escaped, so the JSON is plain text.
void appendJsonString(std::string *out, const std::string &latin1) {
    out->push_back('"');
    for (unsigned char c : latin1) {
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (isControl(c)) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    *out += esc;
                } else {
                    appendUtf8(out, c);
                }
        }
    }
    out->push_back('"');
}

// ISO-8859-1 text for a terminal: UTF-8, controls and the backslash escaped.
std::string terminalText(const std::string &latin1) {
    // Unlike the JSON form, \r has no short escape and comes out as \x0d, and quotes stay as they
    // are. Escaping \n keeps every value on one output line.
    std::string out;
    for (unsigned char c : latin1) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (isControl(c)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            appendUtf8(&out, c);
        }
    }
    return out;
}

using Getter = KURO_CHAR *(*)(KURO_VAM_HANDLE_t);

// Maps every option except the kHex one, ufid-id, to its getter; shownFields reads the identifier
// another way. A new non-hex option needs an entry here, or the at() call in shownFields throws
// std::out_of_range.
const std::map<std::string, Getter> &textGetters() {
    static const std::map<std::string, Getter> getters = {
        {"title", kuro_vam_getPsdTitle},
        {"artist", kuro_vam_getPsdArtist},
        {"album", kuro_vam_getPsdAlbum},
        {"genre", kuro_vam_getPsdGenre},
        {"comment-title", kuro_vam_getPsdCommentTitle},
        {"comment-desc", kuro_vam_getPsdCommentDesc},
        {"price", kuro_vam_getPsdCommercialPrice},
        {"valid-until", kuro_vam_getPsdCommentValidUntil},
        {"contact-url", kuro_vam_getPsdCommentContactUrl},
        {"recv-as", kuro_vam_getPsdCommentRecvAs},
        {"seller", kuro_vam_getPsdCommentSellerName},
        {"product-desc", kuro_vam_getPsdCommentProductDesc},
        {"ufid-owner", kuro_vam_getPsdUfidOwnerId},
    };
    return getters;
}

}  // namespace

// The order of this list is the print order of shownFields. applyFields uses each group as an
// index from 0 to 3 into its groups array. The vector is static, so the pointers handed out by
// findFieldOption stay valid for the whole run.
const std::vector<FieldOption> &fieldOptions() {
    static const std::vector<FieldOption> options = {
        {"title", Group::kCore, Kind::kText, "song title"},
        {"artist", Group::kCore, Kind::kText, "artist"},
        {"album", Group::kCore, Kind::kText, "album"},
        {"genre", Group::kCore, Kind::kText, "genre"},
        {"comment-title", Group::kComment, Kind::kText, "comment: short title (required)"},
        {"comment-desc", Group::kComment, Kind::kText, "comment: text"},
        {"price", Group::kCommercial, Kind::kLatin1, "offer: price, e.g. USD1.29"},
        {"valid-until", Group::kCommercial, Kind::kLatin1, "offer: valid until YYYYMMDD"},
        {"contact-url", Group::kCommercial, Kind::kLatin1, "offer: contact URL"},
        {"recv-as", Group::kCommercial, Kind::kCode, "offer: received-as code, a digit 0..8"},
        {"seller", Group::kCommercial, Kind::kText, "offer: seller name"},
        {"product-desc", Group::kCommercial, Kind::kText, "offer: product description"},
        {"ufid-owner", Group::kUfid, Kind::kLatin1, "unique file id: owner"},
        {"ufid-id", Group::kUfid, Kind::kHex, "unique file id: identifier, hex bytes"},
    };
    return options;
}

// A linear search by exact name; an unknown name gives nullptr.
const FieldOption *findFieldOption(const std::string &name) {
    for (const FieldOption &o : fieldOptions()) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

// Stores the option and its raw text without checking the text; all conversion waits for
// applyFields. So setEncoding takes effect whether it is called before or after take, and repeated
// options are all kept in order.
bool Fields::take(const std::string &name, const std::string &value) {
    const FieldOption *option = findFieldOption(name);
    if (option == nullptr) return false;
    given.emplace_back(option, value);
    return true;
}

// An unknown name returns false and leaves the current encoding as it was.
bool Fields::setEncoding(const std::string &name) {
    static const std::map<std::string, KURO_VAM_ID3_TEXTENCODING_t> names = {
        {"latin1", KURO_VAM_ID3_TEXTENCODING_ISO_8859_1},
        {"utf16", KURO_VAM_ID3_TEXTENCODING_UTF16},
        {"utf16be", KURO_VAM_ID3_TEXTENCODING_UTF_16BE},
        {"utf8", KURO_VAM_ID3_TEXTENCODING_UTF_8},
    };
    auto it = names.find(name);
    if (it == names.end()) return false;
    encoding = it->second;
    return true;
}

// Every text is converted, and the unique file id pair is checked, before any call touches the
// handle, so a failure returns the first error with the handle unchanged.
std::optional<std::string> applyFields(KURO_VAM_HANDLE_t handle, const Fields &fields) {
    std::map<std::string, std::string> bytes;  // option name -> handle bytes; last one wins
    bool groups[4] = {false, false, false, false};
    for (const auto &[option, text] : fields.given) {
        std::string converted;
        const auto error = option->kind == Kind::kHex
                               ? hexBytes(text, &converted)
                               : handleBytes(*option, text, fields.encoding, &converted);
        if (error) return error;
        // A repeated option overwrites the earlier bytes, yet it still marks its group as given.
        bytes[option->name] = converted;
        groups[static_cast<int>(option->group)] = true;
    }
    // A unique file id is an owner and an identifier; the handle sends neither without the
    // other, and cuts an owner that does not fit beside the identifier.
    const bool hasOwner = bytes.count("ufid-owner") != 0, hasId = bytes.count("ufid-id") != 0;
    // An owner without an identifier, or an identifier without an owner, is refused.
    if (hasOwner != hasId) {
        return std::string(hasOwner ? "--ufid-owner: a unique file id needs --ufid-id as well"
                                    : "--ufid-id: a unique file id needs --ufid-owner as well");
    }
    if (hasOwner) {
        const size_t owner = bytes["ufid-owner"].size(), id = bytes["ufid-id"].size();
        // The limit is on the combined size, so a longer identifier leaves less room for the
        // owner: with a 16-byte identifier the owner may take kMaxUfidBytes - 16 bytes.
        if (owner + id > kMaxUfidBytes) {
            return "--ufid-owner: too long: " + std::to_string(owner) + " bytes, and owner and " +
                   "identifier together hold at most " + std::to_string(kMaxUfidBytes) +
                   " (at most " + std::to_string(kMaxUfidBytes - id) + " beside this " +
                   std::to_string(id) + "-byte identifier)";
        }
    }
    // Gives nullptr for an option that was not given. The pointers point into bytes, which nothing
    // changes after this point.
    auto text = [&](const char *name) -> const char * {
        auto it = bytes.find(name);
        return it == bytes.end() ? nullptr : it->second.c_str();
    };
    kuro_vam_setId3TextEncoding(handle, fields.encoding);
    // Every group is set explicitly, so a group with no given option is switched off with 0.
    kuro_vam_enablePsdCore(handle, groups[0] ? 1 : 0);
    kuro_vam_enablePsdComment(handle, groups[1] ? 1 : 0);
    kuro_vam_enablePsdCommercial(handle, groups[2] ? 1 : 0);
    kuro_vam_enablePsdUfid(handle, groups[3] ? 1 : 0);
    kuro_vam_setPsdTitle(handle, text("title"));
    kuro_vam_setPsdArtist(handle, text("artist"));
    kuro_vam_setPsdAlbum(handle, text("album"));
    kuro_vam_setPsdGenre(handle, text("genre"));
    kuro_vam_setPsdComment(handle, text("comment-title"), text("comment-desc"));
    kuro_vam_setPsdCommercial(handle, text("price"), text("valid-until"), text("contact-url"),
                              text("recv-as"), text("seller"), text("product-desc"));
    // Without an identifier this passes an empty string's data and a size of 0.
    const std::string id = hasId ? bytes["ufid-id"] : std::string();
    kuro_vam_setPsdUfid(handle, text("ufid-owner"), reinterpret_cast<const KURO_UINT8 *>(id.data()),
                        static_cast<KURO_UINT32>(id.size()));
    return std::nullopt;
}

// Under ISO_8859_1 such text was already refused by handleBytes, so there is nothing to warn
// about. Under the other encodings, each kText option gets at most one warning, naming its first
// code point above 0xFF. kLatin1 options are skipped because handleBytes refuses those code
// points, and invalid UTF-8 is left for applyFields to report.
std::vector<std::string> foldWarnings(const Fields &fields) {
    std::vector<std::string> warnings;
    if (fields.encoding == KURO_VAM_ID3_TEXTENCODING_ISO_8859_1) return warnings;  // refused
    for (const auto &[option, text] : fields.given) {
        std::vector<char32_t> cps;
        if (option->kind != Kind::kText || !decodeUtf8(text, &cps)) continue;
        for (char32_t cp : cps) {
            if (cp <= 0xFF) continue;
            char first[16];
            // %04X pads to at least four digits: U+65E5 prints as "U+65E5" and U+1F600 as
            // "U+1F600".
            std::snprintf(first, sizeof first, "U+%04X", static_cast<unsigned>(cp));
            warnings.push_back(std::string("--") + option->name +
                               " holds characters beyond ISO-8859-1 (the first is " + first +
                               "); a receiver shows each of them as \xC2\xB7");
            break;
        }
    }
    return warnings;
}

// Estimates the bytes each given option will take and returns the largest; ties keep the first,
// since the test is strictly greater. With nothing given, or only invalid UTF-8, it returns
// {nullptr, 0}.
std::pair<const FieldOption *, size_t> largestText(const Fields &fields) {
    std::pair<const FieldOption *, size_t> largest{nullptr, 0};
    for (const auto &[option, text] : fields.given) {
        std::vector<char32_t> cps;
        if (!decodeUtf8(text, &cps)) continue;
        size_t size = cps.size();  // ISO-8859-1, and the received-as code
        if (option->kind == Kind::kHex) {
            size = text.size() / 2;
        } else if (option->kind == Kind::kText && isUtf16(fields.encoding)) {
            size_t units = 0;
            for (char32_t cp : cps) units += cp > 0xFFFF ? 2 : 1;
            // Two bytes per UTF-16 unit, where code points above 0xFFFF take two units, plus two
            // more for the plain UTF16 encoding. "a😀" gives 1 + 2 = 3 units, so 2 × 3 + 2 = 8
            // bytes.
            size = 2 * units + (fields.encoding == KURO_VAM_ID3_TEXTENCODING_UTF16 ? 2 : 0);
        } else if (option->kind == Kind::kText &&
                   fields.encoding == KURO_VAM_ID3_TEXTENCODING_UTF_8) {
            // Under UTF-8 the size is the byte count, so "é" counts as 2.
            size = text.size();
        }
        if (largest.first == nullptr || size > largest.second) largest = {option, size};
    }
    return largest;
}

namespace {

// The handle's fields in print order: name, and the value as a number, ISO-8859-1 text or hex.
struct Shown {
    const char *name;
    std::string value;
    // True only for content-id, which contentJson writes without quotes.
    bool isNumber;
};

// content-id comes first when given, then every option in fieldOptions order. An option whose
// getter returns null is left out, and so is an identifier that is empty or missing.
std::vector<Shown> shownFields(KURO_VAM_HANDLE_t handle, std::optional<KURO_UINT16> contentId) {
    std::vector<Shown> shown;
    if (contentId) shown.push_back({"content-id", std::to_string(*contentId), true});
    for (const FieldOption &o : fieldOptions()) {
        if (o.kind == Kind::kHex) {
            const KURO_UINT32 size = kuro_vam_getPsdUfidIdentifierSize(handle);
            // The size and the bytes come from two separate calls, and only the bytes are owned
            // and freed here.
            std::unique_ptr<KURO_UINT8, FreeDeleter> id(kuro_vam_getPsdUfidIdentifier(handle));
            if (size == 0 || id == nullptr) continue;
            std::string hex;
            for (KURO_UINT32 i = 0; i < size; ++i) {
                char pair[3];
                // Each byte prints as two lowercase hex digits, so 0x0A becomes "0a".
                std::snprintf(pair, sizeof pair, "%02x", id.get()[i]);
                hex += pair;
            }
            shown.push_back({o.name, hex, false});
            continue;
        }
        std::unique_ptr<KURO_CHAR, FreeDeleter> text(textGetters().at(o.name)(handle));
        if (text != nullptr) shown.push_back({o.name, text.get(), false});
    }
    return shown;
}

}  // namespace

// The test on out.size() puts a comma before every field but the first. No fields gives "{}", and
// one field might give {"content-id": 7, "title": "x"}.
std::string contentJson(KURO_VAM_HANDLE_t handle, std::optional<KURO_UINT16> contentId) {
    std::string out = "{";
    for (const Shown &field : shownFields(handle, contentId)) {
        if (out.size() > 1) out += ", ";
        appendJsonString(&out, field.name);
        out += ": ";
        if (field.isNumber) {
            out += field.value;
        } else {
            appendJsonString(&out, field.value);
        }
    }
    return out + "}";
}

// Writes one "name: value" line per field, and an empty string when there is none. The content-id
// digits pass through terminalText unchanged.
std::string contentText(KURO_VAM_HANDLE_t handle, std::optional<KURO_UINT16> contentId) {
    std::string out;
    for (const Shown &field : shownFields(handle, contentId)) {
        out += field.name;
        out += ": " + terminalText(field.value) + "\n";
    }
    return out;
}

}  // namespace psdtool
