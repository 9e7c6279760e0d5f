// The S3C44B0X's special registers under the names of its user's manual, in the order of the
// chip's memory map; the fields and bits that the board support writes and tests, after their
// register, as REGISTER_FIELD (a bit or a field's value in place) and REGISTER_FIELD_SHIFT (where
// a field whose value is computed starts); and the bits of its interrupt sources.
//
// Each register is an lvalue of a volatile type at its fixed address: `INTMSK = x;` is one
// store, `x = INTMSK;` one load, and neither needs any object to be constructed. Word
// registers are 32-bit; the byte registers (UART data, RTC) are 8-bit at their little-endian
// address, the board running the chip little-endian.
#ifndef S3C44B0X_H
#define S3C44B0X_H

#include "common_types.h"

#define S3C_REG32(address)  (*(volatile uint32 *)(address))
#define S3C_REG8(address)   (*(volatile uint8 *)(address))

// --- System configuration and cache (0x01c00000) --------------------------------------------
#define SYSCFG      S3C_REG32(0x01c00000)   // cache mode, write buffer, stall options
#define NCACHBE0    S3C_REG32(0x01c00004)   // non-cacheable region 0: end [31:16], start [15:0]
#define NCACHBE1    S3C_REG32(0x01c00008)   // non-cacheable region 1
// SYSCFG fields
#define SYSCFG_CACHE_OFF     (0u << 1)   // CM: no cache, its 8 KB are internal SRAM

// --- System bus priority (0x01c40000) ---------------------------------------------------------
#define SBUSCON     S3C_REG32(0x01c40000)
// SBUSCON fields
#define SBUSCON_FIXED        (1u << 31)  // FIX: fixed priorities, the order in [7:0]

// --- Memory controller (0x01c80000) -----------------------------------------------------------
#define BWSCON      S3C_REG32(0x01c80000)   // bus width and wait control per bank
#define BANKCON0    S3C_REG32(0x01c80004)
#define BANKCON1    S3C_REG32(0x01c80008)
#define BANKCON2    S3C_REG32(0x01c8000c)
#define BANKCON3    S3C_REG32(0x01c80010)
#define BANKCON4    S3C_REG32(0x01c80014)
#define BANKCON5    S3C_REG32(0x01c80018)
#define BANKCON6    S3C_REG32(0x01c8001c)
#define BANKCON7    S3C_REG32(0x01c80020)
#define REFRESH     S3C_REG32(0x01c80024)
#define BANKSIZE    S3C_REG32(0x01c80028)
#define MRSRB6      S3C_REG32(0x01c8002c)
#define MRSRB7      S3C_REG32(0x01c80030)

// --- UART0 (0x01d00000) -----------------------------------------------------------------------
#define ULCON0      S3C_REG32(0x01d00000)   // line control: word length, stop bits, parity
#define UCON0       S3C_REG32(0x01d00004)   // transmit and receive modes, interrupt types
#define UFCON0      S3C_REG32(0x01d00008)   // FIFO control
#define UMCON0      S3C_REG32(0x01d0000c)   // modem control (flow control)
#define UTRSTAT0    S3C_REG32(0x01d00010)   // transmitter empty, transmit buffer empty, data ready
#define UERSTAT0    S3C_REG32(0x01d00014)   // error status (cleared by reading)
#define UFSTAT0     S3C_REG32(0x01d00018)   // FIFO status: [9] Tx full, [8] Rx full, counts
#define UMSTAT0     S3C_REG32(0x01d0001c)   // modem status
#define UTXH0       S3C_REG8(0x01d00020)    // byte to send
#define URXH0       S3C_REG8(0x01d00024)    // byte received
#define UBRDIV0     S3C_REG32(0x01d00028)   // baud-rate divisor
// ULCONn fields
#define ULCON_WORD_8         (3u << 0)   // word length: 8 data bits
#define ULCON_STOP_1         (0u << 2)   // one stop bit
#define ULCON_PARITY_NONE    (0u << 3)
#define ULCON_NORMAL         (0u << 6)   // not infra-red
// UCONn fields
#define UCON_RX_POLLING      (1u << 0)   // receive mode: interrupt request or polling
#define UCON_TX_POLLING      (1u << 2)   // transmit mode: interrupt request or polling
// UFCONn fields
#define UFCON_FIFO_ENABLE    (1u << 0)
// UMCONn fields
#define UMCON_NO_FLOW        0u          // AFC off, request-to-send not asserted
// UFSTATn fields
#define UFSTAT_RX_COUNT      (0xfu << 0) // bytes in the receive FIFO (0 when it is full)
#define UFSTAT_RX_FULL       (1u << 8)
#define UFSTAT_TX_FULL       (1u << 9)

