// Test seam over the C library's termios calls, for test programs that link it.
#pragma once

namespace termios_hook {

// A pseudo-terminal forces 8 data bits and no parity whatever is asked. While this is on,
// the data-bit and parity bits last applied to a descriptor are read back as applied, as a
// UART keeps them.
void keepFrameBits(bool on);

// Makes the `n`-th attribute change from now on fail with EIO (1: the next one); 0 disarms.
void failSetAttr(int n);

// Both of the above off, nothing remembered.
void reset();

}  // namespace termios_hook
