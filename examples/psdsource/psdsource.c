/* An example PSD source in C: announces the song now playing as one PSD message, sent over UDP
 * to a PSD link (vamtx listens on port 11000) or written to a file, using only the PSD message
 * library (build with `pkg-config --cflags --libs psdlink`).
 *
 * usage: psdsource [HOST [PORT]]      send to HOST:PORT (default 127.0.0.1:11000)
 *        psdsource -o FILE            write the transport message's bytes to FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kuro_rtp.h"
#include "kuro_vam.h"

/* Prints the handle's last error and returns 1. */
static int failed(KURO_VAM_HANDLE_t h, const char *what) {
    const KURO_CHAR *report = kuro_vam_getPsdErrorStr(h);
    fprintf(stderr, "psdsource: %s: error %u: %s\n", what, (unsigned)kuro_vam_getErrorNum(h),
            report != NULL ? report : "");
    return 1;
}

/* Fills the handle with the song now playing. Texts are ISO-8859-1, the default encoding. */
static void nowPlaying(KURO_VAM_HANDLE_t h) {
    static const KURO_UINT8 id[4] = {0x00, 0x01, 0xE2, 0x40}; /* the station's catalogue number */

    kuro_vam_setPsdTitle(h, "Blue in Green");
    kuro_vam_setPsdArtist(h, "Miles Davis");
    kuro_vam_setPsdAlbum(h, "Kind of Blue");
    kuro_vam_setPsdGenre(h, "Jazz");

    kuro_vam_enablePsdComment(h, 1);
    kuro_vam_setPsdComment(h, "Now playing", "Recorded in New York, 1959");

    kuro_vam_enablePsdUfid(h, 1);
    kuro_vam_setPsdUfid(h, "http://catalogue.example/id", id, sizeof id);
}

static int writeFile(KURO_VAM_HANDLE_t h, const char *path) {
    KURO_UINT8 *message = NULL;
    KURO_UINT32 length = 0;
    FILE *fp;
    int ok;

    if (kuro_vam_sendPsdMsgToBuffer(h, &message, &length) != 1) return failed(h, "wrap");
    fp = fopen(path, "wb");
    ok = fp != NULL && fwrite(message, 1, length, fp) == length;
    if (fp != NULL && fclose(fp) != 0) ok = 0;
    kuro_rtp_freeMsg(message);
    if (!ok) {
        fprintf(stderr, "psdsource: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    KURO_VAM_HANDLE_t h;
    int result;

    if (kuro_vam_allocPsdMsg(&h) != 1) {
        fprintf(stderr, "psdsource: no memory for a PSD message\n");
        return 1;
    }
    nowPlaying(h);
    /* What goes out, with the rendered tag's length. */
    if (kuro_vam_fprintPsdMsg(h, stdout, 1) != 1) {
        result = failed(h, "print");
    } else if (kuro_vam_createPsdMsg(h, 1) != 1) {
        result = failed(h, "create");
    } else if (argc == 3 && strcmp(argv[1], "-o") == 0) {
        result = writeFile(h, argv[2]);
    } else {
        const char *host = argc > 1 ? argv[1] : "127.0.0.1";
        const KURO_SINT32 port = argc > 2 ? atoi(argv[2]) : 11000;
        result =
            kuro_vam_sendPsdMsg(h, (const KURO_SINT8 *)host, port) == 1 ? 0 : failed(h, "send");
    }
    kuro_vam_deletePsdMsg(h);
    return result;
}
