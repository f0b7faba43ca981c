// Inside the PAD helpers: the name the display helpers (vamtdi_show) still use for xmlcmsg's
// escaping, which xmlcmsg.h now offers as xmlcmsg::escape.
#ifndef XMLCMSG_INTERNAL_H
#define XMLCMSG_INTERNAL_H

#include <string>
#include <string_view>

#include "xmlcmsg.h"

inline std::string xmlcmsgi_escape(std::string_view text, bool utf8 = true) {
    return xmlcmsg::escape(text, utf8);
}

#endif  // XMLCMSG_INTERNAL_H