// --- UART1 (0x01d04000) -----------------------------------------------------------------------
#define ULCON1      S3C_REG32(0x01d04000)
#define UCON1       S3C_REG32(0x01d04004)
#define UFCON1      S3C_REG32(0x01d04008)
#define UMCON1      S3C_REG32(0x01d0400c)
#define UTRSTAT1    S3C_REG32(0x01d04010)
#define UERSTAT1    S3C_REG32(0x01d04014)
#define UFSTAT1     S3C_REG32(0x01d04018)
#define UMSTAT1     S3C_REG32(0x01d0401c)
#define UTXH1       S3C_REG8(0x01d04020)
#define URXH1       S3C_REG8(0x01d04024)
#define UBRDIV1     S3C_REG32(0x01d04028)

// --- I/O ports (0x01d20000) -------------------------------------------------------------------
// PCONx selects each pin's function, PDATx holds the output latch and reads the pins, and in
// PUPx a 1 bit disables a pin's pull-up. Ports A and B have no pull-ups.
#define PCONA       S3C_REG32(0x01d20000)
#define PDATA       S3C_REG32(0x01d20004)
#define PCONB       S3C_REG32(0x01d20008)
#define PDATB       S3C_REG32(0x01d2000c)
#define PCONC       S3C_REG32(0x01d20010)
#define PDATC       S3C_REG32(0x01d20014)
#define PUPC        S3C_REG32(0x01d20018)
#define PCOND       S3C_REG32(0x01d2001c)
#define PDATD       S3C_REG32(0x01d20020)
#define PUPD        S3C_REG32(0x01d20024)
#define PCONE       S3C_REG32(0x01d20028)
#define PDATE       S3C_REG32(0x01d2002c)
#define PUPE        S3C_REG32(0x01d20030)
#define PCONF       S3C_REG32(0x01d20034)
#define PDATF       S3C_REG32(0x01d20038)
#define PUPF        S3C_REG32(0x01d2003c)
#define PCONG       S3C_REG32(0x01d20040)
#define PDATG       S3C_REG32(0x01d20044)
#define PUPG        S3C_REG32(0x01d20048)
#define SPUCR       S3C_REG32(0x01d2004c)   // data bus pull-ups, pin state in STOP mode
#define EXTINT      S3C_REG32(0x01d20050)   // trigger of EINT0..7, 4 bits each
#define EXTINTPND   S3C_REG32(0x01d20054)   // EINT4..7 pending, write 1 to clear

// --- Watchdog (0x01d30000) --------------------------------------------------------------------
#define WTCON       S3C_REG32(0x01d30000)
#define WTDAT       S3C_REG32(0x01d30004)
#define WTCNT       S3C_REG32(0x01d30008)
// WTCON fields
#define WTCON_OFF            0u          // not counting, no interrupt, no reset

// --- Analog-to-digital converter (0x01d40000) -------------------------------------------------
#define ADCCON      S3C_REG32(0x01d40000)   // [6] FLAG, [5] SLEEP, [4:2] input, [1] READ_START, [0] ENABLE_START
#define ADCPSR      S3C_REG32(0x01d40004)   // prescaler
#define ADCDAT      S3C_REG32(0x01d40008)   // 10-bit result
// ADCCON fields
#define ADCCON_ENABLE_START  (1u << 0)   // start one conversion; reads 1 until it begins
#define ADCCON_INPUT_SHIFT   2           // [4:2]: the input, AIN0..AIN7
#define ADCCON_SLEEP         (1u << 5)   // the converter in standby
#define ADCCON_FLAG          (1u << 6)   // the last conversion has finished
// ADCDAT fields
#define ADCDAT_RESULT        0x3ffu      // [9:0]

