/* A stand-in libTessaview.so for the launcher's tests: prints what TessaviewToolStart received,
 * one argument per line in hex (so that any byte shows), and returns the status named by the
 * environment variable TESSAVIEW_ECHO_STATUS (default 0). */
#include <stdio.h>
#include <stdlib.h>

#include "tessaview.h"

int32_t TessaviewToolStart(int32_t argc, char **argv) {
    printf("argc %d\n", (int)argc);
    for (int32_t i = 0; i < argc; ++i) {
        printf("%d:", (int)i);
        for (const unsigned char *p = (const unsigned char *)argv[i]; *p; ++p) printf("%02x", *p);
        printf("\n");
    }
    printf("argv[argc] %s\n", argv[argc] == NULL ? "null" : "set");
    const char *status = getenv("TESSAVIEW_ECHO_STATUS");
    return status ? (int32_t)atoi(status) : 0;
}
