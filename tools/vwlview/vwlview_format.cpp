// The two output forms of vwlview.
#include "vwlview_format.h"

#include <algorithm>

#include "logsink_format.h"

std::string vwlviewTable(const VwlxDisplay &d) {
    const auto lines = vwlxParseListing(d.text);
    size_t width = 0;
    for (const auto &l : lines) width = std::max(width, logsinkEscape(l.name).size());
    std::string out = "pid " + std::to_string(d.pid) + "\n";
    for (const auto &l : lines) {
        const std::string name = logsinkEscape(l.name);
        out += "  " + std::string(width - name.size(), ' ') + name + " | " +
               logsinkEscape(l.value) + "\n";
    }
    return out;
}

std::string vwlviewJson(const VwlxDisplay &d) {
    std::string out = "{\"pid\":" + std::to_string(d.pid) + ",\"values\":[";
    bool first = true;
    for (const auto &l : vwlxParseListing(d.text)) {
        out += first ? "" : ",";
        first = false;
        out += "{\"name\":" + logsinkJsonString(l.name) +
               ",\"value\":" + logsinkJsonString(l.value) + "}";
    }
    return out + "]}";
}