// --- PWM timers (0x01d50000) ------------------------------------------------------------------
#define TCFG0       S3C_REG32(0x01d50000)   // prescalers and dead zone
#define TCFG1       S3C_REG32(0x01d50004)   // dividers (MUX0..MUX5) and DMA request
#define TCON        S3C_REG32(0x01d50008)   // start, manual update, inverter, auto-reload
#define TCNTB0      S3C_REG32(0x01d5000c)
#define TCMPB0      S3C_REG32(0x01d50010)
#define TCNTO0      S3C_REG32(0x01d50014)
#define TCNTB1      S3C_REG32(0x01d50018)
#define TCMPB1      S3C_REG32(0x01d5001c)
#define TCNTO1      S3C_REG32(0x01d50020)
#define TCNTB2      S3C_REG32(0x01d50024)
#define TCMPB2      S3C_REG32(0x01d50028)
#define TCNTO2      S3C_REG32(0x01d5002c)
#define TCNTB3      S3C_REG32(0x01d50030)
#define TCMPB3      S3C_REG32(0x01d50034)
#define TCNTO3      S3C_REG32(0x01d50038)
#define TCNTB4      S3C_REG32(0x01d5003c)
#define TCMPB4      S3C_REG32(0x01d50040)
#define TCNTO4      S3C_REG32(0x01d50044)
#define TCNTB5      S3C_REG32(0x01d50048)   // timer 5 has no compare buffer
#define TCNTO5      S3C_REG32(0x01d5004c)
// TCFG0 fields: the prescalers
#define TCFG0_PRESCALER0_SHIFT  0        // timers 0 and 1
#define TCFG0_PRESCALER1_SHIFT  8        // timers 2 and 3
#define TCFG0_PRESCALER2_SHIFT  16       // timers 4 and 5
#define TCFG0_PRESCALER      0xffu       // each one's width
// TCFG1 fields: timer n's divider in MUXn, at bit 4n
#define TCFG1_MUX_SHIFT(n)   (4 * (n))
#define TCFG1_MUX            0xfu        // each one's width
#define TCFG1_DIV2           0u          // MUXn values
#define TCFG1_DIV16          3u
#define TCFG1_DIV32          4u          // timers 0..3 only
// TCON fields: timer n's control bits from TCON_SHIFT(n); timer 0's byte also holds the
// dead-zone enable.
#define TCON_SHIFT(n)        ((n) == 0 ? 0 : 4 * (n) + 4)
#define TCON_START           (1u << 0)
#define TCON_MANUAL_UPDATE   (1u << 1)
#define TCON_INVERTER        (1u << 2)
#define TCON_AUTO_RELOAD     (1u << 3)
#define TCON_AUTO_RELOAD_SHIFT  3
#define TCON_TIMER           0xfu        // a timer's four bits
#define TCON_TIMER0_BYTE     0xffu       // timer 0 and the dead zone
#define TCON_ALL_MANUAL_UPDATE  0x2222202u  // the manual-update bits of all six timers

// --- Real-time clock (0x01d70040; byte registers) ---------------------------------------------
#define RTCCON      S3C_REG8(0x01d70040)    // [0] RTCEN: BCD registers accessible
#define RTCALM      S3C_REG8(0x01d70050)    // alarm enables
#define ALMSEC      S3C_REG8(0x01d70054)
#define ALMMIN      S3C_REG8(0x01d70058)
#define ALMHOUR     S3C_REG8(0x01d7005c)
#define ALMDAY      S3C_REG8(0x01d70060)
#define ALMMON      S3C_REG8(0x01d70064)
#define ALMYEAR     S3C_REG8(0x01d70068)
#define RTCRST      S3C_REG8(0x01d7006c)    // round-second reset
#define BCDSEC      S3C_REG8(0x01d70070)
#define BCDMIN      S3C_REG8(0x01d70074)
#define BCDHOUR     S3C_REG8(0x01d70078)
#define BCDDAY      S3C_REG8(0x01d7007c)    // day of the month
#define BCDDATE     S3C_REG8(0x01d70080)    // day of the week, 1..7
#define BCDMON      S3C_REG8(0x01d70084)
#define BCDYEAR     S3C_REG8(0x01d70088)
#define TICNT       S3C_REG8(0x01d7008c)    // [7] tick interrupt enable, [6:0] tick count
// RTCCON fields
#define RTCCON_RTCEN         (1u << 0)   // the BCD registers open to reads and writes
// TICNT fields
#define TICNT_COUNT          0x7fu       // [6:0]: the tick's period, in 1/128 s, less one
#define TICNT_ENABLE         (1u << 7)   // the tick interrupt

