/* The public headers of vamtx compile in a plain C translation unit. */
#include "elmsg.h"
#include "eltchan.h"
#include "vamtcm.h"
#include "vamtdi.h"
#include "vamtx.h"

int main(void) {
    ELMSG_HEADER_t h = {0, 0, ELMSG_ID_ANC, ELMSG_CTRL_START};
    UINT8 out[ELMSG_HEADER_LEN];
    elmsg_packHeader(out, &h);
    return out[2] == 10 ? 0 : 1;
}
