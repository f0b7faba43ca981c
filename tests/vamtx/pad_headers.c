/* The public headers of the payload display and the XML PAD helpers compile in a plain C
 * translation unit, and a C program calls them. */
#include "vamtdi_show.h"
#include "xmlcmsg.h"

int main(void) {
    CHAR path[256];
    if (xmlcmsg_xmlFindElement(NULL, "Title") != NULL) return 1;
    if (vamtdi_padFields[0].element[0] != 'T') return 1;
    (void)xmlcmsg_schemaPath(path, sizeof path);
    return vamtdii_showId3(0, "c", "c", "none", 4) == 2 ? 0 : 1;
}
