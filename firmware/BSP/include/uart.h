// UART0 console: the firmware's text channel, 115200 baud 8N1, worked by polling. Output is sent
// byte for byte (a line feed alone ends a line, no carriage return is added); an input line ends
// at its first line feed, and every other byte, carriage return included, belongs to the line.
// Nothing is echoed; every operation blocks until done.
//
// No read writes past its buffer, whatever the length of the line that arrives:
// - uart0_gets stores at most UART0_LINE_MAX bytes of a line plus its NUL, so the caller's
//   buffer must hold UART0_LINE_MAX + 1 bytes; the rest of a longer line is read up to its line
//   feed and dropped, so the next read starts with the next line.
// - uart0_getint and uart0_gethex convert at most the first UART0_NUMBER_MAX bytes of the line
//   (a leading '-' counts as one of them) and drop the rest of it the same way.
// - uart0_putint sends any int32 in full, MIN_INT32 included.
#ifndef UART_H
#define UART_H

#include "common_types.h"

// Bytes of a line that uart0_gets keeps; the caller's buffer holds this many plus the NUL.
#define UART0_LINE_MAX    80
// Bytes of a line that uart0_getint and uart0_gethex convert.
#define UART0_NUMBER_MAX  8

extern "C" {

// Line 8N1, divisor 34 (115200 baud at 64 MHz), FIFOs on, no flow control, polling in both
// directions. May be called again at any time; it writes the same five registers.
void uart0_init(void);

// Waits for room in the transmit FIFO and sends one byte.
void uart0_putchar(char ch);
// Waits for a received byte and returns it; a full receive FIFO counts as holding bytes.
char uart0_getchar(void);

// Sends the bytes of a NUL-terminated string, without the NUL.
void uart0_puts(char *s);
// Sends i in signed decimal: no leading zeros or spaces, no plus sign.
void uart0_putint(int32 i);
// Sends i in lower-case hexadecimal: no leading zeros, no prefix.
void uart0_puthex(uint32 i);

// Receives one line into s, NUL-terminated, without its line feed; see UART0_LINE_MAX above
// for a longer line.
void uart0_gets(char *s);
// Receives one line and converts it as a signed decimal number: an optional leading '-', then
// each byte counts as its code minus '0' (nothing is rejected), in 32-bit arithmetic that wraps.
int32 uart0_getint(void);
// Receives one line and converts it as a hexadecimal number: '0'..'9' and 'a'..'f' give their
// values, other bytes their code minus '0' (up to '9') or minus 87, in 32-bit arithmetic.
uint32 uart0_gethex(void);

}

#endif
