// The root directory of the volume for the POSIX file services: its
// entries and slots, long names gathered from their entries, search, new
// entries with their short aliases, and growth of a FAT32 root.
#ifndef VORLAKEN_FATFS_DIR_H
#define VORLAKEN_FATFS_DIR_H

#include <time.h>

#include "base.h"
#include "files/fatfs_names.h"
#include "files/fatfs_table.h"
#include "fat/rootdir.h"

namespace fatfs {

// Directory sectors read at once when a walk needs the next one.
constexpr uint32_t DIR_RUN_SECTORS = 8;

// Where the root directory's entries lie; keeps its place in a FAT32 root
// chain so that a walk in ascending order reads each FAT link once.
struct RootDir {
    const Volume* v;
    uint32_t chain_index;  // FAT32: cluster number chain_index of the chain ...
    uint32_t cluster;      // ... is cluster
    uint32_t last_cluster;  // FAT32: the chain's last cluster, once seen
    // Directory sectors buf_sector on, buf_count of them, read in one
    // transfer as far as they follow each other (the fixed root, a cluster
    // of a FAT32 root); slot_sector holds the slot read last.
    uint32_t buf_sector, buf_count, slot_sector;
    bool buf_valid;
    uint8_t buf[DIR_RUN_SECTORS * SECTOR_SIZE];
};

void root_begin(RootDir& r, const Volume& v);

enum class Slot { OK, END, BROKEN };

// Entry slot of the root directory (END past its end, BROKEN when it cannot
// be read); writes go to the volume at once, journalled.
Slot read_slot(RootDir& r, uint32_t slot, DirEntry* e);
bool write_slot(RootDir& r, uint32_t slot, const DirEntry* e);

// One file or directory of the root, with its long name when it has one.
struct Found {
    uint32_t slot;      // the short entry
    uint32_t lfn_slot;  // its first long-name entry (slot when it has none)
    DirEntry e;
    bool has_long;
    char long_name[MAX_LONG_NAME + 1];
    char short_name[13];
};

// Calls visit(f, context) for each entry in directory order (long-name
// entries are gathered into the entry they belong to) until visit returns
// true. OK when the walk ran to the end or visit stopped it, BROKEN when the
// root could not be read.
Slot scan_root_with(RootDir& r, bool (*visit)(const Found&, void*), void* context);

// The same with any callable visit(const Found&).
template <class Visit>
Slot scan_root(RootDir& r, Visit visit) {
    return scan_root_with(
        r, [](const Found& f, void* context) { return (*static_cast<Visit*>(context))(f); }, &visit);
}

// Whether f is called name, by its short or its long name, in any case.
bool names_file(const Found& f, const char* name);
// Finds the entry called name (short or long, any case); volume labels are
// never found.
bool find_entry(RootDir& r, const char* name, Found* out);

uint32_t entry_cluster(const Volume& v, const DirEntry& e);
void set_entry_cluster(DirEntry& e, uint32_t c);
// An entry whose cluster is no data cluster, or that has data but no
// cluster, is corrupt.
bool entry_sane(const Volume& v, const DirEntry& e);
// The time every stamp of this run is taken from: SOURCE_DATE_EPOCH (seconds
// since 1970, in UTC) when the environment sets it to a whole number, so
// that identical runs give identical volumes; else the clock. *utc tells
// which.
time_t stamp_clock(bool* utc);
// The date and time of stamp_clock in FAT form, local time for the clock
// and UTC for SOURCE_DATE_EPOCH (1980-01-01 for a time before it).
void stamp_now(uint16_t* date, uint16_t* time_of_day);
// Sets the write and access stamps to now.
void touch(DirEntry& e);

// Writes the entries of a file called name whose short entry is like e:
// long-name entries when name is no plain 8.3 name, with a short alias
// made unique by "~N", into free slots (the old entries of a renamed file,
// old_from to old_to, may be reused; when they are as many as the new ones,
// the new ones take their places). The new entries are *first to *slot, the
// last one the short entry.
bool write_named_entry(RootDir& r, const char* name, DirEntry e, uint32_t old_from, uint32_t old_to, uint32_t* first,
                       uint32_t* slot);
// Marks slots from..to deleted, except those from keep_from to keep_to.
bool delete_slots(RootDir& r, uint32_t from, uint32_t to, uint32_t keep_from, uint32_t keep_to);

}  // namespace fatfs

#endif
