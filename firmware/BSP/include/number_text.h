// The text of a number, as the console and the LCD print it: signed decimal or lower-case
// hexadecimal, no leading zeros, spaces, sign for positives or prefix. Built backwards from the
// end of the caller's buffer, 12 bytes ("-2147483648" and its NUL, and any uint32 in
// hexadecimal); each returns the text's first character, within the buffer.
#ifndef NUMBER_TEXT_H
#define NUMBER_TEXT_H

#include "common_types.h"

#define NUMBER_TEXT_SIZE  12

char *decimal_text(char (&buf)[NUMBER_TEXT_SIZE], int32 i);
char *hexadecimal_text(char (&buf)[NUMBER_TEXT_SIZE], uint32 i);

#endif
