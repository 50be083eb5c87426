// The application image file (.QVB): its checks, its header block and the
// classification of its sections.
#ifndef VORLAKEN_APPIMAGE_H
#define VORLAKEN_APPIMAGE_H

#include <stdio.h>

#include "base.h"

// The 24 bytes at the start of the file.
struct ImageFileHeader {
    le32 header_size;        // 0: must be 24; the section data start here
    char magic[8];           // 4: "Quva02" and a NUL
    le32 app_header_offset;  // 12: where the AppHeader block lies in the file
    le32 app_header_size;    // 16: its length in bytes
    uint8_t reserved[4];     // 20
};
static_assert(sizeof(ImageFileHeader) == 24, "ImageFileHeader layout");
static_assert(offsetof(ImageFileHeader, app_header_offset) == 12, "app_header_offset");

// One entry of the section table.
struct SectionEntry {
    uint8_t flags;        // 0: kind in bits 0..4, SECTION_PRESENT
    uint8_t link;         // 1: for kinds 8 and 16, the entry whose kind this takes
    uint8_t reserved[2];  // 2
    le32 file_size;       // 4: data bytes stored in the file
    le32 mem_size;        // 8: bytes the section occupies in target memory
    le32 address;         // 12: physical load address
};
static_assert(sizeof(SectionEntry) == 16, "SectionEntry layout");
static_assert(offsetof(SectionEntry, address) == 12, "SectionEntry address");

// The fixed part of the AppHeader block; the section table follows it.
struct AppHeader {
    uint8_t reserved0[2];
    uint8_t version;         // 2: must be 3
    uint8_t section_count;   // 3
    uint8_t reserved1[56];   // 4
};
static_assert(sizeof(AppHeader) == 60, "AppHeader layout");
constexpr uint32_t SECTION_TABLE_OFFSET = 60;

constexpr uint32_t IMAGE_FILE_HEADER_SIZE = 24;
constexpr uint8_t APP_HEADER_VERSION = 3;
constexpr uint8_t SECTION_PRESENT = 0x20;   // the section's data are in the file
constexpr uint8_t SECTION_KIND_MASK = 0x1F;
constexpr uint8_t KIND_BOOT_CODE = 1;
constexpr uint8_t KIND_BOOT_DATA = 2;
constexpr uint8_t KIND_LINK_A = 8;          // takes the kind of entry `link`
constexpr uint8_t KIND_HEADER = 9;
constexpr uint8_t KIND_LINK_B = 16;         // takes the kind of entry `link`
constexpr uint8_t KIND_DISK_BUFFER = 17;
constexpr uint8_t KIND_INVALID = 0xFF;      // a link outside the table or in a cycle

// Present sections below this address would overwrite the interrupt vector
// table and the BIOS data area at boot.
constexpr uint32_t LOWEST_SECTION_ADDRESS = 0x600;

// The largest AppHeader block whose length still rounds up to whole
// sectors in 32 bits. (The DOS build, with one 64 KiB segment for all its
// data, cannot allocate a block of more than about 64 KiB and stops there
// with the allocation's own message.)
constexpr uint32_t MAX_APP_HEADER_SIZE = 0xFFFFFE00u;

constexpr int MAX_SECTIONS = 255;

struct ApplicationImage {
    FILE* file;                           // open for reading; the install closes it
    uint8_t* header;                      // the AppHeader block, zero-filled to whole sectors
    uint32_t header_size;                 // app_header_size
    uint32_t header_buffer_size;          // app_header_size rounded up to 512
    uint32_t data_offset[MAX_SECTIONS + 1];
    int boot_code_entry;
    int boot_data_entry;
    int header_entry;
    int disk_buffer_entry;
    uint32_t sections_size;               // present sections, each rounded up to 512
};

inline uint8_t app_section_count(const uint8_t* header) { return header[3]; }
inline SectionEntry* app_section(uint8_t* header, int index) {
    return reinterpret_cast<SectionEntry*>(header + SECTION_TABLE_OFFSET + 16u * uint32_t(index));
}
inline const SectionEntry* app_section(const uint8_t* header, int index) {
    return reinterpret_cast<const SectionEntry*>(header + SECTION_TABLE_OFFSET + 16u * uint32_t(index));
}

// The resolved kind of entry index of a table of count entries: links of
// kinds 8 and 16 are followed to the first entry of another kind.
// KIND_INVALID when a link leaves the table or the links form a cycle.
uint8_t section_kind(const uint8_t* header, int count, int index);

// Opens and checks the application image file at path and reads its header
// block. Returns only when every check has passed; every refusal prints its
// message and ends the process with status 1.
void read_application_image(const char* path, ApplicationImage* image);

#endif
