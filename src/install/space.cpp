#include "install/space.h"

#include <stdio.h>
#include <string.h>

#include "install/install.h"
#include "platform.h"
#include "volume/fat.h"
#include "volume/rootdir.h"

namespace {

// First name byte of a deleted directory entry.
constexpr uint8_t DELETED_ENTRY = 0xE5;

struct OldImages {
    uint32_t cluster_bytes;
    uint64_t clusters;  // what deleting them all gives back
};

// Counts the clusters of an entry that delete_old_images would delete: a
// file named *.QVA that the search finds under BOOT_IMAGE_SEARCH_MASK.
bool count_old_image(const DirEntry* entry, void* context) {
    OldImages* old = static_cast<OldImages*>(context);
    uint8_t first = uint8_t(entry->name[0]);
    if (first == 0 || first == DELETED_ENTRY) return true;
    uint8_t attributes = entry->attributes;
    if ((attributes & FAT_ATTR_LONG_NAME) == FAT_ATTR_LONG_NAME || (attributes & FAT_ATTR_VOLUME)) return true;
    constexpr uint8_t searched = FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;
    if (attributes & searched & uint8_t(~BOOT_IMAGE_SEARCH_MASK)) return true;
    if (memcmp(entry->name + 8, "QVA", 3) != 0) return true;
    old->clusters += (uint64_t(entry->file_size.get()) + old->cluster_bytes - 1) / old->cluster_bytes;
    return true;
}

// ---- Clusters that no file owns ------------------------------------------------
// Counted only when room is short: the FAT's clusters in use, less what the
// files and directories of the whole tree take by their sizes and chains.
// Directory sectors go through a buffer of their own and the FAT through
// single lookups, so that nothing here disturbs another walk.

// Directories nested deeper than this are not looked into (their files
// then count as lost, which only makes the figure larger).
constexpr int MAX_DIR_DEPTH = 16;

struct TreeCount {
    const BiosParamBlock* bpb;
    uint32_t clusters;     // data clusters of the volume
    uint32_t data_start;   // sector of cluster 2
    uint64_t owned;        // clusters the tree takes
    uint32_t loaded;       // directory sector in buffer, or 0
    uint8_t buffer[SECTOR_SIZE];
};

uint32_t fat_entry(uint32_t c) {
    FatRun run;
    begin_fat_run(run, active_fat_start(boot_sector_buffer), fat_size_sectors(boot_sector_buffer), c, 0);
    return fat_run_entry(run, c);
}

void count_directory(TreeCount* t, uint32_t first, int depth);

// Visits the 16 entries of directory sector s; false at the directory's end.
bool count_dir_sector(TreeCount* t, uint32_t s, int depth) {
    for (uint32_t i = 0; i < DIR_ENTRIES_PER_SECTOR; ++i) {
        if (t->loaded != s) {
            read_sector(s, t->buffer);
            t->loaded = s;
        }
        DirEntry e;
        memcpy(&e, t->buffer + i * sizeof e, sizeof e);
        uint8_t first = uint8_t(e.name[0]);
        if (first == 0) return false;
        if (first == DELETED_ENTRY || first == '.' || (e.attributes & FAT_ATTR_VOLUME)) continue;
        uint32_t c = uint32_t(e.first_cluster_high.get()) * 65536u + e.first_cluster_low.get();
        if (e.attributes & FAT_ATTR_DIRECTORY) {
            if (depth < MAX_DIR_DEPTH) count_directory(t, c, depth + 1);
        } else {
            uint32_t bytes = uint32_t(t->bpb->sectors_per_cluster) * SECTOR_SIZE;
            t->owned += (uint64_t(e.file_size.get()) + bytes - 1) / bytes;
        }
    }
    return true;
}

void count_directory(TreeCount* t, uint32_t first, int depth) {
    uint32_t c = first;
    // A directory holds at most 65536 entries: bounded like the root walk.
    for (uint32_t steps = 0; c >= 2 && c <= t->clusters + 1 && steps < 65536u * 32u / SECTOR_SIZE; ++steps) {
        t->owned += 1;
        uint32_t sector = t->data_start + (c - 2) * t->bpb->sectors_per_cluster;
        for (uint32_t s = 0; s < t->bpb->sectors_per_cluster; ++s)
            if (!count_dir_sector(t, sector + s, depth)) return;
        c = fat_entry(c);
    }
}

uint64_t lost_clusters() {
    static TreeCount t;
    t.bpb = bpb_of(boot_sector_buffer);
    t.clusters = data_cluster_count(boot_sector_buffer);
    uint32_t root_start = t.bpb->reserved_sectors.get() + uint32_t(t.bpb->fat_count) * fat_size_sectors(boot_sector_buffer);
    t.data_start = root_start + root_dir_sectors(boot_sector_buffer);
    t.owned = 0;
    t.loaded = 0;
    if (volume_fat_kind == FatKind::FAT32) {
        count_directory(&t, t.bpb->root_cluster.get(), 0);
    } else {
        for (uint32_t s = 0; s < root_dir_sectors(boot_sector_buffer); ++s)
            if (!count_dir_sector(&t, root_start + s, 0)) break;
    }
    FatRun run;
    begin_fat_run(run, active_fat_start(boot_sector_buffer), fat_size_sectors(boot_sector_buffer), 2, t.clusters);
    uint64_t used = 0;
    for (uint32_t c = 2; c <= t.clusters + 1; ++c) {
        uint32_t v = fat_run_entry(run, c);
        if (v != 0 && v != FAT_BAD_CLUSTER) ++used;
    }
    return used > t.owned ? used - t.owned : 0;
}

unsigned long kilobytes_up(uint64_t bytes) { return (unsigned long)((bytes + 1023) / 1024); }
unsigned long kilobytes_down(uint64_t bytes) { return (unsigned long)(bytes / 1024); }

}  // namespace

