// Free space of the POSIX target, counted in its own FAT: read only, through
// the same device as everything else, so that it sees what the file
// services will see.
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "disk/device_posix.h"
#include "fat/fat.h"

namespace {

// FAT32 keeps its cluster numbers below the bad-cluster mark.
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5u;
// FAT32 extended flags: only the FAT named in bits 0 to 3 is in use.
constexpr uint16_t FAT32_NO_MIRROR = 0x80;
// FAT sectors read in one transfer.
constexpr uint32_t RUN_SECTORS = 64;
// A FAT12 FAT holds at most 4086 entries of 12 bits: 13 sectors.
constexpr uint32_t FAT12_MAX_SECTORS = 13;

struct FreeSpace {
    uint32_t free_clusters;
    uint32_t largest_run;  // longest run of consecutive free clusters
    uint32_t cluster_bytes;
};

uint8_t fat_run[RUN_SECTORS * SECTOR_SIZE];
static_assert(FAT12_MAX_SECTORS <= RUN_SECTORS, "a FAT12 FAT is read in one go");

void note(FreeSpace* space, uint32_t* run, bool is_free) {
    if (!is_free) {
        *run = 0;
        return;
    }
    ++space->free_clusters;
    if (++*run > space->largest_run) space->largest_run = *run;
}

// Counts the free clusters (FAT entry 0) of the volume; false when its
// geometry is not one this program works on. A failing read stops the run
// like every other device failure.
bool count_free_clusters(FreeSpace* space) {
    memset(space, 0, sizeof *space);
    uint8_t boot[SECTOR_SIZE];
    if (!posix_dev_read(0, boot)) posix_device_failed("ReadFile on target device");
    const BiosParamBlock* bpb = bpb_of(boot);
    if (bpb->bytes_per_sector.get() != SECTOR_SIZE || check_volume_geometry(boot) != nullptr) return false;
    FatKind kind = fat_kind(boot);
    uint32_t fat_size = fat_size_sectors(boot);
    uint32_t fat = bpb->reserved_sectors.get();
    if (kind == FatKind::FAT32 && (bpb->ext_flags.get() & FAT32_NO_MIRROR) != 0) {
        uint32_t active = bpb->ext_flags.get() & 0x0F;
        if (active >= bpb->fat_count) return false;
        fat += active * fat_size;
    }
    uint32_t clusters = data_cluster_count(boot);
    if (kind == FatKind::FAT32 && clusters > FAT32_MAX_CLUSTERS) clusters = FAT32_MAX_CLUSTERS;
    uint32_t last = clusters + 1;  // highest cluster number
    space->cluster_bytes = uint32_t(bpb->sectors_per_cluster) * SECTOR_SIZE;
    uint32_t run = 0;

    if (kind == FatKind::FAT12) {
        // Entries straddle sectors: read the whole table at once.
        uint32_t sectors = ((last + 1) * 3 / 2 + SECTOR_SIZE) / SECTOR_SIZE;
        if (sectors > fat_size) sectors = fat_size;
        if (sectors > FAT12_MAX_SECTORS) return false;
        if (!posix_dev_read_run(fat, sectors, fat_run)) posix_device_failed("ReadFile on target device");
        for (uint32_t c = 2; c <= last; ++c) {
            uint32_t at = c + c / 2;
            uint32_t pair = rd16(fat_run + at);
            uint32_t value = (c & 1) ? pair >> 4 : pair & 0x0FFF;
            note(space, &run, value == 0);
        }
        return true;
    }
    uint32_t entry_bytes = kind == FatKind::FAT16 ? 2 : 4;
    uint32_t per_sector = SECTOR_SIZE / entry_bytes;
    uint32_t sectors_needed = last / per_sector + 1;
    for (uint32_t s = 0; s < sectors_needed; s += RUN_SECTORS) {
        uint32_t count = sectors_needed - s < RUN_SECTORS ? sectors_needed - s : RUN_SECTORS;
        if (!posix_dev_read_run(fat + s, count, fat_run)) posix_device_failed("ReadFile on target device");
        uint32_t c = s * per_sector;
        uint32_t end = c + count * per_sector;
        for (uint32_t i = c < 2 ? 2 : c; i < end && i <= last; ++i) {
            const uint8_t* p = fat_run + (i - c) * entry_bytes;
            uint32_t value = entry_bytes == 2 ? rd16(p) : rd32(p) & 0x0FFFFFFFu;
            note(space, &run, value == 0);
        }
    }
    return true;
}

}  // namespace

bool target_free_space(char, uint32_t* free_clusters, uint32_t* cluster_bytes) {
    FreeSpace space;
    if (!count_free_clusters(&space)) return false;
    *free_clusters = space.free_clusters;
    *cluster_bytes = space.cluster_bytes;
    return true;
}

void explain_no_contiguous_run(char, uint32_t needed_bytes) {
    FreeSpace space;
    if (!count_free_clusters(&space)) return;
    // Part of the failure it explains: on stderr with it.
    say(Say::failure, "the largest run of free clusters on the target holds %lu KB, the boot image file needs %lu KB\n",
                      (unsigned long)(uint64_t(space.largest_run) * space.cluster_bytes / 1024),
                      (unsigned long)((uint64_t(needed_bytes) + 1023) / 1024));
}
