// Checking a whole configuration database at once (cfgtool check): the files a station process
// would open, and every record and element in them, with each problem's file and line.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cfg_internal.h"

namespace {

constexpr size_t kNpos = std::string_view::npos;

// The message of the module's last error line, without the "cfg:<line>: [" ... "]" frames of
// the line and of the lines wrapped in it.
std::string lastMessage() {
    std::string_view line = CFGi_error.text();
    const size_t open = line.find(": [");
    if (open != kNpos && line.ends_with(']')) line = line.substr(open + 3, line.size() - open - 4);
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (line.substr(i).starts_with("cfg:")) {
            size_t j = i + 4;
            while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
            if (j > i + 4 && line.substr(j).starts_with(": ")) {
                i = j + 2;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

struct Checker {
    std::span<const CfgRecordCheck> recordChecks;  // the other modules' checks of each file
    std::vector<CfgProblem> problems;
    std::vector<size_t> lineFeeds;  // offsets of the line feeds of the file being checked

    // The line (from 1) of offset `pos` of the file being checked, in logarithmic time: a file
    // may have thousands of problems.
    UINT32 lineOf(size_t pos) const {
        return static_cast<UINT32>(std::lower_bound(lineFeeds.begin(), lineFeeds.end(), pos) -
                                   lineFeeds.begin() + 1);
    }

    void add(const std::string &file, UINT32 line, std::string text) {
        problems.push_back({file, line, std::move(text)});
    }

    // Reads one database file as the module does; false (with the problem noted against `from`
    // and `line`, or the file itself) when it does not open or read, is over the size limit or,
    // unless `emptyIsFine`, is empty.
    bool read(const std::string &name, std::string *text, const std::string &from, UINT32 line,
              bool emptyIsFine) {
        std::string buf(CFG_MAX_FILE_SIZE + 1, '\0');
        UINT32 size = 0;
        if (!cfgi_readFileInto(name, buf.data(), &size)) {
            std::string message = lastMessage();
            if (emptyIsFine && message == "empty buffer") {
                text->clear();
                return true;
            }
            if (message.find(name) == std::string::npos) message += " (" + name + ")";
            add(from.empty() ? name : from, line, std::move(message));
            return false;
        }
        buf.resize(size);
        *text = std::move(buf);
        return true;
    }

    // Checks one element of record `key`, whose text starts at `behindKey`: its name starts at
    // `at` and its "=" is at `eq`. Returns the offset to go on from (behind its value when that
    // reads). The record's key is the first of its kind and the record is closed (checked by
    // the caller), so a lookup finds the element at the first "NAME=" behind the key.
    size_t element(const std::string &file, std::string_view text, std::string_view key,
                   size_t behindKey, size_t at, size_t eq) {
        const std::string_view name = text.substr(at, eq - at);
        const UINT32 line = lineOf(at);
        const size_t first = text.find(text.substr(at, eq - at + 1), behindKey);
        if (first != at) {
            add(file, line,
                "element " + std::string(name) + " of [" + std::string(key) +
                    "] is hidden: lookups find \"" + std::string(name) + "=\" on line " +
                    std::to_string(lineOf(first)));
            return eq + 1;
        }
        const size_t pos = eq + 1;
        CFGi_VALUE_t value;
        CHAR *block = nullptr;
        if (!cfgi_readValue(text, pos, &value) || !cfgi_parseValues(value, &block, nullptr)) {
            add(file, line, "element " + std::string(name) + ": " + lastMessage());
            return eq + 1;
        }
        CFGI_RELEASE(block);
        return static_cast<size_t>(value.pValEnd - text.data());
    }

    // Checks the record whose "[" is at `at`; returns the offset to go on from.
    size_t record(const std::string &file, std::string_view text, size_t at) {
        const size_t close = text.find(']', at);
        const size_t lineEnd = text.find('\n', at);
        if (close == kNpos || (lineEnd != kNpos && close > lineEnd)) return at + 1;
        const std::string_view key = text.substr(at + 1, close - at - 1);
        const UINT32 line = lineOf(at);
        const std::string framed = "[" + std::string(key) + "]";
        const size_t first = text.find(framed);
        if (first != at) {
            add(file, line,
                "record " + framed + " is hidden: lookups find " + framed + " on line " +
                    std::to_string(lineOf(first)));
            return close + 1;
        }
        const size_t end = text.find("\n\n", close + 1);
        if (end == kNpos) {
            add(file, line, "record " + framed + " is not closed by an empty line");
            return text.size();
        }
        // Element lines: a name at the start of a line, then "=".
        for (size_t pos = text.find('\n', close + 1); pos != kNpos && pos < end;) {
            const size_t start = pos + 1;
            const size_t next = text.find('\n', start);
            const size_t eq = text.find('=', start);
            if (eq != kNpos && eq > start && (next == kNpos || eq < next) && eq < end) {
                const size_t behind = element(file, text, key, close + 1, start, eq);
                pos = text.find('\n', behind);
            } else {
                pos = next;
            }
        }
        return end;
    }

    // Checks every record of one file's text: a "[" at the start of a line opens one.
    void records(const std::string &file, std::string_view text) {
        size_t pos = 0;
        while (pos < text.size()) {
            if (text[pos] == '[') {
                pos = record(file, text, pos);
            }
            const size_t next = text.find('\n', pos);
            if (next == kNpos) break;
            pos = next + 1;
        }
    }

    void file(const std::string &name, std::string_view text, bool readOnly) {
        lineFeeds.clear();
        for (size_t at = text.find('\n'); at != kNpos; at = text.find('\n', at + 1))
            lineFeeds.push_back(at);
        records(name, text);
        const CfgCheckedFile checked{name, text, readOnly};
        for (const CfgRecordCheck check : recordChecks)
            if (check != nullptr) check(checked, &problems);
    }

    // The include named by element fn<i> of `record` in the main file, if any: its name and the
    // line of its element.
    static bool include(std::string_view mainText, const CHAR *recordKey, UINT32 index,
                        std::string *name, UINT32 *line) {
        const std::string element = cfgi_includeElement(index);
        size_t pos = 0;
        if (cfgi_findElement(mainText, recordKey, element, &pos) != CfgFound::yes) return false;
        CFGi_VALUE_t value;
        if (!cfgi_readValue(mainText, pos, &value) || value.kind != CfgKind::quoted) return false;
        name->assign(value.pValBegin, value.pValEnd);
        *line = cfgi_lineOf(mainText, pos);
        return true;
    }
};

}  // namespace

UINT32 cfgi_lineOf(std::string_view text, size_t pos) {
    UINT32 line = 1;
    for (size_t i = 0; i < pos && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

std::vector<CfgProblem> cfgi_check(const std::string &mainFile,
                                   std::span<const CfgRecordCheck> recordChecks) {
    Checker c;
    c.recordChecks = recordChecks;
    std::string mainText;
    if (!c.read(mainFile, &mainText, "", 0, false)) return std::move(c.problems);
    const std::string_view main = cfgi_text(mainText.data(), mainText.size());

    // Read-only includes, named as listed, then the main file and the read-write includes: the
    // order in which lookups search them.
    std::vector<std::pair<std::string, std::string>> readOnly;
    for (UINT32 i = 1; i <= kCfgIncludeIndices; ++i) {
        std::string name;
        UINT32 line = 0;
        if (!c.include(main, "INCLUDES/RD", i, &name, &line)) continue;
        std::string text;
        if (c.read(name, &text, mainFile, line, true)) readOnly.emplace_back(name, std::move(text));
    }
    for (const auto &[name, text] : readOnly)
        c.file(name, cfgi_text(text.data(), text.size()), true);

    c.file(mainFile, main, false);
    const std::string folder = cfgi_includeFolder(mainFile, main);
    for (UINT32 i = 1; i <= kCfgIncludeIndices; ++i) {
        std::string name;
        UINT32 line = 0;
        if (!c.include(main, "INCLUDES/RW", i, &name, &line)) continue;
        std::string text;
        if (c.read(folder + name, &text, mainFile, line, false))
            c.file(folder + name, cfgi_text(text.data(), text.size()), false);
    }
    // Each file's problems together, in the order the files were met, by line within a file.
    std::vector<std::string> order;
    for (const CfgProblem &p : c.problems)
        if (std::find(order.begin(), order.end(), p.file) == order.end()) order.push_back(p.file);
    const auto rank = [&](const CfgProblem &p) {
        return std::pair(std::find(order.begin(), order.end(), p.file) - order.begin(), p.line);
    };
    std::stable_sort(c.problems.begin(), c.problems.end(),
                     [&](const CfgProblem &a, const CfgProblem &b) { return rank(a) < rank(b); });
    return std::move(c.problems);
}
