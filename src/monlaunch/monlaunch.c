/* monlaunch: starts the station's monitor tool. The tool is the library libTessaview.so, bound
 * when the program loads; monlaunch hands it the command line unchanged and exits with its
 * result, doing nothing of its own before or after. */
#include "tessaview.h"

int main(int argc, char **argv) {
    return TessaviewToolStart(argc, argv);
}
