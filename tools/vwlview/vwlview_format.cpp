// The two output forms of vwlview.
#include "vwlview_format.h"

#include <algorithm>

#include "stationclient.h"

// The width is taken over the escaped names, the same text that is printed, so width - name.size()
// cannot underflow. With the names "a" and "abc", "a" gets two spaces and lines up on the right.
std::string vwlviewTable(const VwlDisplay &d) {
    const auto lines = vwli_parseListing(d.text);
    size_t width = 0;
    for (const auto &l : lines) width = std::max(width, toolutil::escape(l.name).size());
    std::string out = "pid " + std::to_string(d.pid) + "\n";
    for (const auto &l : lines) {
        const std::string name = toolutil::escape(l.name);
        out += "  " + std::string(width - name.size(), ' ') + name + " | " +
               toolutil::escape(l.value) + "\n";
    }
    return out;
}

// Names and values go through toolutil::jsonString instead of escape; the first flag puts commas
// only between entries, so an empty listing gives {"pid":N,"values":[]}.
std::string vwlviewJson(const VwlDisplay &d) {
    std::string out = "{\"pid\":" + std::to_string(d.pid) + ",\"values\":[";
    bool first = true;
    for (const auto &l : vwli_parseListing(d.text)) {
        out += first ? "" : ",";
        first = false;
        out += "{\"name\":" + toolutil::jsonString(l.name) +
               ",\"value\":" + toolutil::jsonString(l.value) + "}";
    }
    return out + "]}";
}
