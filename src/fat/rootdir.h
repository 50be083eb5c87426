// Root directory search and the placement check of the boot image file.
#ifndef VORLAKEN_ROOTDIR_H
#define VORLAKEN_ROOTDIR_H

#include "base.h"

// One 32-byte FAT directory entry.
struct DirEntry {
    char name[11];               // 8.3, blank-padded, upper case
    uint8_t attributes;          // 11
    uint8_t nt_reserved;         // 12
    uint8_t create_time_tenth;   // 13
    le16 create_time;            // 14
    le16 create_date;            // 16
    le16 access_date;            // 18
    le16 first_cluster_high;     // 20
    le16 write_time;             // 22
    le16 write_date;             // 24
    le16 first_cluster_low;      // 26
    le32 file_size;              // 28
};
static_assert(sizeof(DirEntry) == 32, "DirEntry layout");
static_assert(offsetof(DirEntry, first_cluster_high) == 20, "first_cluster_high");
static_assert(offsetof(DirEntry, first_cluster_low) == 26, "first_cluster_low");

// Directory entry attribute bits, the same in the DOS and Windows file
// systems.
constexpr uint8_t FAT_ATTR_READ_ONLY = 0x01;
constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
constexpr uint8_t FAT_ATTR_VOLUME = 0x08;
constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;
// Read-only, hidden, system and volume together mark a long-name entry.
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;

constexpr uint32_t DIR_ENTRIES_PER_SECTOR = SECTOR_SIZE / sizeof(DirEntry);

// The 11-byte directory name of the last component of path ("X:\NAME.EXT").
// key must have room for 12 bytes; the first 11 are the key.
void make_name_key(const char* path, char* key);

// Hands every entry of the root directory, in order and free ones included,
// to visit until it returns false. Reads through sector_buffer; ends the
// process on a FAT32 root chain that leaves the volume or loops.
typedef bool (*RootVisitor)(const DirEntry* entry, void* context);
void walk_root_directory(RootVisitor visit, void* context);

// Copies the root directory entry of path to dest; ends the process with
// "Unable to find file %s on target drive\n" when there is none.
void find_root_entry(DirEntry* dest, const char* path);

// Length of the run of consecutive cluster numbers from first_cluster on,
// the first included; 0 for first cluster 0. expected_clusters, when not 0,
// is the length the caller expects: the FAT sectors with those entries are
// read in multi-sector transfers, and no other sector ahead of need.
uint32_t count_contiguous_clusters(uint32_t fat_start, uint32_t first_cluster, uint32_t expected_clusters = 0);

// The first cluster of path when its leading run holds required_size bytes,
// else -1.
int32_t locate_contiguous_file(const char* path, const uint8_t* boot_sector, uint32_t required_size);

#endif
