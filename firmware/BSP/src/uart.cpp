// UART0 console, by polling UFSTAT0.

#include "uart.h"

#include "common_types.h"
#include "number_text.h"
#include "s3c44b0x.h"

namespace {

constexpr char kLineFeed = '\n';

// Receives one line: keeps at most `max` of its bytes in `s` followed by a NUL, and reads and
// drops the rest of a longer line up to its line feed, so that no line, however long, writes
// past s[max].
void get_line(char *s, uint32 max)
{
  uint32 kept = 0;
  for (;;) {
    const char c = uart0_getchar();
    if (c == kLineFeed)
      break;
    if (kept < max)
      s[kept++] = c;
  }
  s[kept] = '\0';
}

}  // namespace

extern "C" void uart0_init(void)
{
  UFCON0 = UFCON_FIFO_ENABLE;  // no FIFO reset; trigger levels play no part under polling
  UMCON0 = UMCON_NO_FLOW;
  ULCON0 = ULCON_WORD_8 | ULCON_STOP_1 | ULCON_PARITY_NONE | ULCON_NORMAL;
  UBRDIV0 = 34;   // 64 MHz / ((34 + 1) * 16) = 114286 baud, the divisor for 115200
  UCON0 = UCON_RX_POLLING | UCON_TX_POLLING;  // interrupt-request mode, the sources masked
}

extern "C" void uart0_putchar(char ch)
{
  while (UFSTAT0 & UFSTAT_TX_FULL) {
  }
  UTXH0 = static_cast<uint8>(ch);
}

extern "C" char uart0_getchar(void)
{
  while ((UFSTAT0 & (UFSTAT_RX_FULL | UFSTAT_RX_COUNT)) == 0) {
  }
  return static_cast<char>(URXH0);
}

extern "C" void uart0_puts(char *s)
{
  while (*s)
    uart0_putchar(*s++);
}

extern "C" void uart0_putint(int32 i)
{
  char buf[NUMBER_TEXT_SIZE];
  uart0_puts(decimal_text(buf, i));
}

extern "C" void uart0_puthex(uint32 i)
{
  char buf[NUMBER_TEXT_SIZE];
  uart0_puts(hexadecimal_text(buf, i));
}

extern "C" void uart0_gets(char *s)
{
  get_line(s, UART0_LINE_MAX);
}

extern "C" int32 uart0_getint(void)
{
  char buf[UART0_NUMBER_MAX + 1];
  const char *p = buf;
  uint32 numero = 0;
  bool negativo = false;

  get_line(buf, UART0_NUMBER_MAX);
  if (*p == '-') {
    negativo = true;
    ++p;
  }
  for (; *p; ++p)
    numero = numero * 10 + static_cast<uint32>(static_cast<uint8>(*p) - 48);
  if (negativo)
    numero = 0u - numero;
  return static_cast<int32>(numero);
}

extern "C" uint32 uart0_gethex(void)
{
  char buf[UART0_NUMBER_MAX + 1];
  uint32 numero = 0;

  get_line(buf, UART0_NUMBER_MAX);
  for (const char *p = buf; *p; ++p) {
    const uint32 c = static_cast<uint8>(*p);
    numero = (numero << 4) + (c <= '9' ? c - 48 : c - 87);
  }
  return numero;
}
