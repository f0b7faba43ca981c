/* The entry of the station's monitor tool library, libTessaview.so. monlaunch hands its whole
 * command line to it and ends with its result:
 *
 *   int main(int argc, char **argv) { return TessaviewToolStart(argc, argv); }
 *
 * A station may put its own libTessaview.so in the dynamic linker's path in place of the one
 * built here; the library only needs to provide this entry. */
#ifndef TESSAVIEW_H
#define TESSAVIEW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the tool with the process's arguments (argv[0] is the program's own name, argv[argc] is
 * null) and returns the process's exit status. */
__attribute__((visibility("default"))) int32_t TessaviewToolStart(int32_t argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* TESSAVIEW_H */
