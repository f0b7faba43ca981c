/* Fixed-width types of the PSD message library. A PSD source links the library without the
 * system services, so the library carries its own equal set of basic types. */
#ifndef KURO_TYPES_H
#define KURO_TYPES_H

#include <stdint.h>

/* Marks the library's C functions as never throwing when a C++ program includes the headers:
 * no C++ exception leaves them; a failure inside is reported through the result. */
#ifdef __cplusplus
#define KURO_NOEXCEPT noexcept
#else
#define KURO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char KURO_CHAR;
typedef int8_t KURO_BOOL; /* one signed byte: 1 true, anything else false */
typedef int8_t KURO_SINT8;
typedef uint8_t KURO_UINT8;
typedef int16_t KURO_SINT16;
typedef uint16_t KURO_UINT16;
typedef int32_t KURO_SINT32;
typedef uint32_t KURO_UINT32;
typedef int64_t KURO_SINT64;
typedef uint64_t KURO_UINT64;
typedef float KURO_FLOAT32;
typedef double KURO_FLOAT64;

#ifdef __cplusplus
}
#endif

#endif /* KURO_TYPES_H */
