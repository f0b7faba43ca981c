// JSON text of a parsed ID3 tag, shared by the tools that show tags (id3dump, elsink). Texts are
// escaped so that nothing read from a file or the network reaches a terminal raw. Part of the
// station client (programs include stationclient.h).
#ifndef ID3JSON_H
#define ID3JSON_H

#include <string>

#include "id3tag.h"

namespace id3json {

// One frame as an object on one line: {"id", "flags", "group_id", "fields": [...]}.
std::string frameJson(const id3_frame &frame);

// The whole tag as id3dump prints it: version, flags, options and one frame per line.
std::string tagJson(const id3_tag &tag);

// A JSON string (with its quotes) of bytes read as ISO-8859-1, at most max of them.
std::string quoteLatin1(const id3_latin1_t *s, size_t max = SIZE_MAX);

// A JSON string (with its quotes) of a NUL-terminated UCS-4 text, as UTF-8.
std::string quoteUcs4(const id3_ucs4_t *s);

// A JSON string of lower-case hex digits.
std::string hex(const id3_byte_t *data, size_t length);

}  // namespace id3json

#endif  // ID3JSON_H
