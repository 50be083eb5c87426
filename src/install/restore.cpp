#include <stdio.h>
#include <string.h>

#include "install/install.h"
#include "install/loader_image.h"
#include "loader_layout.h"
#include "fat/fat.h"

const char interrupted_before_boot_sector[] = "interrupted before the boot sector was written\n";
const char interrupted_after_boot_sector[] = "interrupted after the boot sector was written\n";
const char interrupted_with_original_back[] = "interrupted after the original boot sector was put back\n";
Sector0Now sector0_now = Sector0Now::AS_BEFORE;
bool boot_sector_saved_now = false;

bool delete_old_images(char drive_letter, const ClusterRun& keep) {
    char pattern[] = "X:\\*.QVA";
    pattern[0] = drive_letter;
    char name[TARGET_PATH_SIZE];
    // Every pass searches from the start again, since the directory has
    // changed. A file that cannot be deleted would be found again and again,
    // so the loop ends at the first one.
    bool removed = false;
    while (tfile_find_first(pattern, BOOT_IMAGE_SEARCH_MASK, name, sizeof name)) {
        if (!remove_root_file(drive_letter, name, keep, true)) return false;
        removed = true;
    }
    // One barrier for the whole batch: the entries are gone on the medium
    // before their clusters are free (the file services free them there).
    if (removed && !flush_target()) {
        say(Say::failure, "Unable to make the deletion of old boot image files durable on the target\n");
        return false;
    }
    return true;
}

SavedSector read_saved_sector(const char* path, uint8_t* sector) {
    TFile* saved = tfile_open_read(path);
    if (!saved) return SavedSector::MISSING;
    uint32_t got = tfile_read(saved, sector, SECTOR_SIZE);
    uint8_t beyond;
    bool longer = got == SECTOR_SIZE && tfile_read(saved, &beyond, 1) != 0;
    tfile_close(saved);
    return got == SECTOR_SIZE && !longer ? SavedSector::SOUND : SavedSector::UNSOUND;
}

ResultCode restore_boot_sector(char drive_letter) {
    hold_interruptions();
    char saved_path[] = "X:\\BOOTSECT.QVT";
    saved_path[0] = drive_letter;
    SavedSector saved = read_saved_sector(saved_path, boot_sector_buffer);
    if (saved == SavedSector::UNSOUND) {
        say(Say::failure, "Saved boot sector file %s is damaged (not 512 bytes long), boot sector not changed\n", saved_path);
        fatal_exit();
    }
    // Without a saved boot sector there is nothing to write back: that is
    // known before the device is opened, so a drive that is not there says
    // the same as one that never had an install.
    if (saved == SavedSector::MISSING) return RESULT_NO_BOOT_CODE;
    // Only a boot sector of this very volume is written back: one from
    // another drive (copied along with the files) or of another size would
    // make the volume unreadable.
    open_target(drive_letter);
    uint8_t current[SECTOR_SIZE];
    read_sector(0, current);
    const BiosParamBlock* bpb = bpb_of(current);
    const char* why = bpb->bytes_per_sector.get() != SECTOR_SIZE ? "invalid sector size" : check_volume_geometry(current);
    if (why) {
        close_target();
        say(Say::failure, "Target drive holds no usable FAT file system: %s\n", why);
        fatal_exit();
    }
    if (!saved_sector_belongs(boot_sector_buffer, current)) {
        say(Say::failure, "Saved boot sector file %s does not belong to this volume (another volume's or no boot sector), "
                          "boot sector not changed\n",
                          saved_path);
        fatal_exit();
    }
    // Nothing is written while an old image that the file services would
    // delete shares clusters with another file; that check walks the volume
    // as sector 0 describes it.
    uint8_t saved_sector[SECTOR_SIZE];
    memcpy(saved_sector, boot_sector_buffer, SECTOR_SIZE);
    volume_fat_kind = fat_kind(current);
    memcpy(boot_sector_buffer, current, SECTOR_SIZE);
    refuse_shared_deletions(drive_letter);
    memcpy(boot_sector_buffer, saved_sector, SECTOR_SIZE);
    stop_if_interrupted(interrupted_before_boot_sector);
    // The saved sector goes back first, and is on the medium before any
    // boot image file is deleted: a stop in between leaves the installed
    // loader with its boot image file intact, or the original boot sector.
    write_sector(0, boot_sector_buffer);
    sector0_now = Sector0Now::ORIGINAL_BACK;
    if (!flush_target()) {
        say(Say::failure, "Unable to make the boot sector durable on the target\n");
        fatal_exit();
    }
    // The FAT walk of the old images' chains reads the volume, through the
    // device, as sector 0 describes it.
    volume_fat_kind = fat_kind(current);
    memcpy(boot_sector_buffer, current, SECTOR_SIZE);
    ClusterRun none = {0, 0};
    if (!delete_old_images(drive_letter, none)) fatal_exit();
    close_target();
    stop_if_interrupted(interrupted_after_boot_sector);
    return RESULT_OK;
}

namespace {

struct HeldSearch {
    uint32_t cluster;
    DirEntry entry;
    bool found;
};

bool match_first_cluster(const DirEntry* e, void* context) {
    HeldSearch* search = static_cast<HeldSearch*>(context);
    if (e->name[0] == 0) return false;
    if (uint8_t(e->name[0]) == 0xE5 || (e->attributes & (FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY))) return true;
    if (uint32_t(e->first_cluster_high.get()) * 65536u + e->first_cluster_low.get() != search->cluster) return true;
    memcpy(&search->entry, e, sizeof search->entry);
    search->found = true;
    return false;
}

}  // namespace

bool loaded_image_is_held(const uint8_t* loader_sector, uint32_t* first_cluster) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t hidden = volume_hidden_sectors(bpb_of(loader_sector)->hidden_sectors.get());
    uint32_t start = rd32(loader_sector + IMAGE_START_SECTOR_OFFSET);
    uint32_t data_start = bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * fat_size_sectors(boot_sector_buffer) +
                          root_dir_sectors(boot_sector_buffer);
    uint32_t spc = bpb->sectors_per_cluster;
    // Sector 0 names the first sector of a data cluster, or nothing a file
    // can hold.
    if (start < hidden || start - hidden < data_start || (start - hidden - data_start) % spc != 0) return false;
    uint32_t index = (start - hidden - data_start) / spc;
    if (index >= data_cluster_count(boot_sector_buffer)) return false;
    HeldSearch search;
    search.cluster = index + 2;
    search.found = false;
    walk_root_directory(match_first_cluster, &search);
    uint32_t size = search.entry.file_size.get();
    if (!search.found || size == 0) return false;
    // The loader reads the file's sectors one after the other: its clusters
    // must be consecutive for as far as it reaches.
    // The clusters the size calls for are read ahead in runs of FAT sectors.
    uint32_t cluster_size = spc * SECTOR_SIZE;
    uint32_t expected = size / cluster_size + (size % cluster_size != 0);
    uint64_t run = uint64_t(count_contiguous_clusters(active_fat_start(boot_sector_buffer), search.cluster, expected)) *
                   cluster_size;
    if (run < size) return false;
    if (first_cluster) *first_cluster = search.cluster;
    return true;
}
