/* The variables a watch-list test watches: one of every display format, a pointer chain, a
 * static inside a function and a file-level static, with fixed values. Written in C so that the
 * symbols carry the plain names a station's C modules give them (a function-local static is
 * "wl_calls.0" in the symbol table). */
#include <stddef.h>
#include <stdint.h>

char wl_char = 'Q';
signed char wl_bool = 1;
char wl_text[32] = "hello watch";
int8_t wl_s8 = -5;
uint8_t wl_u8 = 250;
int16_t wl_s16 = -1234;
uint16_t wl_u16[4] = {10, 20, 30, 40};
int32_t wl_s32 = -123456;
uint32_t wl_u32 = 4000000000u;
int64_t wl_s64 = -9000000000LL;
uint64_t wl_u64 = 18000000000000000000ULL;
uint8_t wl_h8 = 0xab;
uint16_t wl_h16 = 0xbeef;
uint32_t wl_h32 = 0xdeadbeef;
float wl_f32 = 1.5f;
double wl_f64 = 0.25;

struct wl_rec {
    uint32_t id;
    uint16_t count[3];
};
struct wl_rec wl_record = {7, {100, 200, 300}};
struct wl_rec *wl_recPtr = &wl_record;
struct wl_rec **wl_recPtrPtr = &wl_recPtr;
uint32_t *wl_nullPtr;          /* zero: bss */
uintptr_t wl_wild = 0x10;      /* a pointer that leads outside the program's data */
char wl_long[1100];            /* filled without a NUL by wl_fill */
char *wl_heapText;             /* set by wl_fill to a text on the heap */
__attribute__((used)) static uint32_t wl_hidden = 99;

int wl_bump(void) {
    __attribute__((used)) static int wl_calls = 41;
    return ++wl_calls;
}
