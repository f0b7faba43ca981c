// The watch list's display message as bytes, and its listing cut into lines: the watch list
// writes it, the viewer (vwlview) reads it back with the same code.
#ifndef VWL_HPP
#define VWL_HPP

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vwlx.h"

struct VwlDisplay {
    UINT32 pid = 0;
    std::string text;  // the listing, without its NUL
};
// The body of a display message; nothing when it is shorter than its process ID or its text has
// no NUL within the body and VWLX_DATA_DISP_LEN.
std::optional<VwlDisplay> vwli_decodeDisplay(std::span<const UINT8> body);
// The body of a display message for a listing (cut to VWLX_DATA_DISP_LEN - 1 characters).
std::vector<UINT8> vwli_encodeDisplay(UINT32 pid, std::string_view text);

struct VwlLine {
    std::string name;   // the name, blanks around it removed
    std::string value;  // the value texts as shown, terminal sequences removed
};
// The lines of a listing: terminal sequences and carriage returns removed, each line split at
// its first " = "; a line without one keeps the whole text as value and an empty name. At most
// VWLX_DATA_DISP_LEN lines.
std::vector<VwlLine> vwli_parseListing(std::string_view text);

#endif  // VWL_HPP
