// src/fat: the read-only FAT logic that every build shares, the DOS build's
// included: the volume's geometry from its boot sector, cluster chains and
// the search of the root directory. It reads the volume only through the
// sector device of platform.h and uses nothing else of the program; the
// install (src/install) and the file services (src/files) use it.
//
// FAT geometry and cluster chains, read-only: the BIOS parameter block of the
// target volume's boot sector, the FAT kind, and single FAT entry lookups.
#ifndef VORLAKEN_FAT_H
#define VORLAKEN_FAT_H

#include "base.h"

// The boot sector fields this program reads, at their fixed offsets.
struct BiosParamBlock {
    uint8_t jump[3];
    char oem_name[8];              // 3
    le16 bytes_per_sector;         // 11
    uint8_t sectors_per_cluster;   // 13
    le16 reserved_sectors;         // 14: the first FAT starts here
    uint8_t fat_count;             // 16
    le16 root_entries;             // 17: fixed root directory (0 on FAT32)
    le16 total_sectors_16;         // 19: 0 when the 32-bit field holds it
    uint8_t media;                 // 21
    le16 fat_size_16;              // 22: sectors per FAT, 0 on FAT32
    le16 sectors_per_track;        // 24: CHS geometry, read by the loader
    le16 head_count;               // 26
    le32 hidden_sectors;           // 28: sectors in front of the volume
    le32 total_sectors_32;         // 32
    le32 fat_size_32;              // 36: sectors per FAT on FAT32
    le16 ext_flags;                // 40
    le16 fs_version;               // 42
    le32 root_cluster;             // 44: first cluster of the FAT32 root
    le16 fs_info_sector;           // 48
    le16 backup_boot_sector;       // 50
};
static_assert(sizeof(BiosParamBlock) == 52, "BiosParamBlock layout");
static_assert(offsetof(BiosParamBlock, bytes_per_sector) == 11, "bytes_per_sector");
static_assert(offsetof(BiosParamBlock, sectors_per_cluster) == 13, "sectors_per_cluster");
static_assert(offsetof(BiosParamBlock, reserved_sectors) == 14, "reserved_sectors");
static_assert(offsetof(BiosParamBlock, fat_count) == 16, "fat_count");
static_assert(offsetof(BiosParamBlock, root_entries) == 17, "root_entries");
static_assert(offsetof(BiosParamBlock, total_sectors_16) == 19, "total_sectors_16");
static_assert(offsetof(BiosParamBlock, fat_size_16) == 22, "fat_size_16");
static_assert(offsetof(BiosParamBlock, sectors_per_track) == 24, "sectors_per_track");
static_assert(offsetof(BiosParamBlock, head_count) == 26, "head_count");
static_assert(offsetof(BiosParamBlock, hidden_sectors) == 28, "hidden_sectors");
static_assert(offsetof(BiosParamBlock, total_sectors_32) == 32, "total_sectors_32");
static_assert(offsetof(BiosParamBlock, fat_size_32) == 36, "fat_size_32");
static_assert(offsetof(BiosParamBlock, root_cluster) == 44, "root_cluster");

inline const BiosParamBlock* bpb_of(const uint8_t* boot_sector) {
    return reinterpret_cast<const BiosParamBlock*>(boot_sector);
}

enum class FatKind : uint8_t { FAT12 = 0, FAT16 = 1, FAT32 = 2 };

// Cluster-count thresholds of the FAT file system: fewer than 4085 clusters
// is FAT12, fewer than 65525 is FAT16, anything more FAT32.
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;

// FAT entry values from here on are bad-cluster or end-of-chain marks, in the
// 28-bit range that next_cluster returns for every kind.
constexpr uint32_t FAT_BAD_CLUSTER = 0x0FFFFFF7u;
constexpr uint32_t FAT_END_OF_CHAIN = 0x0FFFFFF8u;

// Sector 0 of the target volume (or, during a restore, the saved boot sector).
// Both buffers are 512 bytes; they start out as static storage, and a build
// whose transfers need buffers of its own choice points them elsewhere at
// start-up (the DOS build: blocks that do not cross a 64 KiB boundary).
extern uint8_t* boot_sector_buffer;
// The one buffer through which every FAT and directory sector is read.
extern uint8_t* sector_buffer;
// Set by the install procedure from fat_kind right after sector 0 is read.
extern FatKind volume_fat_kind;

