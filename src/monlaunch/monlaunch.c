/* monlaunch: starts the station's monitor tool, the library libTessaview.so, hands it the command
 * line unchanged and exits with its result, doing nothing of its own before or after.
 *
 * Which library: a station's own libTessaview.so wherever the dynamic linker's normal search
 * finds it (LD_LIBRARY_PATH, the folders ldconfig knows such as /usr/local/lib, then /lib and
 * /usr/lib) comes first; ours is the fall-back, in the package's private folder (found from the
 * program's own place, MONLAUNCH_PRIVATE_DIR below its folder), or beside the program in a build
 * tree. A RUNPATH could not give that order: it is searched before the ldconfig folders. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tessaview.h"

#ifndef MONLAUNCH_PRIVATE_DIR
#define MONLAUNCH_PRIVATE_DIR "../lib/psdlink"
#endif

#define LIBRARY_NAME "libTessaview.so"
/* What a shell gives a program it could not start: the dynamic linker's own status. */
#define EXIT_NO_LIBRARY 127

typedef int32_t (*tool_start_t)(int32_t argc, char **argv);

/* The folder of this program ("" when it cannot be told), into dir of size len. */
static void program_folder(char *dir, size_t len) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    char *slash;
    dir[0] = '\0';
    if (n <= 0) return;
    self[n] = '\0';
    slash = strrchr(self, '/');
    if (slash == NULL) return;
    *slash = '\0';
    if ((size_t)snprintf(dir, len, "%s", self) >= len) dir[0] = '\0';
}

/* Our own library: the private folder first, then beside the program. NULL when neither has
 * one; the place tried last is left in tried. */
static void *open_ours(char *tried, size_t len) {
    char dir[PATH_MAX];
    char path[PATH_MAX + 64];
    void *lib;
    program_folder(dir, sizeof dir);
    if (dir[0] == '\0') return NULL;
    snprintf(path, sizeof path, "%s/%s/%s", dir, MONLAUNCH_PRIVATE_DIR, LIBRARY_NAME);
    lib = dlopen(path, RTLD_NOW);
    if (lib != NULL) return lib;
    snprintf(tried, len, "%s/%s", dir, MONLAUNCH_PRIVATE_DIR);
    snprintf(path, sizeof path, "%s/%s", dir, LIBRARY_NAME);
    return dlopen(path, RTLD_NOW);
}

int main(int argc, char **argv) {
    char tried[PATH_MAX + 64] = "";
    void *lib = dlopen(LIBRARY_NAME, RTLD_NOW);
    tool_start_t start;
    if (lib == NULL) {
        /* A station's library that is there but does not load is reported, not passed over. */
        const char *why = dlerror();
        if (why != NULL && strstr(why, "No such file") == NULL) {
            fprintf(stderr, "monlaunch: %s\n", why);
            return EXIT_NO_LIBRARY;
        }
        lib = open_ours(tried, sizeof tried);
    }
    if (lib == NULL) {
        fprintf(stderr,
                "monlaunch: no monitor tool library: %s is neither in the library path "
                "nor in %s\n",
                LIBRARY_NAME, tried[0] != '\0' ? tried : "the program's folder");
        return EXIT_NO_LIBRARY;
    }
    *(void **)&start = dlsym(lib, "TessaviewToolStart");
    if (start == NULL) {
        const char *why = dlerror();
        fprintf(stderr, "monlaunch: the monitor tool library has no TessaviewToolStart (%s)\n",
                why != NULL ? why : "not found");
        return EXIT_NO_LIBRARY;
    }
    return start(argc, argv);
}
