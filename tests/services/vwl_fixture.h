// Shared ground of the watch-list tests: the configuration text of a watch list and its
// variables, the listing and log-file lines expected for them, and a folder per test.
#ifndef SERVICES_TEST_VWL_FIXTURE_H
#define SERVICES_TEST_VWL_FIXTURE_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vwltest {

namespace fs = std::filesystem;

// One configured variable; an element left empty ("") is not written. `shown` is the value text
// the watch list shows for it (empty: the entry is skipped).
struct Var {
    std::string name;
    std::string offset = "0";
    std::string length = "1";
    std::string format;
    std::string pointer = "0";
    std::string color;
    std::string shown;

    // Named setters for a readable table: Var("wl_u16").len("4").fmt("UINT16").shows("10 ").
    explicit Var(std::string n) : name(std::move(n)) {}
    Var &at(std::string v) {
        offset = std::move(v);
        return *this;
    }
    Var &len(std::string v) {
        length = std::move(v);
        return *this;
    }
    Var &fmt(std::string v) {
        format = std::move(v);
        return *this;
    }
    Var &ptr(std::string v) {
        pointer = std::move(v);
        return *this;
    }
    Var &col(std::string v) {
        color = std::move(v);
        return *this;
    }
    Var &shows(std::string v) {
        shown = std::move(v);
        return *this;
    }
};

// The records "VWL/<name>/..." for the display settings given (key suffix, element, value as
// written after "=") and the variables var<index>.
inline std::string watchConfig(const std::string &name,
                               const std::vector<std::pair<std::string, std::string>> &settings,
                               const std::vector<std::pair<int, Var>> &vars) {
    std::string text;
    for (const auto &[key, line] : settings)
        text += "[VWL/" + name + "/" + key + "]\n" + line + "\n";
    for (const auto &[index, v] : vars) {
        text += "[VWL/" + name + "/var" + std::to_string(index) + "]\n";
        if (!v.name.empty()) text += "name=\"" + v.name + "\"\n";
        if (!v.offset.empty()) text += "byteOffset=%d : " + v.offset + ";\n";
        if (!v.length.empty()) text += "length=%d : " + v.length + ";\n";
        if (!v.format.empty()) text += "format=\"" + v.format + "\"\n";
        if (!v.pointer.empty()) text += "pointer=%d : " + v.pointer + ";\n";
        if (!v.color.empty()) text += "color=\"" + v.color + "\"\n";
        text += "\n";
    }
    return text;
}

// The usual display settings: rate, screen, control conduit, file, display conduit; `extra` are
// appended (COLOR, TIME/DISP, COLUMN/MODE).
inline std::vector<std::pair<std::string, std::string>> display(
    const std::string &rate, bool screen, const std::string &ctrl, const std::string &file,
    const std::string &conduit, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> s = {
        {"SAMPLE/RATE", "rate=%f : " + rate + ";\n"},
        {"WRITE/SCREEN", std::string("isEnabled=%d : ") + (screen ? "1" : "0") + ";\n"},
        {"CTRL/CONDUIT", "name=\"" + ctrl + "\"\n"},
        {"WRITE/FILE",
         file.empty() ? "isEnabled=%d : 0;\n" : "isEnabled=%d : 1;\nname=\"" + file + "\"\n"},
        {"WRITE/CONDUIT",
         conduit.empty() ? "isEnabled=%d : 0;\n" : "isEnabled=%d : 1;\nname=\"" + conduit + "\"\n"},
    };
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
}

inline size_t longestName(const std::vector<std::pair<int, Var>> &vars) {
    size_t n = 0;
    for (const auto &[i, v] : vars)
        if (!v.shown.empty()) n = std::max(n, v.name.size());
    return n;
}

inline std::string rightAligned(const std::string &name, size_t width) {
    return std::string(width > name.size() ? width - name.size() : 0, ' ') + name + " = ";
}

constexpr const char *kNotFound = "<variable not found>";

// The listing of one cycle without colours and without a time line.
inline std::string plainListing(const std::vector<std::pair<int, Var>> &vars) {
    const size_t width = longestName(vars);
    std::string s = "\x1b[2J\x1b[0;0H";
    for (const auto &[i, v] : vars) {
        if (v.shown.empty()) continue;
        s += rightAligned(v.name, width) + v.shown + (v.shown == kNotFound ? "\n" : "\n\r");
    }
    return s;
}

// The log file lines of one cycle outside column mode, without a time line.
inline std::string plainFile(const std::vector<std::pair<int, Var>> &vars) {
    const size_t width = longestName(vars);
    std::string s;
    for (const auto &[i, v] : vars)
        if (!v.shown.empty()) s += rightAligned(v.name, width) + v.shown + "\n";
    return s;
}

inline std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `text` is `unit` repeated at least `min` times, perhaps followed by a part of one more
// (a log file the process's exit may cut). Returns the number of whole repetitions, 0 when the
// text is anything else.
inline size_t repetitions(const std::string &text, const std::string &unit, size_t min = 1) {
    if (unit.empty()) return 0;
    size_t n = 0, at = 0;
    while (text.compare(at, unit.size(), unit) == 0 && at + unit.size() <= text.size()) {
        at += unit.size();
        ++n;
    }
    if (n < min || unit.compare(0, text.size() - at, text, at, std::string::npos) != 0) return 0;
    return n;
}

// A fresh folder, removed at the end.
struct TempFolder {
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "vwltest.XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    fs::path path;
};

}  // namespace vwltest

#endif  // SERVICES_TEST_VWL_FIXTURE_H
