// Hooks of the version module for its own tests.
#ifndef VER_INTERNAL_H
#define VER_INTERNAL_H

// Back to the state before ver_init and before any failure.
void veri_resetForTest();

#endif  // VER_INTERNAL_H
