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
    printf("Not enough space on target drive: %lu KB needed, %lu KB free (%lu KB of it in old .QVA files)\n",
           kilobytes_up(need * cluster_bytes), kilobytes_down((free + old.clusters) * cluster_bytes),
           kilobytes_down(old.clusters * cluster_bytes));
    fatal_exit();
}
