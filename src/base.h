// Basic types and helpers shared by every build of the core.
// The core compiles freestanding (the DOS build uses g++ -m16 against its own
// small runtime), so only C headers that the DOS runtime also provides are used.
#ifndef VORLAKEN_BASE_H
#define VORLAKEN_BASE_H

#include <stddef.h>
#include <stdint.h>

// Little-endian fields of on-disk and in-file records: byte arrays with
// alignment 1, so a record struct made of them has no padding on any host.
struct le16 {
    uint8_t b[2];
    uint16_t get() const { return uint16_t(b[0] | (uint16_t(b[1]) << 8)); }
    void set(uint16_t v) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); }
};
struct le32 {
    uint8_t b[4];
    uint32_t get() const {
        return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    }
    void set(uint32_t v) {
        b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); b[2] = uint8_t(v >> 16); b[3] = uint8_t(v >> 24);
    }
};
static_assert(sizeof(le16) == 2 && alignof(le16) == 1, "le16 layout");
static_assert(sizeof(le32) == 4 && alignof(le32) == 1, "le32 layout");

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }
inline uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void wr32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// Every sector this program reads or writes is 512 bytes.
constexpr uint32_t SECTOR_SIZE = 512;

// n rounded up to a whole sector, in unsigned 32-bit arithmetic (wraps for
// n > 0xFFFFFE00; callers that take n from outside check that first).
inline uint32_t round_up_512(uint32_t n) { return (n + 511u) & ~511u; }

// Plain ASCII upper-casing: only a to z change.
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Ends the process with exit status 1. Every fatal stop goes through here,
// after its message has been printed.
[[noreturn]] void fatal_exit();

// Called by fatal_exit, once, before the process ends: takes back what a
// command left half-done on the target (null while there is nothing).
extern void (*fatal_cleanup)();

#endif
