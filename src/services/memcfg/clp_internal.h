// Internal seams of the command-line parser for its tests: where its texts go and how it ends
// the process after an informational option.
#ifndef CLP_INTERNAL_H
#define CLP_INTERNAL_H

#include <cstdio>

// The stream for the usage, version, description and dump texts; nullptr: standard output.
void clpi_setOutput(FILE *out);

// Called in place of exit(); nullptr: exit(). A function that returns lets clp_parse return.
void clpi_setExit(void (*exitFn)(int status));

// Back to the state before clp_init and before any failure.
void clpi_resetForTest();

#endif  // CLP_INTERNAL_H