// Root directory sectors for the cluster count: root_entries * 32 rounded up
// to whole sectors (bytes_per_sector of the volume).
uint32_t root_dir_sectors(const uint8_t* boot_sector);
// Sectors per FAT: fat_size_16 when it is not 0, else fat_size_32.
uint32_t fat_size_sectors(const uint8_t* boot_sector);
// First sector of the FAT that is in use: FAT 0, or on FAT32 with
// mirroring off (ext_flags bit 7) the FAT numbered in ext_flags bits 0-3,
// which the file system then keeps alone. check_volume_geometry refuses a
// number beyond the FAT count.
uint32_t active_fat_start(const uint8_t* boot_sector);
// Number of data clusters of the volume (0 when sectors_per_cluster is 0 or
// the fields leave no data area).
uint32_t data_cluster_count(const uint8_t* boot_sector);

// The FAT kind of the volume, decided by its cluster count alone.
FatKind fat_kind(const uint8_t* boot_sector);

// The FAT entry of cluster from the FAT that starts at fat_start (callers
// pass active_fat_start).
// Reads FAT sectors into sector_buffer unless loaded_sector already names
// the one needed, and updates loaded_sector with each read.
uint32_t next_cluster(uint32_t cluster, uint32_t& loaded_sector, uint32_t fat_start);

// A walk up the FAT that reads adjacent FAT sectors in one transfer
// where it may: the sectors from ahead_first to ahead_last (relative to the
// FAT's start, both included) are those the caller knows it will need, and
// only within them does a read take in the sectors after the one asked for
// (up to fat_run_buffer_sectors at once). Everywhere else one sector is read
// at a time. Nothing is kept beyond one walk.
constexpr uint32_t FAT_RUN_SECTORS = 8;
// The walk's buffer: FAT_RUN_SECTORS of static storage at first. A build
// with memory to spare points it at a larger block when it opens the target
// (POSIX: 64 sectors), so that a walk over a long run or the whole FAT takes
// fewer, longer transfers; one walk at a time uses it.
extern uint8_t* fat_run_buffer;
extern uint32_t fat_run_buffer_sectors;
// Memory of sectors * 512 bytes that the walks read into from now on, in
// the place of their buffer when it holds more (the install lends the copy's
// buffer, idle between the copy and the read-back); null gives them their
// buffer back. Called between walks only.
void lend_fat_run_buffer(uint8_t* data, uint32_t sectors);
struct FatRun {
    uint32_t fat_start;
    uint32_t ahead_first, ahead_last;
    uint32_t loaded_first, loaded_count;  // FAT sectors in the walk's buffer
};
// Starts a walk over the FAT at fat_start of fat_sectors sectors that will
// look at the entries of the clusters from first_cluster on, count of them
// (0 when not known: no sector is read ahead).
void begin_fat_run(FatRun& run, uint32_t fat_start, uint32_t fat_sectors, uint32_t first_cluster, uint32_t count);
// The byte at offset from the FAT's start, read in if it is not loaded.
uint8_t fat_run_byte(FatRun& run, uint32_t offset);
// The FAT entry of cluster, as next_cluster gives it.
uint32_t fat_run_entry(FatRun& run, uint32_t cluster);
// The number of clusters from first on, below end, whose FAT entries each
// name the cluster after them: the walk stops at the first entry that does
// not (or at end). Reads FAT sectors as fat_run_byte does.
uint32_t fat_run_linked_count(FatRun& run, uint32_t first, uint32_t end);

// Checks the fields this program relies on before anything is read through
// them: a cluster size, a reserved sector in front of the FAT, at least one
// FAT of non-zero size that has an entry for every cluster, an active FAT
// that is one of them, a data area that does not wrap, and a FAT32 root
// that lies on the volume where its own fields say.
// Returns a message naming what is wrong, or null when the volume is usable.
const char* check_volume_geometry(const uint8_t* boot_sector);

#endif
