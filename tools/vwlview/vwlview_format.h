// How vwlview shows one listing: a table of names and values for people (a "pid N" line, then
// "name | values" lines, names right-aligned), or one JSON object
// {"pid":N,"values":[{"name":..,"value":..},..]}. Texts are escaped as logsink escapes them.
#ifndef VWLVIEW_FORMAT_H
#define VWLVIEW_FORMAT_H

#include <string>

#include "vwl.hpp"

std::string vwlviewTable(const VwlDisplay &d);
std::string vwlviewJson(const VwlDisplay &d);

#endif  // VWLVIEW_FORMAT_H
