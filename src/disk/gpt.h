// The GUID partition table of a disk, read-only: finds partition N through
// the header at sector 1 and its entry array, both checked by their CRC32.
// Only the primary table is read; a disk whose primary table is damaged is
// refused rather than guessed at.
#ifndef VORLAKEN_GPT_H
#define VORLAKEN_GPT_H

#include "base.h"

// The partition type of the one entry of a protective MBR.
constexpr uint8_t GPT_PROTECTIVE_TYPE = 0xEE;
// Partition numbers run from 1 to this (the usual array of 128 entries).
constexpr uint32_t GPT_MAX_PARTITION = 128;
// The only entry size this reader accepts.
constexpr uint32_t GPT_ENTRY_SIZE = 128;
// Entry attribute bit 2: a BIOS may boot the partition (what a GPT-aware
// boot MBR looks for).
constexpr uint64_t GPT_LEGACY_BIOS_BOOTABLE = uint64_t(1) << 2;

// The GPT header at sector 1, as far as it is read.
struct GptHeader {
    char signature[8];          // "EFI PART"
    le32 revision;              // 8
    le32 header_size;           // 12: bytes covered by header_crc
    le32 header_crc;            // 16: CRC32 of the header with this field 0
    le32 reserved;              // 20
    le32 my_lba[2];             // 24: 1 for the primary header
    le32 alternate_lba[2];      // 32
    le32 first_usable_lba[2];   // 40
    le32 last_usable_lba[2];    // 48
    uint8_t disk_guid[16];      // 56
    le32 entries_lba[2];        // 72: first sector of the entry array
    le32 entry_count;           // 80
    le32 entry_size;            // 84
    le32 entries_crc;           // 88: CRC32 of entry_count x entry_size bytes
};
static_assert(sizeof(GptHeader) == 92, "GptHeader layout");
static_assert(offsetof(GptHeader, header_crc) == 16, "header_crc");
static_assert(offsetof(GptHeader, entries_lba) == 72, "entries_lba");
static_assert(offsetof(GptHeader, entries_crc) == 88, "entries_crc");

// One entry of the array.
struct GptEntry {
    uint8_t type_guid[16];      // all zero: unused
    uint8_t unique_guid[16];    // 16
    le32 first_lba[2];          // 32
    le32 last_lba[2];           // 40: inclusive
    le32 attributes[2];         // 48
    uint8_t name[72];           // 56: UTF-16LE
};
static_assert(sizeof(GptEntry) == GPT_ENTRY_SIZE, "GptEntry layout");
static_assert(offsetof(GptEntry, first_lba) == 32, "first_lba");
static_assert(offsetof(GptEntry, attributes) == 48, "attributes");

// Reads 512-byte sector lba of the disk into buf; false when it cannot.
typedef bool (*DiskSectorReader)(void* context, uint64_t lba, uint8_t* buf);

enum class GptResult : uint8_t {
    ok,
    unreadable,       // a sector of the table could not be read
    no_header,        // no "EFI PART" header at sector 1 (or the disk is too short for one)
    bad_header,       // header size or position out of range
    bad_header_crc,
    bad_entry_size,   // entries of another size than 128 bytes
    bad_entry_array,  // the array does not lie on the disk, or has too many entries
    bad_entry_crc,
    no_partition,     // the entry is beyond the array or unused
    outside_disk,     // the partition's sectors do not lie on the disk
};

struct GptPartition {
    uint64_t first_lba;
    uint64_t sector_count;
    uint64_t attributes;
};

// True when sector 0 is a (protective or hybrid) MBR of a GPT disk: an entry
// of type EEh behind the 55AAh signature.
bool is_gpt_protective_mbr(const uint8_t* sector0);

// Finds partition number (1..GPT_MAX_PARTITION) of a disk of disk_sectors
// sectors. Every field read from the disk is checked against the disk's size
// before it is used; at most one sector is held at a time.
GptResult read_gpt_partition(DiskSectorReader read, void* context, uint64_t disk_sectors, uint32_t number,
                             GptPartition* out);

// What went wrong, as a phrase ("its header's CRC32 does not match").
const char* gpt_result_text(GptResult result);

// CRC32 (the reflected 0xEDB88320 polynomial of the GPT), continued from crc
// (start with 0).
uint32_t gpt_crc32(uint32_t crc, const uint8_t* data, size_t length);

#endif
