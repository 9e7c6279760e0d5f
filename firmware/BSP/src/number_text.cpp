// Numbers as text, shared by the console (uart.cpp) and the LCD (lcd.cpp).

#include "number_text.h"

char *decimal_text(char (&buf)[NUMBER_TEXT_SIZE], int32 i)
{
  char *p = buf + sizeof buf - 1;
  const bool negative = i < 0;
  // The magnitude unsigned, so that MIN_INT32 has one.
  uint32 n = negative ? 0u - static_cast<uint32>(i) : static_cast<uint32>(i);
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (negative)
    *--p = '-';
  return p;
}

char *hexadecimal_text(char (&buf)[NUMBER_TEXT_SIZE], uint32 i)
{
  char *p = buf + sizeof buf - 1;
  *p = '\0';
  do {
    const uint32 d = i & 0xf;
    *--p = static_cast<char>(d <= 9 ? '0' + d : 'a' + (d - 10));
    i >>= 4;
  } while (i != 0);
  return p;
}
