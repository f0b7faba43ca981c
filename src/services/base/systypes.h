/* Basic fixed-width types of the system services and the station processes. */
#ifndef SYSTYPES_H
#define SYSTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char CHAR;
typedef int8_t BOOL; /* one signed byte: 0 false, 1 true */
typedef int8_t SINT8;
typedef uint8_t UINT8;
typedef int16_t SINT16;
typedef uint16_t UINT16;
typedef int32_t SINT32;
typedef uint32_t UINT32;
typedef int64_t SINT64;
typedef uint64_t UINT64;
typedef float FLOAT32;
typedef double FLOAT64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Marks the services' C operations as never throwing when a C++ unit includes their headers:
 * their implementations catch every C++ exception and report it as a failure. */
#ifdef __cplusplus
#define SYS_NOEXCEPT noexcept
#else
#define SYS_NOEXCEPT
#endif

#ifdef __cplusplus
}
#endif

#endif /* SYSTYPES_H */
