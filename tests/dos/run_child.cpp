/*
 * Copies our own command tail out of the PSP, drops the tool's operands, and runs the program
 * through DOS EXEC (4B00h) with the caller's hook installed only around that call, then reads the
 * child's status with 4Dh. The static tail buffer must stay in place through EXEC, since the
 * parameter block points at it.
 */
#include "run_child.h"

#include <stdio.h>
#include <string.h>

#include "runtime/dosint.h"

namespace {

// EXEC's parameter block for load and run.
struct ExecBlock {
    uint16_t environment;  // 0: a copy of ours
    uint16_t tail_offset, tail_segment;
    uint16_t fcb1_offset, fcb1_segment;
    uint16_t fcb2_offset, fcb2_segment;
} __attribute__((packed));

char tail[128];

uint8_t peek_far(uint16_t segment, uint16_t offset) {
    uint8_t value;
    // Loads the segment into FS to read a byte outside our data segment, here the PSP.
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(segment), "b"(offset));
    return value;
}

// The child's command tail: ours without its first `skip` words, as typed.
void child_tail(int skip) {
    unsigned length = peek_far(psp_segment, 0x80);
    // The cap of 126 leaves room for the length byte and the closing CR in tail.
    if (length > 126) length = 126;
    char own[128];
    for (unsigned i = 0; i < length; ++i) own[i] = char(peek_far(psp_segment, uint16_t(0x81 + i)));
    own[length] = '\0';
    const char* p = own;
    // Example: " /T X.EXE A" with skip 2 leaves " A", so tail becomes length 2, " A", CR.
    for (int i = 0; i < skip; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    size_t n = strlen(p);
    tail[0] = char(n);
    memcpy(tail + 1, p, n);
    tail[1 + n] = '\r';
}

}  // namespace

int run_child(const char* tool, int argc, char** argv, void (*install)(), void (*remove)()) {
    return run_child_from(tool, 1, argc, argv, install, remove);
}

int run_child_from(const char* tool, int first, int argc, char** argv, void (*install)(), void (*remove)()) {
    if (argc <= first) {
        printf("usage: %s PROGRAM.EXE [arguments]\n", tool);
        return 255;
    }
    child_tail(first);
    ExecBlock block = {0, near_offset(tail), data_segment(), 0x5C, psp_segment, 0x6C, psp_segment};
    DosRegs r = dos_regs(0x4B00);
    r.dx = near_offset(argv[first]);
    r.bx = near_offset(&block);
    // Remove runs before the carry check, so a failed EXEC also unhooks.
    install();
    dos_int21(&r);
    remove();
    if (r.flags & CARRY_FLAG) {
        printf("%s: cannot run %s, DOS error %u\n", tool, argv[first], unsigned(r.ax & 0xFFFF));
        return 255;
    }
    r = dos_regs(0x4D00);  // the child's exit status
    dos_int21(&r);
    return int(r.ax & 0xFF);
}