void check_target_space(char drive_letter, uint32_t boot_image_size) {
    uint32_t free_clusters = 0, free_cluster_bytes = 0;
    if (!target_free_space(drive_letter, &free_clusters, &free_cluster_bytes) || free_cluster_bytes == 0) return;
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t cluster_bytes = uint32_t(bpb->sectors_per_cluster) * SECTOR_SIZE;
    // The file system may count in clusters of its own choosing (a DOS
    // reports the space of a large volume in larger units); what counts
    // here is the bytes, in the volume's own clusters.
    uint64_t free = uint64_t(free_clusters) * free_cluster_bytes / cluster_bytes;

    volume_fat_kind = fat_kind(boot_sector_buffer);
    OldImages old = {cluster_bytes, 0};
    walk_root_directory(count_old_image, &old);

    uint64_t need = (uint64_t(boot_image_size) + cluster_bytes - 1) / cluster_bytes;
    // The saved boot sector file comes first, when it is not there yet.
    char saved_path[] = "X:\\BOOTSECT.QVT";
    saved_path[0] = drive_letter;
    if (TFile* saved = tfile_open_read(saved_path))
        tfile_close(saved);
    else
        need += 1;
    if (need <= free + old.clusters) return;
    say(Say::failure, "Not enough space on target drive: %lu KB needed, %lu KB free (%lu KB of it in old .QVA files)\n",
                      kilobytes_up(need * cluster_bytes), kilobytes_down((free + old.clusters) * cluster_bytes),
                      kilobytes_down(old.clusters * cluster_bytes));
    explain_lost_clusters();
    fatal_exit();
}

void explain_lost_clusters() {
    uint32_t cluster_bytes = uint32_t(bpb_of(boot_sector_buffer)->sectors_per_cluster) * SECTOR_SIZE;
    if (uint64_t lost = lost_clusters())
        say(Say::failure, "%lu KB more are held by clusters that no file owns (lost clusters, as an interrupted run or "
                          "another program leaves them); a check of the drive frees them (fsck.fat -a, chkdsk /f or scandisk)\n",
                          kilobytes_down(lost * cluster_bytes));
}
