// Start-up and end of the DOS program: the DOS version, the heap, the
// arguments from the command tail in the program segment prefix and the
// program's own path from the environment, then main, then exit.
#include <stdio.h>
#include <stdlib.h>

#include "dosint.h"
#include "runtime.h"

int main(int argc, char** argv);

uint16_t psp_segment;
unsigned dos_version_number;

// Symbols of the linker script: the end of the program's data, and the
// lowest address the stack may reach.
extern "C" uint8_t __bss_end[];
extern "C" uint8_t __stack_limit[];

namespace {

// Where the command tail lies in the program segment prefix: a length byte,
// then at most 127 characters ended by a carriage return.
constexpr uint16_t PSP_TAIL = 0x80;
constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr unsigned TAIL_MAX = 126;

// Room for the program's path: 255 characters and the NUL.
constexpr unsigned PROGRAM_PATH_SIZE = 256;
// Arguments cut from a tail of at most 126 characters, program path and
// end marker included.
constexpr unsigned ARGV_SIZE = TAIL_MAX / 2 + 3;

char tail[TAIL_MAX + 1];
char program_path[PROGRAM_PATH_SIZE];
char* arguments[ARGV_SIZE];

uint8_t peek_far(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(value) : "r"(segment), "b"(offset));
    return value;
}

uint16_t peek_far16(uint16_t segment, uint16_t offset) {
    return uint16_t(peek_far(segment, offset) | (peek_far(segment, uint16_t(offset + 1)) << 8));
}

// The program's path as DOS put it behind the environment strings (DOS 3
// and later): the strings end with an empty one, then a count word, then
// the path. Empty when DOS gives none.
void read_program_path() {
    uint16_t env = peek_far16(psp_segment, PSP_ENVIRONMENT);
    if (env == 0 || dos_version_number < 300) return;
    uint16_t at = 0;
    // The environment block is at most 32 KiB.
    while (at < 0x8000 && !(peek_far(env, at) == 0 && peek_far(env, uint16_t(at + 1)) == 0)) ++at;
    if (at >= 0x8000) return;
    at = uint16_t(at + 2);
    if (peek_far16(env, at) == 0) return;
    at = uint16_t(at + 2);
    for (unsigned i = 0; i + 1 < PROGRAM_PATH_SIZE; ++i) {
        char c = char(peek_far(env, uint16_t(at + i)));
        program_path[i] = c;
        if (c == '\0') return;
    }
    program_path[PROGRAM_PATH_SIZE - 1] = '\0';
}

// Splits the command tail in place: blanks and tabs separate arguments, and
// double quotes group what stands between them into the argument they are
// part of (the quotes themselves are dropped). Returns the count, path
// included.
int split_tail() {
    unsigned length = peek_far(psp_segment, PSP_TAIL);
    if (length > TAIL_MAX) length = TAIL_MAX;
    unsigned n = 0;
    for (; n < length; ++n) {
        char c = char(peek_far(psp_segment, uint16_t(PSP_TAIL + 1 + n)));
        if (c == '\r') break;
        tail[n] = c;
    }
    tail[n] = '\0';

    int argc = 0;
    arguments[argc++] = program_path;
    char* in = tail;
    for (;;) {
        while (*in == ' ' || *in == '\t') ++in;
        if (*in == '\0') break;
        // The argument is rebuilt in place: dropping the quotes only ever
        // moves characters towards the start.
        char* out = in;
        arguments[argc++] = out;
        bool quoted = false;
        for (; *in; ++in) {
            if (*in == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (*in == ' ' || *in == '\t')) break;
            *out++ = *in;
        }
        bool more = *in != '\0';
        *out = '\0';
        if (!more) break;
        ++in;
    }
    arguments[argc] = nullptr;
    return argc;
}

}  // namespace

extern "C" [[noreturn]] void dos_start() {
    DosRegs r = dos_regs(0x3000);
    dos_int21(&r);
    dos_version_number = (r.ax & 0xFF) * 100u + ((r.ax >> 8) & 0xFF);
    heap_init(__bss_end, __stack_limit);
    read_program_path();
    int argc = split_tail();
    exit(main(argc, arguments));
}

extern "C" void exit(int status) {
    DosRegs r = dos_regs(uint16_t(0x4C00 | (status & 0xFF)));
    dos_int21(&r);
    for (;;) {}
}

// 64-bit division for the few 64-bit quotients of the FAT geometry checks:
// the compiler calls these, and there is no libgcc for 16-bit code.
extern "C" uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t* remainder) {
    uint64_t q = 0, r = 0;
    if (d == 0) {
        if (remainder) *remainder = 0;
        return 0;  // never asked for: every divisor is checked first
    }
    for (int bit = 63; bit >= 0; --bit) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= d) {
            r -= d;
            q |= uint64_t(1) << bit;
        }
    }
    if (remainder) *remainder = r;
    return q;
}

extern "C" uint64_t __udivdi3(uint64_t n, uint64_t d) { return __udivmoddi4(n, d, nullptr); }

extern "C" uint64_t __umoddi3(uint64_t n, uint64_t d) {
    uint64_t r;
    __udivmoddi4(n, d, &r);
    return r;
}
