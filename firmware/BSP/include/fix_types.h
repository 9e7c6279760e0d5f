// Fixed-point numbers: an integer holding a value times 2^q, q being the number of fractional
// bits that the code using it chooses (the scale's money and weights use q = 10). The macros
// leave overflow to the caller: pick a type wide enough for the intermediate values (a product
// of two Q numbers has q1 + q2 fractional bits and needs the sum of their widths).
#ifndef FIX_TYPES_H
#define FIX_TYPES_H

#include "common_types.h"

typedef int8   fix8;
typedef int16  fix16;
typedef int32  fix32;
typedef int64  fix64;

typedef uint8  ufix8;
typedef uint16 ufix16;
typedef uint32 ufix32;
typedef uint64 ufix64;

#define MAX_FIX8    MAX_INT8
#define MIN_FIX8    MIN_INT8
#define MAX_FIX16   MAX_INT16
#define MIN_FIX16   MIN_INT16
#define MAX_FIX32   MAX_INT32
#define MIN_FIX32   MIN_INT32
#define MAX_FIX64   MAX_INT64
#define MIN_FIX64   MIN_INT64

#define MAX_UFIX8   MAX_UINT8
#define MIN_UFIX8   MIN_UINT8
#define MAX_UFIX16  MAX_UINT16
#define MIN_UFIX16  MIN_UINT16
#define MAX_UFIX32  MAX_UINT32
#define MIN_UFIX32  MIN_UINT32
#define MAX_UFIX64  MAX_UINT64
#define MIN_UFIX64  MIN_UINT64

// Operands of the same q; the result has that q.
#define FADD(a, b)        ((a) + (b))
#define FSUB(a, b)        ((a) - (b))
#define FMUL(a, b, q)     (((a) * (b)) >> (q))
#define FDIV(a, b, q)     (((a) << (q)) / (b))

// A fixed-point a (q fractional bits) with a plain integer i.
#define FADDI(a, i, q)    ((a) + ((i) << (q)))
#define FSUBI(a, i, q)    ((a) - ((i) << (q)))
#define FMULI(a, i)       ((a) * (i))
#define FDIVI(a, i)       ((a) / (i))

// a from q1 to q2 fractional bits (truncating when q2 < q1).
#define FCONV(a, q1, q2)  (((q2) >= (q1)) ? ((a) << ((q2) >= (q1) ? (q2) - (q1) : 0)) \
                                       : ((a) >> ((q1) > (q2) ? (q1) - (q2) : 0)))

// Operands of different q: a with qa and b with qb fractional bits, the result with qr.
#define FADDG(a, qa, b, qb, qr)  (FCONV((a), (qa), (qr)) + FCONV((b), (qb), (qr)))
#define FSUBG(a, qa, b, qb, qr)  (FCONV((a), (qa), (qr)) - FCONV((b), (qb), (qr)))
#define FMULG(a, qa, b, qb, qr)  FCONV((a) * (b), (qa) + (qb), (qr))
#define FDIVG(a, qa, b, qb, qr)  (FCONV((a), (qa), (qr) + (qb)) / (b))

// A constant d (integer or floating) times 2^q, converted to type t by truncation; meant for
// constants, which the compiler folds (at run time it would need floating-point arithmetic).
#define TOFIX(t, d, q)    ((t)((d) * (double)(1ULL << (q))))
// The value of a as a floating-point number (for host-side checks; the firmware prints its
// fixed-point numbers with integer arithmetic).
#define TOFLT(a, q)       ((double)(a) / (double)(1ULL << (q)))

#endif
