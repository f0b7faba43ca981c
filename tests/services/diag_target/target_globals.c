/* The variables the diagnostic tests read and write: numbers, a text, an array, a record behind
 * a pointer, a null pointer, a pointer that leads outside the program's data, a constant and a
 * text on the heap. Written in C so that the symbols carry their plain names. */
#include <stdint.h>

uint32_t dt_counter = 0x11223344u;
int32_t dt_signed = -7;
char dt_text[32] = "diag target";
uint16_t dt_array[4] = {1, 2, 3, 4};

struct dt_rec {
    uint32_t id;
    uint16_t count[2];
};
struct dt_rec dt_record = {5, {6, 7}};
struct dt_rec *dt_recPtr = &dt_record;
uint32_t *dt_nullPtr;            /* zero: bss */
uintptr_t dt_wild = 0x10;        /* a pointer that leads outside the program's data */
const uint32_t dt_constant = 77; /* read-only data: readable, never writable */
char *dt_heapText;               /* set by main to a text on the heap */
volatile int32_t dt_stop;        /* written by a test: the program ends with dt_stop - 1 */