// --- Clock and power management (0x01d80000) --------------------------------------------------
#define PLLCON      S3C_REG32(0x01d80000)   // MDIV [19:12], PDIV [9:4], SDIV [1:0]
#define CLKCON      S3C_REG32(0x01d80004)   // peripheral clocks [14:3], IDLE [2], SL_IDLE [1], STOP [0]
#define CLKSLOW     S3C_REG32(0x01d80008)
#define LOCKTIME    S3C_REG32(0x01d8000c)
// PLLCON fields
#define PLLCON_MDIV_SHIFT    12          // [19:12]
#define PLLCON_PDIV_SHIFT    4           // [9:4]
#define PLLCON_SDIV_SHIFT    0           // [1:0]
// CLKCON fields
#define CLKCON_IDLE          (1u << 2)   // into IDLE: the core's clock stops until an interrupt
#define CLKCON_PWM_TIMERS    (1u << 3)   // the clocks of the blocks, 1: on
#define CLKCON_BDMA          (1u << 7)
#define CLKCON_GPIO          (1u << 10)
#define CLKCON_ALL_CLOCKS    0x7ff8u     // [14:3]: every block's clock on
// CLKSLOW fields
#define CLKSLOW_VAL_SHIFT    0           // [3:0]: SLOW_VAL; SLOW_BIT [4] 0 keeps MCLK on the PLL

// --- Interrupt controller (0x01e00000) --------------------------------------------------------
#define INTCON      S3C_REG32(0x01e00000)   // [2] non-vectored, [1] IRQ line off, [0] FIQ line off
#define INTPND      S3C_REG32(0x01e00004)   // requests, whatever the mask
#define INTMOD      S3C_REG32(0x01e00008)   // 1: the source is an FIQ
#define INTMSK      S3C_REG32(0x01e0000c)   // 1: masked; bit 26 masks everything
#define I_PSLV      S3C_REG32(0x01e00010)   // slave priorities
#define I_PMST      S3C_REG32(0x01e00014)   // master priorities
#define I_CSLV      S3C_REG32(0x01e00018)   // slave priorities in force
#define I_CMST      S3C_REG32(0x01e0001c)   // master priorities in force
#define I_ISPR      S3C_REG32(0x01e00020)   // IRQ in service
#define I_ISPC      S3C_REG32(0x01e00024)   // IRQ pending clear: write 1 to end a source's request
#define F_ISPR      S3C_REG32(0x01e00038)   // FIQ in service
#define F_ISPC      S3C_REG32(0x01e0003c)   // FIQ pending clear
// INTCON fields
#define INTCON_FIQ_OFF       (1u << 0)   // F: the FIQ line off
#define INTCON_IRQ_OFF       (1u << 1)   // I: the IRQ line off
#define INTCON_NON_VECTORED  (1u << 2)   // V

