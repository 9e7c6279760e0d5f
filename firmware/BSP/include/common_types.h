// Integer types of fixed width, their limits, and the board support's truth and switch values.
// Every module of the firmware uses these names instead of the compiler's own types.
#ifndef COMMON_TYPES_H
#define COMMON_TYPES_H

typedef signed char        int8;
typedef signed short       int16;
typedef signed int         int32;
typedef signed long long   int64;

typedef unsigned char      uint8;
typedef unsigned short     uint16;
typedef unsigned int       uint32;
typedef unsigned long long uint64;

static_assert(sizeof(int8) == 1 && sizeof(int16) == 2 && sizeof(int32) == 4 && sizeof(int64) == 8,
              "signed integer widths");
static_assert(sizeof(uint8) == 1 && sizeof(uint16) == 2 && sizeof(uint32) == 4 && sizeof(uint64) == 8,
              "unsigned integer widths");

#define MAX_INT8    (127)
#define MIN_INT8    (-128)
#define MAX_INT16   (32767)
#define MIN_INT16   (-32768)
#define MAX_INT32   (2147483647)
#define MIN_INT32   (-2147483647 - 1)
#define MAX_INT64   (9223372036854775807LL)
#define MIN_INT64   (-9223372036854775807LL - 1)

#define MAX_UINT8   (255U)
#define MIN_UINT8   (0U)
#define MAX_UINT16  (65535U)
#define MIN_UINT16  (0U)
#define MAX_UINT32  (4294967295U)
#define MIN_UINT32  (0U)
#define MAX_UINT64  (18446744073709551615ULL)
#define MIN_UINT64  (0ULL)

#define TRUE   1
#define FALSE  0

#define ON     1
#define OFF    0

#ifndef NULL
#define NULL   __null
#endif

#endif
