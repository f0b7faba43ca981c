// What the PAD helpers offer the C++ code above them (padtool, the display helpers, the tests):
// the escaping that keeps document and tag texts from reaching a terminal raw, libxml2's findings
// collected into a vector, and a document that frees itself. The C surface is xmlcmsg.h.
#ifndef XMLCMSG_HPP
#define XMLCMSG_HPP

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xmlcmsg.h"

// The text with its controls written out: C0 and DEL as \xNN always; C1 as \u00NN when the text
// is UTF-8 (a two-byte sequence), as \xNN when it is ISO-8859-1 (one byte). Other bytes pass
// unchanged. A trailing line feed is dropped.
std::string xmlcmsgi_escape(std::string_view text, bool utf8 = true);

// One of libxml2's findings, as a XMLCMSG_REPORT_FUNC_t hands it over.
struct XmlcmsgFinding {
    int line;
    std::string message;
};

// A XMLCMSG_REPORT_FUNC_t that appends each finding to the std::vector<XmlcmsgFinding> at arg.
void xmlcmsgi_collect(void *arg, SINT32 line, const CHAR *message);

struct XmlcmsgDocFree {
    void operator()(xmlDoc *doc) const { xmlcmsg_xmlFreeDoc(doc); }
};
using XmlcmsgDoc = std::unique_ptr<xmlDoc, XmlcmsgDocFree>;

#endif  // XMLCMSG_HPP
