// Lookups in one database text: finding a record's element by plain text search, reading the
// layout of its value, and parsing the value into a result block.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cfg_internal.h"

namespace {

constexpr size_t kNpos = std::string_view::npos;
constexpr size_t kQuoteLen = 40;  // an error line quotes at most this much of a value
constexpr std::string_view kSeparators = " ,\t\n";

// At most the first kQuoteLen characters of a value text, for an error line.
class Quote {
  public:
    explicit Quote(std::string_view text) {
        size_t n = text.size() < kQuoteLen ? text.size() : kQuoteLen;
        std::memcpy(buf_, text.data(), n);
        buf_[n] = '\0';
    }
    const CHAR *c_str() const { return buf_; }

  private:
    CHAR buf_[kQuoteLen + 1];
};

bool isSpace(CHAR c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Offset of the first occurrence of open + word + close at or after `from`, or kNpos.
size_t findFramed(std::string_view text, std::string_view open, std::string_view word,
                  std::string_view close, size_t from) {
    const size_t total = open.size() + word.size() + close.size();
    std::string_view lead = open.empty() ? word : open;
    for (size_t i = text.find(lead, from); i != kNpos; i = text.find(lead, i + 1)) {
        if (text.size() - i < total) return kNpos;
        std::string_view at = text.substr(i, total);
        if (at.substr(0, open.size()) == open && at.substr(open.size(), word.size()) == word &&
            at.substr(open.size() + word.size()) == close)
            return i;
    }
    return kNpos;
}

// The count and format steps report their failures bracketed.
bool bracketed() {
    CFGi_error.fail(__LINE__, CFG_ERROR, "[%s]", CFGi_error.text());
    return false;
}

bool missingDelimiter(UINT32 line, CHAR c) {
    CFGi_error.fail(line, CFG_ERROR, "error missing delimiter\"%c\"", c);
    return false;
}

bool countError(UINT32 line, std::string_view what) {
    CFGi_error.fail(line, CFG_ERROR, "error maximum number of values field: \"%s\"",
                    Quote(what).c_str());
    return false;
}

// Reads "(" N ")" as sscanf "(%d)" does: "(", optional white space, sign and digits. False when
// no number follows the "(". Large numbers saturate (they are refused later).
bool readCount(std::string_view t, long long *n) {
    if (t.empty() || t[0] != '(') return false;
    size_t i = 1;
    while (i < t.size() && isSpace(t[i])) ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    const size_t digits = i;
    long long v = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
        if (v < (1LL << 40)) v = v * 10 + (t[i] - '0');
    if (i == digits) return false;
    *n = negative ? -v : v;
    return true;
}

// The "(" N ")" in front of a list's format word; *wordPos is the offset behind the ")".
bool readCountField(std::string_view text, size_t pos, UINT32 *count, size_t *wordPos) {
    std::string_view rest = text.substr(pos);
    long long n = 0;
    if (!readCount(rest, &n)) return countError(__LINE__, rest);
    if (n < 1 || n > static_cast<long long>(CFG_MAX_COUNT)) return countError(__LINE__, rest);
    const size_t close = text.find(')', pos);
    if (close == kNpos) return missingDelimiter(__LINE__, ')');
    const size_t semi = text.find(';', pos);
    if (semi == kNpos) return missingDelimiter(__LINE__, ';');
    if (semi < close) return countError(__LINE__, "end");
    *count = static_cast<UINT32>(n);
    *wordPos = close + 1;
    return true;
}

// The format word at wordPos: "%" up to the next white space, at most CFG_FORMAT_LEN - 1
// characters, typed by the first of "f", "d", "x", "s" that it holds.
bool readFormatWord(std::string_view text, size_t wordPos, CFGi_VALUE_t *value, size_t *wordEnd) {
    if (wordPos >= text.size() || text[wordPos] != '%') return missingDelimiter(__LINE__, '%');
    size_t end = wordPos;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::string_view word = text.substr(wordPos, end - wordPos);
    struct Type {
        CHAR letter;
        CfgKind kind;
        const CHAR *rFormat;
        UINT32 size;
    };
    static constexpr Type kTypes[] = {{'f', CfgKind::f, "%f", CFG_NUM_VALUE_SIZE},
                                      {'d', CfgKind::d, "%d", CFG_NUM_VALUE_SIZE},
                                      {'x', CfgKind::x, "0x%x", CFG_NUM_VALUE_SIZE},
                                      {'s', CfgKind::s, "%s", CFG_TEXT_VALUE_SIZE}};
    const Type *type = nullptr;
    for (const Type &t : kTypes) {
        if (word.find(t.letter) != kNpos) {
            type = &t;
            break;
        }
    }
    // A longer word does not fit the format fields; it is refused rather than cut.
    if (type == nullptr || word.size() >= CFG_FORMAT_LEN) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error format field: \"%s\"", "format specifier");
        return false;
    }
    word.copy(value->wFormat, word.size());
    value->wFormat[word.size()] = '\0';
    std::strcpy(value->rFormat, type->rFormat);
    value->kind = type->kind;
    value->size = type->size;
    cfgi_setFormat(word);
    *wordEnd = end;
    return true;
}

