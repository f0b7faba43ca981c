// The display helpers (vamtdi_show.cpp) still include the PAD helpers' C++ surface by this name;
// it is xmlcmsg.hpp.
#ifndef XMLCMSG_INTERNAL_H
#define XMLCMSG_INTERNAL_H

#include "xmlcmsg.hpp"

#endif  // XMLCMSG_INTERNAL_H
