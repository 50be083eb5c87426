// What the DOS build's start-up, sector device and file services share.
#ifndef VORLAKEN_DOS_PLATFORM_H
#define VORLAKEN_DOS_PLATFORM_H

#include "base.h"

// A block of size bytes from the heap whose physical address range does not
// cross a 64 KiB boundary, so that DOS can hand it to the DMA controller.
// Prints "out of heap space" and ends the program when the heap has none.
void* alloc_dma_safe(uint32_t size);

// Level-0 lock of the target volume with the given permissions, and its
// release; both only for C: and later, and neither outcome is examined.
void lock_volume(uint16_t permissions);
void unlock_volume();

#endif
