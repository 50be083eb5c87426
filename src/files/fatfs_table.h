// The POSIX file services' view of the volume and its FAT: the geometry
// read from sector 0, the FAT through a write-back cache that lives for one
// call, cluster chains and the allocator.
#ifndef VORLAKEN_FATFS_TABLE_H
#define VORLAKEN_FATFS_TABLE_H

#include "base.h"
#include "fat/fat.h"

namespace fatfs {

// Normalised FAT values (12- and 16-bit marks widened as next_cluster does).
constexpr uint32_t CLUSTER_FREE = 0;
constexpr uint32_t CLUSTER_EOC = 0x0FFFFFFFu;

struct Volume {
    FatKind kind;
    uint32_t spc;            // sectors per cluster
    uint32_t fat_size;       // sectors per FAT
    uint32_t read_fat;       // first sector of the FAT that is read
    uint32_t first_copy;     // FAT copies written: first_copy .. +copy_count-1
    uint32_t copy_count;
    uint32_t fat_start;      // first sector of FAT copy 0
    uint32_t root_start;     // fixed root: first sector
    uint32_t root_entries;   // fixed root: entry count (0 on FAT32)
    uint32_t root_cluster;   // FAT32 root: first cluster
    uint32_t data_start;     // sector of cluster 2
    uint32_t max_cluster;    // highest cluster number of the volume
    uint32_t fsinfo;         // FSInfo sector, 0 when there is none (its
                             // signatures not checked yet)
};

// Starts a call: begins the journal, reads sector 0 and refuses what this
// code cannot work on safely; then starts the call's FAT cache.
bool mount(Volume& v);

inline uint32_t cluster_sector(const Volume& v, uint32_t c) { return v.data_start + (c - 2) * v.spc; }
inline uint32_t cluster_bytes(const Volume& v) { return v.spc * SECTOR_SIZE; }
inline bool is_data_cluster(const Volume& v, uint32_t c) { return c >= 2 && c <= v.max_cluster; }
inline bool is_end(uint32_t value) { return value >= FAT_END_OF_CHAIN; }

// The FAT entry of c, widened into the FAT32 range; CLUSTER_EOC after an
// I/O error (fat_failed tells).
uint32_t fat_get(uint32_t c);
// Sets the FAT entry of c (value in the FAT32 range; marks are narrowed).
void fat_set(uint32_t c, uint32_t value);
// An I/O error or a sector beyond the FAT was met in this call: nothing read
// since is to be trusted.
bool fat_failed();
// Trusts the cache again, to give back what a failed write allocated.
void fat_clear_failure();
// The last cluster handed out in this call (0: none); FSInfo's hint.
uint32_t fat_last_alloc();
void fat_note_alloc(uint32_t c);
// Writes back every changed FAT sector to each copy, and the FSInfo counts.
// The free count on the medium never says more than the FAT has free: it
// goes down (and is flushed) before FAT sectors that take clusters are
// written, and up only after a flush behind FAT sectors that free them.
bool fat_commit();
// Writes the changed FAT sectors from .. to (counted from the FAT's start)
// to each copy, ahead of fat_commit, which writes the rest; false after an
// I/O error.
bool fat_write_sectors(uint32_t from, uint32_t to);
// FAT sectors written by these services in this run: an open file's memo of
// its chain holds only while this stays the same.
uint32_t fat_write_count();

// Counts the clusters of the chain from first (0: none) and gives its last
// one; false when the chain is broken (a free, bad or out-of-range link, or
// a loop) or unreadable. *lead (when asked for) is how many clusters from
// first on follow each other without a gap.
bool walk_chain(const Volume& v, uint32_t first, uint32_t* count, uint32_t* last, uint32_t* lead = nullptr);
// Frees the chain from first, up to its end or the first link that names
// no data cluster; bounded by the cluster count.
void free_chain(const Volume& v, uint32_t first);
// Allocates up to need clusters and links them behind last (0: a new chain).
// Takes one run of consecutive free clusters when the volume has one: the
// clusters right behind last first, else the first run that fits; else free
// clusters wherever they are. Returns how many it got; *first_new is the
// first of them, and *one_run tells whether they follow each other. For a
// new chain, room (when larger than need) is how many clusters the file
// will grow to: the new chain starts where a run of room is free, if any.
// With in_run, only a run does: a new chain where room is free, more
// clusters only right behind last; else nothing is taken (0).
uint32_t allocate(const Volume& v, uint32_t last, uint32_t need, uint32_t* first_new, bool* one_run,
                  uint32_t room = 0, bool in_run = false);
// The first free cluster, 0 when there is none.
uint32_t first_free_cluster(const Volume& v);

}  // namespace fatfs

#endif
