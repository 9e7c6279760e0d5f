// The four memory routines that GCC calls on its own for plain C++ (a zeroed local array, a
// structure copy), even in a freestanding image: the image links no C library, so the board
// support provides them. Byte by byte, with the C library's meaning.
#ifndef MEMORY_OPS_H
#define MEMORY_OPS_H

#include "common_types.h"

typedef __SIZE_TYPE__ size_t;

extern "C" {

// Copies n bytes from src to dst, which must not overlap; returns dst.
void *memcpy(void *dst, const void *src, size_t n);
// Copies n bytes from src to dst, which may overlap; returns dst.
void *memmove(void *dst, const void *src, size_t n);
// Fills n bytes at dst with the low byte of c; returns dst.
void *memset(void *dst, int c, size_t n);
// Compares n bytes as unsigned: 0 when equal, else negative or positive as the first byte that
// differs is smaller or larger in a than in b.
int memcmp(const void *a, const void *b, size_t n);

}

#endif
