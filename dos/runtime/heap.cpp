// The heap of the DOS runtime: the part of the data segment between the
// end of the program's data and the stack. Every block has a 2-byte header
// that holds its length (header included, always even) and, in bit 0,
// whether it is in use; a header of 0 ends the heap.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtime.h"

namespace {

uint8_t* heap_start;

constexpr uint16_t IN_USE = 1;
constexpr uint32_t HEADER = 2;
// A remainder smaller than this stays with the block it was cut from.
constexpr uint32_t SMALLEST_BLOCK = 8;

uint16_t& header_of(uint8_t* block) { return *reinterpret_cast<uint16_t*>(block); }
uint16_t length_of(uint8_t* block) { return uint16_t(header_of(block) & ~IN_USE); }
bool in_use(uint8_t* block) { return (header_of(block) & IN_USE) != 0; }

// Joins the free blocks that follow a free block to it.
void join_following(uint8_t* block) {
    for (;;) {
        uint8_t* next = block + length_of(block);
        if (header_of(next) == 0 || in_use(next)) return;
        header_of(block) = uint16_t(length_of(block) + length_of(next));
    }
}

// Cuts block down to length bytes when the rest is worth a block of its own.
void cut(uint8_t* block, uint32_t length) {
    uint32_t rest = length_of(block) - length;
    if (rest < SMALLEST_BLOCK) return;
    header_of(block) = uint16_t(length | (header_of(block) & IN_USE));
    header_of(block + length) = uint16_t(rest);
    join_following(block + length);
}

// Block length for a request of size bytes; 0 when it cannot fit anyway.
uint32_t block_length(size_t size) {
    if (size > 0xFFF0u) return 0;
    return (uint32_t(size) + HEADER + 1u) & ~1u;
}

}  // namespace

void heap_init(void* start, void* end) {
    uintptr_t first = (uintptr_t(start) + 1u) & ~uintptr_t(1);
    uintptr_t last = uintptr_t(end) & ~uintptr_t(1);
    heap_start = reinterpret_cast<uint8_t*>(first);
    uint32_t length = uint32_t(last - first) - HEADER;
    header_of(heap_start) = uint16_t(length);
    header_of(heap_start + length) = 0;
}

extern "C" {

void* malloc(size_t size) {
    uint32_t need = block_length(size);
    if (need == 0 || !heap_start) return nullptr;
    for (uint8_t* block = heap_start; header_of(block) != 0; block += length_of(block)) {
        if (in_use(block)) continue;
        join_following(block);
        if (length_of(block) < need) continue;
        cut(block, need);
        header_of(block) |= IN_USE;
        return block + HEADER;
    }
    return nullptr;
}

void free(void* p) {
    if (!p) return;
    uint8_t* block = static_cast<uint8_t*>(p) - HEADER;
    header_of(block) &= uint16_t(~IN_USE);
    join_following(block);
}

void* calloc(size_t count, size_t size) {
    uint64_t total = uint64_t(count) * size;
    if (total > 0xFFFFu) return nullptr;
    void* p = malloc(size_t(total));
    if (p) memset(p, 0, size_t(total));
    return p;
}

void* realloc(void* p, size_t size) {
    if (!p) return malloc(size);
    uint32_t need = block_length(size);
    if (need == 0) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(p) - HEADER;

    {
        // Free blocks behind this one can be taken in place.
        uint8_t* next = block + length_of(block);
        while (header_of(next) != 0 && !in_use(next) && length_of(block) < need) {
            join_following(next);
            header_of(block) = uint16_t((length_of(block) + length_of(next)) | IN_USE);
            next = block + length_of(block);
        }
    }
    if (length_of(block) >= need) {
        cut(block, need);
        return p;
    }
    void* moved = malloc(size);
    if (!moved) return nullptr;
    memcpy(moved, p, length_of(block) - HEADER);
    free(p);
    return moved;
}

int abs(int v) { return v < 0 ? -v : v; }

}  // extern "C"
