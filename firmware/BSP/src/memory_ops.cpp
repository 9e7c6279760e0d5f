// memcpy, memmove, memset and memcmp for the compiler's own calls.
//
// GCC turns a byte loop that copies or fills into a call to memcpy or memset: inside those very
// functions that would be endless recursion, so these loops are compiled without that
// transformation.

#include "memory_ops.h"

#include "common_types.h"

#define PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" PLAIN_LOOPS void *memcpy(void *dst, const void *src, size_t n)
{
  uint8 *d = static_cast<uint8 *>(dst);
  const uint8 *s = static_cast<const uint8 *>(src);
  while (n--)
    *d++ = *s++;
  return dst;
}

// Forward when the destination lies below the source, backward otherwise, so that no byte is
// overwritten before it is read.
extern "C" PLAIN_LOOPS void *memmove(void *dst, const void *src, size_t n)
{
  uint8 *d = static_cast<uint8 *>(dst);
  const uint8 *s = static_cast<const uint8 *>(src);
  if (d < s) {
    while (n--)
      *d++ = *s++;
  } else if (d > s) {
    d += n;
    s += n;
    while (n--)
      *--d = *--s;
  }
  return dst;
}

extern "C" PLAIN_LOOPS void *memset(void *dst, int c, size_t n)
{
  uint8 *d = static_cast<uint8 *>(dst);
  while (n--)
    *d++ = static_cast<uint8>(c);
  return dst;
}

extern "C" PLAIN_LOOPS int memcmp(const void *a, const void *b, size_t n)
{
  const uint8 *p = static_cast<const uint8 *>(a);
  const uint8 *q = static_cast<const uint8 *>(b);
  for (; n != 0; --n, ++p, ++q)
    if (*p != *q)
      return *p < *q ? -1 : 1;
  return 0;
}
