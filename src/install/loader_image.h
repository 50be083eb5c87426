// The disk loader image: the built-in one, or the load module of an
// alternate loader EXE named on the command line.
#ifndef VORLAKEN_LOADER_IMAGE_H
#define VORLAKEN_LOADER_IMAGE_H

#include "base.h"

// Room for the alternate loader's name: 259 characters and the NUL.
constexpr size_t ALTERNATE_LOADER_PATH_SIZE = 260;
// Empty unless the user named an alternate loader.
extern char alternate_loader_path[ALTERNATE_LOADER_PATH_SIZE];

// The image of the current install attempt and its length rounded up to a
// whole sector; the bytes from the image's end up to loader_size are zero.
extern uint8_t* loader_image;
extern uint32_t loader_size;

// The largest load module an EXE header can describe: 65535 pages of 512
// bytes. It is kept in memory in one piece; the DOS build, with one 64 KiB
// data segment, stops with "Out of memory" for a module it cannot hold.
constexpr uint32_t MAX_LOADER_SIZE = 0xFFFFu * 512u;

// The fields of the 64-byte header of a DOS EXE file that are looked at.
struct ExeHeader {
    le16 signature;          // 0: "MZ"
    le16 last_page_bytes;    // 2: bytes used in the last 512-byte page, 0 = all
    le16 page_count;         // 4: 512-byte pages, the last one included
    le16 relocation_count;   // 6: must be 0
    le16 header_paragraphs;  // 8: the load module starts at this * 16
    uint8_t rest[54];
};
static_assert(sizeof(ExeHeader) == 64, "ExeHeader layout");
constexpr uint16_t EXE_SIGNATURE = 0x5A4D;

// Fills loader_image and loader_size from alternate_loader_path, or from the
// built-in loader when it is empty. Every refusal prints its message and
// ends the process with status 1.
void load_disk_loader(const char* alternate_path);

// True when sector (512 bytes) is a boot sector that an install wrote: one
// of the built-in loader (by its OEM name), or of the loader now in
// loader_image.
bool is_loader_boot_sector(const uint8_t* sector);

#endif