// --- LCD controller (0x01f00000) --------------------------------------------------------------
#define LCDCON1     S3C_REG32(0x01f00000)   // LINECNT, CLKVAL, WLH, WDLY, MMODE, DISMODE, INV*, ENVID
#define LCDCON2     S3C_REG32(0x01f00004)   // LINEBLANK, HOZVAL, LINEVAL
#define LCDSADDR1   S3C_REG32(0x01f00008)   // MODESEL, LCDBANK, LCDBASEU
#define LCDSADDR2   S3C_REG32(0x01f0000c)   // BSWP, MVAL, LCDBASEL
#define LCDSADDR3   S3C_REG32(0x01f00010)   // OFFSIZE, PAGEWIDTH
#define REDLUT      S3C_REG32(0x01f00014)
#define GREENLUT    S3C_REG32(0x01f00018)
#define BLUELUT     S3C_REG32(0x01f0001c)
#define DP1_2       S3C_REG32(0x01f00020)   // dithering patterns of the grey levels
#define DP4_7       S3C_REG32(0x01f00024)
#define DP3_5       S3C_REG32(0x01f00028)
#define DP2_3       S3C_REG32(0x01f0002c)
#define DP5_7       S3C_REG32(0x01f00030)
#define DP3_4       S3C_REG32(0x01f00034)
#define DP4_5       S3C_REG32(0x01f00038)
#define DP6_7       S3C_REG32(0x01f0003c)
#define LCDCON3     S3C_REG32(0x01f00040)   // [0] SELFREF
#define DITHMODE    S3C_REG32(0x01f00044)
// LCDCON1 fields
#define LCDCON1_ENVID        (1u << 0)   // video output and control signals on
#define LCDCON1_DISMODE_4BIT_SINGLE  (1u << 5)
#define LCDCON1_CLKVAL_SHIFT 12          // [21:12]: VCLK = MCLK / (2 x CLKVAL)
// LCDCON2 fields
#define LCDCON2_LINEVAL_SHIFT   0        // [9:0]: lines less one
#define LCDCON2_HOZVAL_SHIFT    10       // [20:10]: data-line groups a line less one
#define LCDCON2_LINEBLANK_SHIFT 21
// LCDSADDR1 fields
#define LCDSADDR1_MODESEL_16GREY (2u << 27)  // 4 bits a pixel
#define LCDSADDR1_ADDRESS    0x7ffffffu  // LCDBANK [26:21] and LCDBASEU [20:0]: address bits 27..1
// LCDSADDR2 fields
#define LCDSADDR2_BSWP       (1u << 29)  // bytes swapped in each fetched word
#define LCDSADDR2_LCDBASEL   0x1fffffu   // [20:0]: address bits 21..1

// --- Internal SRAM (the cache's memory while the cache is off) --------------------------------
#define ISRAM_START  0x10000000
#define ISRAM_SIZE   0x2000

// --- Interrupt sources ------------------------------------------------------------------------
// The same bit in INTPND, INTMOD, INTMSK, I_ISPR, I_ISPC, F_ISPR and F_ISPC; its number is also
// the source's place in the RAM handler table.
#define BIT_ADC      (1u << 0)
#define BIT_RTC      (1u << 1)    // RTC alarm
#define BIT_UTXD1    (1u << 2)
#define BIT_UTXD0    (1u << 3)
#define BIT_SIO      (1u << 4)
#define BIT_IIC      (1u << 5)
#define BIT_URXD1    (1u << 6)
#define BIT_URXD0    (1u << 7)
#define BIT_TIMER5   (1u << 8)
#define BIT_TIMER4   (1u << 9)
#define BIT_TIMER3   (1u << 10)
#define BIT_TIMER2   (1u << 11)
#define BIT_TIMER1   (1u << 12)
#define BIT_TIMER0   (1u << 13)
#define BIT_UERR01   (1u << 14)   // errors of both UARTs
#define BIT_WDT      (1u << 15)
#define BIT_BDMA1    (1u << 16)
#define BIT_BDMA0    (1u << 17)
#define BIT_ZDMA1    (1u << 18)
#define BIT_ZDMA0    (1u << 19)
#define BIT_TICK     (1u << 20)   // RTC tick
#define BIT_EINT4567 (1u << 21)   // EINT4..7 together; EXTINTPND tells which
#define BIT_EINT3    (1u << 22)
#define BIT_EINT2    (1u << 23)
#define BIT_EINT1    (1u << 24)
#define BIT_EINT0    (1u << 25)
#define BIT_GLOBAL   (1u << 26)   // INTMSK only: masks every source
#define BIT_ALLMSK   (0x07ffffffu)

#endif