// Quoted text: from behind the opening double quote to the last double quote before the next
// line feed.
bool readQuoted(std::string_view text, size_t begin, CFGi_VALUE_t *value) {
    const size_t lineEnd = text.find('\n', begin);
    if (lineEnd == kNpos) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "errror finding CFGi_formatException='%c'", '\n');
        return false;
    }
    const size_t close = lineEnd > begin ? text.rfind('"', lineEnd - 1) : kNpos;
    if (close == kNpos || close <= begin) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "parse error: unable to reach end of string");
        return false;
    }
    value->pValBegin = text.data() + begin;
    value->pValEnd = text.data() + close;
    value->maxNum = 1;
    value->size = static_cast<UINT32>(close - begin + 1);
    value->kind = CfgKind::quoted;
    cfgi_setFormat("%s");
    return true;
}

// Next piece of a value list at or after *pos, or an empty view at the end.
std::string_view nextPiece(std::string_view text, size_t *pos) {
    const size_t begin = text.find_first_not_of(kSeparators, *pos);
    if (begin == kNpos) {
        *pos = text.size();
        return {};
    }
    size_t end = text.find_first_of(kSeparators, begin);
    if (end == kNpos) end = text.size();
    *pos = end;
    return text.substr(begin, end - begin);
}

UINT32 countPieces(std::string_view text, UINT32 most) {
    UINT32 n = 0;
    size_t pos = 0;
    while (n < most && !nextPiece(text, &pos).empty()) ++n;
    return n;
}

// Converts each piece with the read format into the next 4-byte slot; a piece that does not
// convert leaves its slot as it was. `text` is the value text; `pieces` is a copy of it with
// every separator turned into a NUL, so that each piece reads as a string at the same offset.
void fillNumbers(const CFGi_VALUE_t &value, std::string_view text, const CHAR *pieces, UINT32 count,
                 CHAR *block) {
    size_t pos = 0;
    for (UINT32 i = 0; i < count; ++i) {
        const CHAR *p = pieces + (nextPiece(text, &pos).data() - text.data());
        CHAR *slot = block + static_cast<size_t>(i) * CFG_NUM_VALUE_SIZE;
        if (value.kind == CfgKind::f) {
            FLOAT32 v;
            if (std::sscanf(p, "%f", &v) == 1) std::memcpy(slot, &v, sizeof v);
        } else if (value.kind == CfgKind::d) {
            SINT32 v;
            if (std::sscanf(p, "%d", &v) == 1) std::memcpy(slot, &v, sizeof v);
        } else {
            UINT32 v;
            if (std::sscanf(p, "0x%x", &v) == 1) std::memcpy(slot, &v, sizeof v);
        }
    }
}

// N text pointers, each at its text area, then the pieces copied into the areas (cut to fit).
void fillTexts(const CFGi_VALUE_t &value, std::string_view text, UINT32 count, CHAR *block) {
    CHAR *areas = block + static_cast<size_t>(value.maxNum) * sizeof(CHAR *);
    for (UINT32 i = 0; i < value.maxNum; ++i) {
        CHAR *area = areas + static_cast<size_t>(i) * CFG_TEXT_LEN;
        std::memcpy(block + static_cast<size_t>(i) * sizeof(CHAR *), &area, sizeof area);
    }
    size_t pos = 0;
    for (UINT32 i = 0; i < count; ++i) {
        std::string_view piece = nextPiece(text, &pos);
        if (piece.size() > CFG_TEXT_LEN - 1) piece = piece.substr(0, CFG_TEXT_LEN - 1);
        CHAR *area = areas + static_cast<size_t>(i) * CFG_TEXT_LEN;
        piece.copy(area, piece.size());
        area[piece.size()] = '\0';
    }
}

}  // namespace

