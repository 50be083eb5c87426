#include "fat/rootdir.h"

#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "fat/fat.h"

void make_name_key(const char* path, char* key) {
    memset(key, ' ', 12);
    size_t length = strlen(path);
    size_t name_start = 0;
    size_t dot = 0;
    bool have_dot = false;
    // Backwards from the terminating NUL down to the second character: the
    // last '.' met before a separator is the leftmost dot of the last
    // component.
    for (size_t i = length; i >= 1; --i) {
        char c = path[i];
        if (c == '.') {
            dot = i;
            have_dot = true;
        } else if (c == ':' || c == '\\') {
            name_start = i + 1;
            break;
        }
    }
    if (have_dot) {
        for (size_t i = dot + 1, k = 8; i < length && k < 11; ++i, ++k) key[k] = ascii_upper(path[i]);
    }
    for (size_t i = name_start, k = 0; i < length && path[i] != '.' && k < 8; ++i, ++k) key[k] = ascii_upper(path[i]);
}

namespace {

// Hands the 16 entries of the sector in sector_buffer to visit; false when
// visit asked to stop.
bool visit_sector(RootVisitor visit, void* context) {
    for (uint32_t i = 0; i < DIR_ENTRIES_PER_SECTOR; ++i) {
        DirEntry entry;
        memcpy(&entry, sector_buffer + i * sizeof(DirEntry), sizeof(DirEntry));
        if (!visit(&entry, context)) return false;
    }
    return true;
}

void walk_fixed_root(RootVisitor visit, void* context) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t first = bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * bpb->fat_size_16.get();
    uint32_t count = (uint32_t(bpb->root_entries.get()) * 32u + 511u) / 512u;
    for (uint32_t s = 0; s < count; ++s) {
        read_sector(first + s, sector_buffer);
        if (!visit_sector(visit, context)) return;
    }
}

bool valid_data_cluster(uint32_t c, uint32_t clusters) { return c >= 2 && c <= clusters + 1; }

// The most sectors a directory can fill: 65536 entries of 32 bytes.
constexpr uint32_t MAX_DIR_SECTORS = 65536u * 32u / SECTOR_SIZE;

void walk_fat32_root(RootVisitor visit, void* context) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t fat_start = active_fat_start(boot_sector_buffer);
    uint32_t data_start = bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * bpb->fat_size_32.get();
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    uint32_t c = bpb->root_cluster.get();
    // A directory holds at most 65536 entries (2 MiB): a root chain of more
    // clusters than that loops or is damaged. Bounding the walk by the
    // volume's cluster count instead would let a loop run for hours on a
    // large volume.
    uint32_t spc = bpb->sectors_per_cluster;
    uint32_t max_clusters = spc ? (MAX_DIR_SECTORS + spc - 1) / spc : 0;
    for (uint32_t steps = 0; c < FAT_END_OF_CHAIN; ++steps) {
        if (!valid_data_cluster(c, clusters) || steps >= max_clusters) {
            say(Say::failure, "Root directory of target drive is damaged (cluster chain)\n");
            fatal_exit();
        }
        uint32_t first = data_start + (c - 2) * bpb->sectors_per_cluster;
        for (uint32_t s = 0; s < bpb->sectors_per_cluster; ++s) {
            read_sector(first + s, sector_buffer);
            if (!visit_sector(visit, context)) return;
        }
        // A data sector is never a FAT sector, so the lookup reads the FAT
        // afresh after the directory sectors have overwritten the buffer.
        uint32_t loaded_sector = first;
        c = next_cluster(c, loaded_sector, fat_start);
    }
}

struct Search {
    const char* key;
    DirEntry* dest;
    bool found;
};

bool match_key(const DirEntry* entry, void* context) {
    Search* search = static_cast<Search*>(context);
    // No entry follows the end of the directory (first byte 00h).
    if (entry->name[0] == 0) return false;
    if (memcmp(entry->name, search->key, 11) != 0) return true;
    memcpy(search->dest, entry, sizeof(DirEntry));
    search->found = true;
    return false;
}

}  // namespace

void walk_root_directory(RootVisitor visit, void* context) {
    if (volume_fat_kind == FatKind::FAT32)
        walk_fat32_root(visit, context);
    else
        walk_fixed_root(visit, context);
}

void find_root_entry(DirEntry* dest, const char* path) {
    char key[12];
    make_name_key(path, key);
    Search search = {key, dest, false};
    walk_root_directory(match_key, &search);
    if (!search.found) {
        say(Say::failure, "Unable to find file %s on target drive\n", path);
        fatal_exit();
    }
}

uint32_t count_contiguous_clusters(uint32_t fat_start, uint32_t first_cluster, uint32_t expected_clusters) {
    if (first_cluster == 0) return 0;
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    // A first cluster that names no data cluster has no run on this volume.
    if (!valid_data_cluster(first_cluster, clusters)) return 0;
    // The entries of the expected run are read in runs of FAT sectors; the
    // first FAT sector is read in any case.
    FatRun run;
    begin_fat_run(run, fat_start, fat_size_sectors(boot_sector_buffer), first_cluster, expected_clusters);
    fat_run_byte(run, 0);
    // The cluster numbers strictly increase, and the walk stops at the
    // volume's last cluster, so it ends without reading past the FAT.
    return 1 + fat_run_linked_count(run, first_cluster, clusters + 1);
}

int32_t locate_contiguous_file(const char* path, const uint8_t* boot_sector, uint32_t required_size) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    DirEntry entry;
    find_root_entry(&entry, path);
    uint32_t first = uint32_t(entry.first_cluster_high.get()) * 65536u + entry.first_cluster_low.get();
    uint64_t cluster_bytes = uint64_t(bpb->sectors_per_cluster) * SECTOR_SIZE;
    uint32_t expected = cluster_bytes == 0 ? 0 : uint32_t((uint64_t(required_size) + cluster_bytes - 1) / cluster_bytes);
    uint32_t n = count_contiguous_clusters(active_fat_start(boot_sector), first, expected);
    uint64_t run_bytes = uint64_t(n) * cluster_bytes;
    if (run_bytes < required_size) return -1;
    return int32_t(first);
}
