// Calls into DOS from the runtime and the DOS platform layer.
#ifndef VORLAKEN_DOS_DOSINT_H
#define VORLAKEN_DOS_DOSINT_H

#include <stdint.h>

// The registers handed to a DOS service and read back after it. Only the
// low 16 bits of each count; the high halves are passed through unchanged.
struct DosRegs {
    uint32_t ax, bx, cx, dx, si, di;  // 0, 4, 8, 12, 16, 20
    uint16_t ds, es;                  // 24, 26
    uint16_t flags;                   // 28: the flags DOS returned
};
static_assert(sizeof(DosRegs) == 32, "DosRegs layout: dosint.S reads it by offset");

constexpr uint16_t CARRY_FLAG = 0x0001;

extern "C" {
// INT 21h, INT 25h (absolute disk read) and INT 26h (absolute disk write)
// with the registers of r; r receives the registers and flags after the
// call. The two disk interrupts leave the caller's flags on the stack,
// which these remove; every register the compiler relies on is kept.
void dos_int21(DosRegs* r);
void dos_int25(DosRegs* r);
void dos_int26(DosRegs* r);
}

// The segment of the program's data (DS = ES = SS).
inline uint16_t data_segment() {
    uint16_t seg;
    asm volatile("movw %%ds, %0" : "=r"(seg));
    return seg;
}

// Near data pointers are offsets in the data segment.
inline uint16_t near_offset(const void* p) { return uint16_t(uint32_t(p)); }

// Registers for a service of INT 21h with AX = ax, all segments ours.
inline DosRegs dos_regs(uint16_t ax) {
    DosRegs r = {};
    r.ax = ax;
    r.ds = r.es = data_segment();
    return r;
}

// Segment of the program segment prefix, set at start-up.
extern uint16_t psp_segment;

// DOS's version as major * 100 + minor (7.10 gives 710), read at start-up.
extern unsigned dos_version_number;

// Sets errno from a DOS error code (INT 21h with carry set).
void set_errno_from_dos(unsigned dos_error);

#endif