CfgFound cfgi_findElement(std::string_view text, std::string_view key, std::string_view element,
                          size_t *valuePos) {
    if (key.empty()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "empty key");
        return CfgFound::failed;
    }
    if (element.empty()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "empty element");
        return CfgFound::failed;
    }
    if (text.empty()) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "empty data base file");
        return CfgFound::failed;
    }
    const size_t at = findFramed(text, "[", key, "]", 0);
    if (at == kNpos) return CfgFound::absent;
    const size_t behind = at + key.size() + 2;
    // The record ends at the first empty line; one that runs to the end of the text has none,
    // and nothing in it can be found.
    const size_t end = text.find("\n\n", behind);
    const size_t found = findFramed(text, "", element, "=", behind);
    if (found == kNpos) return CfgFound::absent;
    if (end == kNpos) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "Element not found%s", kCfgUnclosedNote);
        return CfgFound::unclosed;
    }
    if (found >= end) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "Element not found ");
        return CfgFound::failed;
    }
    *valuePos = found + element.size() + 1;
    return CfgFound::yes;
}

bool cfgi_readValue(std::string_view text, size_t valuePos, CFGi_VALUE_t *value) {
    *value = CFGi_VALUE_t{};
    if (valuePos < text.size() && text[valuePos] == '"')
        return readQuoted(text, valuePos + 1, value);

    UINT32 count = 1;
    size_t wordPos = valuePos;
    if (valuePos >= text.size() || text[valuePos] != '%') {
        if (!readCountField(text, valuePos, &count, &wordPos)) return bracketed();
    }
    size_t wordEnd = 0;
    if (!readFormatWord(text, wordPos, value, &wordEnd)) return bracketed();
    value->maxNum = count;

    const size_t colon = text.find(':', wordEnd);
    if (colon == kNpos) return missingDelimiter(__LINE__, ':');
    const size_t semi = text.find(';', wordEnd);
    if (semi == kNpos) return missingDelimiter(__LINE__, ';');
    if (semi < colon) return missingDelimiter(__LINE__, ':');
    value->pValBegin = text.data() + colon + 1;
    value->pValEnd = text.data() + semi;
    return true;
}

bool cfgi_parseValues(const CFGi_VALUE_t &value, void *pData, UINT32 *pLen) {
    if (pData == nullptr) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error null result pointer");
        return false;
    }
    const size_t len = static_cast<size_t>(value.pValEnd - value.pValBegin);
    CfgOwnedBlock copy(static_cast<CHAR *>(CFGI_GET(static_cast<UINT32>(len + 1))));
    if (!copy) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "alloc failed at cfgi_parseValues");
        return false;
    }
    std::memcpy(copy.get(), value.pValBegin, len);
    copy.get()[len] = '\0';
    std::string_view text(copy.get(), len);

    const bool quoted = value.kind == CfgKind::quoted;
    const UINT32 count = quoted ? static_cast<UINT32>(len) : countPieces(text, value.maxNum);
    if (count == 0) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error parsing values: \"%s\" ", Quote(text).c_str());
        return false;
    }

    CHAR **slot = static_cast<CHAR **>(pData);
    CHAR *block = *slot;
    CfgOwnedBlock fresh;
    if (block == nullptr) {
        const UINT32 bytes = value.size * value.maxNum;
        fresh.reset(static_cast<CHAR *>(CFGI_GET(bytes)));
        if (!fresh) {
            CFGi_error.fail(__LINE__, CFG_ERROR, "error allocating memory");
            return false;
        }
        // Slots that no piece fills read as zero rather than as old heap contents.
        std::memset(fresh.get(), 0, bytes);
        block = fresh.get();
    }

    if (quoted) {
        std::memcpy(block, text.data(), len);
        block[len] = '\0';
    } else if (value.kind == CfgKind::s) {
        fillTexts(value, text, count, block);
    } else {
        for (size_t i = 0; i < len; ++i)
            if (kSeparators.find(copy.get()[i]) != kNpos) copy.get()[i] = '\0';
        fillNumbers(value, {value.pValBegin, len}, copy.get(), count, block);
    }

    if (fresh) {
        *slot = fresh.release();
        cfgi_countAlloc();
    }
    if (pLen != nullptr) *pLen = quoted ? 0 : count;
    return true;
}

CfgFound cfgi_lookupText(std::string_view text, const CHAR *key, const CHAR *element, void *pData,
                         UINT32 *pLen) {
    size_t pos = 0;
    const CfgFound found =
        cfgi_findElement(text, key != nullptr ? key : "", element != nullptr ? element : "", &pos);
    if (found != CfgFound::yes) return found;
    CFGi_VALUE_t value;
    if (!cfgi_readValue(text, pos, &value) || !cfgi_parseValues(value, pData, pLen)) {
        CFGi_error.fail(__LINE__, CFG_ERROR, "error getting values [%s]", CFGi_error.text());
        return CfgFound::failed;
    }
    return CfgFound::yes;
}
