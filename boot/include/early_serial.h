// Choice of the early serial console from the boot command line
// ("earlyprintk", then "console") and set-up of an 8250-class UART.
#pragma once

#include "types.h"

// Register offsets from the UART's I/O base.
enum : int {
    UART_TX = 0,  // transmit holding; divisor latch low while DLAB is set
    UART_DLL = 0,
    UART_IER = 1, // interrupt enable; divisor latch high while DLAB is set
    UART_DLM = 1,
    UART_FCR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
};

constexpr u8 UART_LCR_DLAB = 0x80;
constexpr int UART_CLOCK_BAUD = 115200;
constexpr int UART_DEFAULT_BAUD = 9600;
constexpr int UART_COM1 = 0x3f8;
constexpr int UART_COM2 = 0x2f8;

// Reads the command line of current_boot_params and programs the chosen
// port; sets uart_base (console.h) when one is chosen.
void early_console_init();
// Programs 8N1, no interrupts, FIFOs off, DTR and RTS, and the divisor
// 115200 / baud, then sets uart_base = port. baud must be nonzero.
void uart_init(int port, int baud);
