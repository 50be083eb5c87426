// What an install finds on the volume before it trusts it: old boot image
// files whose clusters may no longer be their own, temporary files that an
// interrupted run left behind, a saved boot sector from another volume, a
// final name that something else already holds. Everything here reads the
// volume through the sector device and the FAT walk; changes go through the
// file services.
#include <stdio.h>
#include <string.h>

#include "install/install.h"
#include "install/loader_image.h"
#include "loader_layout.h"
#include "volume/fat.h"
#include "volume/rootdir.h"

namespace {

constexpr uint8_t DELETED_ENTRY = 0xE5;

uint32_t cluster_bytes() { return uint32_t(bpb_of(boot_sector_buffer)->sectors_per_cluster) * SECTOR_SIZE; }

uint32_t entry_first_cluster(const DirEntry* e) {
    return uint32_t(e->first_cluster_high.get()) * 65536u + e->first_cluster_low.get();
}

// A file entry in use: not free, not deleted, no long-name part, no label.
bool entry_in_use(const DirEntry* e) {
    uint8_t first = uint8_t(e->name[0]);
    if (first == 0 || first == DELETED_ENTRY) return false;
    return (e->attributes & FAT_ATTR_LONG_NAME) != FAT_ATTR_LONG_NAME;
}

bool plain_file(const DirEntry* e) { return (e->attributes & (FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY)) == 0; }

// An entry that delete_old_images finds: a file *.QVA that the search mask
// lets through (its long name, when it has one, ends in .QVA as well, since
// the short alias takes its extension from it).
bool is_old_image_entry(const DirEntry* e) {
    if (!entry_in_use(e) || !plain_file(e)) return false;
    constexpr uint8_t searched = FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;
    if (e->attributes & searched & uint8_t(~BOOT_IMAGE_SEARCH_MASK)) return false;
    return memcmp(e->name + 8, "QVA", 3) == 0;
}

// "X:\NAME.EXT" from an 11-byte directory name.
void short_path(char drive_letter, const char* key, char* out) {
    size_t n = 0;
    out[n++] = drive_letter;
    out[n++] = ':';
    out[n++] = '\\';
    for (int i = 0; i < 8 && key[i] != ' '; ++i) out[n++] = key[i];
    if (key[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && key[i] != ' '; ++i) out[n++] = key[i];
    }
    out[n] = '\0';
}

bool in_run(uint32_t c, const ClusterRun& run) { return run.count != 0 && c >= run.first && c - run.first < run.count; }

}  // namespace

bool chain_is_own(uint32_t first, uint32_t size, const ClusterRun& keep) {
    uint32_t bytes = cluster_bytes();
    if (bytes == 0) return false;
    uint32_t expected = uint32_t((uint64_t(size) + bytes - 1) / bytes);
    if (expected == 0) return first == 0;
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), first, expected);
    uint32_t c = first;
    // One step per cluster the size calls for: a chain that is longer runs
    // into clusters of another file, one that ends early or meets a free
    // cluster was freed under the entry.
    for (uint32_t n = 1;; ++n) {
        if (c < 2 || c > clusters + 1 || in_run(c, keep)) return false;
        uint32_t next = fat_run_entry(run, c);
        if (n == expected) return next >= FAT_END_OF_CHAIN;
        if (next == 0 || next >= FAT_BAD_CLUSTER) return false;
        c = next;
    }
}

namespace {

// The first clusters of the other root entries; beyond the table's size
// nothing is freed (the clusters stay, lost).
constexpr uint32_t MAX_OTHER_FIRSTS = 256;
struct OtherFirsts {
    uint32_t own;  // the entry's own first cluster
    uint32_t count;
    bool overflow;
    uint32_t cluster[MAX_OTHER_FIRSTS];
};

bool collect_other_firsts(const DirEntry* e, void* context) {
    OtherFirsts* other = static_cast<OtherFirsts*>(context);
    if (e->name[0] == 0) return false;
    if (!entry_in_use(e) || (e->attributes & FAT_ATTR_VOLUME)) return true;
    uint32_t c = entry_first_cluster(e);
    if (c == 0 || c == other->own) return true;
    if (other->count == MAX_OTHER_FIRSTS) {
        other->overflow = true;
        return false;
    }
    other->cluster[other->count++] = c;
    return true;
}

}  // namespace

uint32_t own_prefix(uint32_t first, uint32_t limit, const ClusterRun& keep) {
    if (first < 2 || limit == 0) return 0;
    static OtherFirsts other;
    other.own = first;
    other.count = 0;
    other.overflow = false;
    walk_root_directory(collect_other_firsts, &other);
    if (other.overflow) return 0;
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), first, limit);
    uint32_t c = first;
    uint32_t n = 0;
    // Each step looks at one more cluster of the chain: it is the entry's
    // own while it is in use, on the volume, outside keep and no other
    // root file starts there.
    while (n < limit && n <= clusters) {
        if (c < 2 || c > clusters + 1 || in_run(c, keep)) break;
        for (uint32_t i = 0; i < other.count; ++i)
            if (other.cluster[i] == c) return n;
        uint32_t next = fat_run_entry(run, c);
        if (next == 0 || next == FAT_BAD_CLUSTER) break;
        ++n;
        if (next >= FAT_END_OF_CHAIN) break;
        c = next;
    }
    return n;
}

namespace {

struct OldScan {
    char drive_letter;
    const ClusterRun* keep;
    bool found;
    char path[16];
    uint32_t first;
    uint32_t size;
};

bool find_unsound_old_image(const DirEntry* e, void* context) {
    OldScan* scan = static_cast<OldScan*>(context);
    if (e->name[0] == 0) return false;
    if (!is_old_image_entry(e)) return true;
    if (chain_is_own(entry_first_cluster(e), e->file_size.get(), *scan->keep)) return true;
    short_path(scan->drive_letter, e->name, scan->path);
    scan->first = entry_first_cluster(e);
    scan->size = e->file_size.get();
    scan->found = true;
    return false;
}

}  // namespace

bool chain_ends_after(uint32_t first, uint32_t count) {
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), first, count);
    uint32_t c = first;
    for (uint32_t n = 1; n < count; ++n) c = fat_run_entry(run, c);
    return c >= 2 && fat_run_entry(run, c) >= FAT_END_OF_CHAIN;
}

namespace {

}  // namespace

bool drop_unsound_old_images(char drive_letter, const ClusterRun& keep) {
    // Each removal changes the directory: every pass starts from its start.
    // An entry that cannot be removed stops the loop at once, so it ends.
    for (;;) {
        OldScan scan = {drive_letter, &keep, false, {0}, 0, 0};
        walk_root_directory(find_unsound_old_image, &scan);
        if (!scan.found) return true;
        say(Say::warning, "Old boot image file %s does not own all its clusters (some are free or belong to another file): "
                          "removing it frees only its own\n",
                          scan.path);
        tfile_set_attr(scan.path, 0);
        uint32_t bytes = cluster_bytes();
        uint32_t size_clusters = uint32_t((uint64_t(scan.size) + bytes - 1) / bytes);
        if (!tfile_remove_entry(scan.path, own_prefix(scan.first, size_clusters, keep))) {
            say(Say::failure, "Unable to remove %s without freeing clusters of other files; "
                              "check the drive (chkdsk /f, scandisk or fsck.fat -a) first, boot sector not changed\n",
                              scan.path);
            return false;
        }
        if (!flush_target()) {
            say(Say::failure, "Unable to make the removal of %s durable on the target, boot sector not changed\n", scan.path);
            return false;
        }
    }
}

// ---- Leftovers of interrupted runs ---------------------------------------------

bool temp_file_key(const char* k) {
    if (memcmp(k, "000", 3) != 0 || memcmp(k + 7, " TMP", 4) != 0) return false;
    for (int i = 3; i < 7; ++i) {
        char c = k[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool temp_file_is_ours(const uint8_t* head, uint32_t size, const uint8_t* loader_second_sector) {
    if (size < SECTOR_SIZE) return false;
    if (size == SECTOR_SIZE && head[510] == 0x55 && head[511] == 0xAA) return true;
    return loader_second_sector && memcmp(head, loader_second_sector, SECTOR_SIZE) == 0;
}

namespace {

struct LeftoverScan {
    char drive_letter;
    uint32_t skip_past;  // slots already looked at
    uint32_t slot;
    uint32_t keep_cluster;
    bool found;
    char key[11];
    uint32_t first;
    uint32_t size;
};

bool find_temp_file(const DirEntry* e, void* context) {
    LeftoverScan* scan = static_cast<LeftoverScan*>(context);
    if (e->name[0] == 0) return false;
    uint32_t slot = scan->slot++;
    if (slot < scan->skip_past || !entry_in_use(e) || !plain_file(e) || !temp_file_key(e->name)) return true;
    if (scan->keep_cluster != 0 && entry_first_cluster(e) == scan->keep_cluster) return true;
    memcpy(scan->key, e->name, 11);
    scan->first = entry_first_cluster(e);
    scan->size = e->file_size.get();
    scan->skip_past = slot + 1;
    scan->found = true;
    return false;
}

// A temporary file is this program's when its bytes say so
// (temp_file_is_ours), as the loader of this attempt would have written it.
bool is_our_temp_file(const char* path, uint32_t size) {
    if (size < SECTOR_SIZE) return false;
    TFile* f = tfile_open_read(path);
    if (!f) return false;
    uint8_t head[SECTOR_SIZE];
    uint32_t got = tfile_read(f, head, SECTOR_SIZE);
    tfile_close(f);
    if (got != SECTOR_SIZE) return false;
    return temp_file_is_ours(head, size, loader_size > SECTOR_SIZE ? loader_image + SECTOR_SIZE : nullptr);
}

}  // namespace

void reclaim_leftovers(char drive_letter, uint32_t keep_cluster) {
    LeftoverScan scan;
    scan.skip_past = 0;
    // Bounded by the root directory: each pass moves past one more slot.
    for (;;) {
        scan.drive_letter = drive_letter;
        scan.slot = 0;
        scan.keep_cluster = keep_cluster;
        scan.found = false;
        walk_root_directory(find_temp_file, &scan);
        if (!scan.found) return;
        char path[16];
        short_path(drive_letter, scan.key, path);
        // A run stopped before it wrote the file's first sector leaves it
        // empty: a name that holds nothing, which goes too.
        if (scan.size == 0 && scan.first == 0) {
            say(Say::warning, "Removing %s, left behind by an interrupted run\n", path);
            tfile_set_attr(path, 0);
            tfile_remove(path);
            continue;
        }
        if (!is_our_temp_file(path, scan.size)) continue;
        say(Say::warning, "Removing %s, left behind by an interrupted run\n", path);
        tfile_set_attr(path, 0);
        // An interrupted run makes the FAT of new clusters durable before
        // the entry that names them, so a leftover's chain may reach beyond
        // its size: all of it is its own as far as own_prefix follows it.
        ClusterRun none = {0, 0};
        uint32_t clusters = data_cluster_count(boot_sector_buffer);
        uint32_t own = own_prefix(scan.first, clusters, none);
        if (own != 0 && chain_ends_after(scan.first, own))
            tfile_remove(path);
        else if (!tfile_remove_entry(path, own))
            say(Say::warning, "Unable to remove %s without freeing clusters of other files\n", path);
    }
}

namespace {

struct LoadedSearch {
    uint32_t cluster;
    bool found;
    char key[11];
    uint32_t size;
};

bool find_loaded_temp_file(const DirEntry* e, void* context) {
    LoadedSearch* search = static_cast<LoadedSearch*>(context);
    if (e->name[0] == 0) return false;
    if (!entry_in_use(e) || !plain_file(e) || !temp_file_key(e->name)) return true;
    if (entry_first_cluster(e) != search->cluster) return true;
    memcpy(search->key, e->name, 11);
    search->size = e->file_size.get();
    search->found = true;
    return false;
}

}  // namespace

void adopt_loaded_leftover(char drive_letter, uint32_t loaded_cluster) {
    if (loaded_cluster == 0) return;
    LoadedSearch search = {loaded_cluster, false, {0}, 0};
    walk_root_directory(find_loaded_temp_file, &search);
    if (!search.found) return;
    char path[16];
    short_path(drive_letter, search.key, path);
    if (!is_our_temp_file(path, search.size)) return;
    char key[11];
    memcpy(key, search.key, 11);
    memcpy(key + 8, "QVA", 3);
    char adopted[16];
    short_path(drive_letter, key, adopted);
    say(Say::warning, "Sector 0 loads %s, left behind by an interrupted run: it is kept as %s\n", path, adopted);
    if (!tfile_rename(path, adopted)) {
        say(Say::failure, "Unable to rename %s to %s, boot sector not changed\n", path, adopted);
        fatal_exit();
    }
    tfile_set_attr(adopted, BOOT_FILE_ATTRIBUTES);
    if (!flush_target()) {
        say(Say::failure, "Unable to make the rename of %s durable on the target, boot sector not changed\n", path);
        fatal_exit();
    }
}

// ---- The saved boot sector -------------------------------------------------------

bool saved_sector_belongs(const uint8_t* saved, const uint8_t* sector0) {
    if (saved[510] != 0x55 || saved[511] != 0xAA) return false;
    const BiosParamBlock* a = bpb_of(saved);
    const BiosParamBlock* b = bpb_of(sector0);
    auto total = [](const BiosParamBlock* p) {
        return p->total_sectors_16.get() != 0 ? uint32_t(p->total_sectors_16.get()) : p->total_sectors_32.get();
    };
    if (a->bytes_per_sector.get() != b->bytes_per_sector.get() || a->sectors_per_cluster != b->sectors_per_cluster ||
        a->reserved_sectors.get() != b->reserved_sectors.get() || a->fat_count != b->fat_count ||
        a->root_entries.get() != b->root_entries.get() || total(a) != total(b) ||
        fat_size_sectors(saved) != fat_size_sectors(sector0))
        return false;
    // The FAT32 fields lie where a FAT12/FAT16 boot sector keeps other data.
    if (fat_kind(sector0) == FatKind::FAT32 && a->root_cluster.get() != b->root_cluster.get()) return false;
    return true;
}

void make_neutral_boot_sector(uint8_t* out, const uint8_t* volume_sector) {
    memset(out, 0, SECTOR_SIZE);
    memcpy(out, volume_sector, BPB_END);
    // A short jump over the BIOS parameter block (as far as FAT32's
    // reaches) to INT 18h, through which the BIOS tries its next boot
    // device; should it return, the processor halts.
    static const uint8_t jump[3] = {0xEB, uint8_t(BPB_END - 2), 0x90};
    static const uint8_t code[5] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};
    memcpy(out, jump, sizeof jump);
    memcpy(out + BPB_END, code, sizeof code);
    out[510] = 0x55;
    out[511] = 0xAA;
}

// ---- Room for the retry --------------------------------------------------------

namespace {

// The clusters the old boot image files hold, as runs; those beyond the
// table are not counted, which can only make the answer more cautious.
constexpr int MAX_OLD_RUNS = 64;
struct OldRuns {
    ClusterRun runs[MAX_OLD_RUNS];
    int count;
};

void add_cluster(OldRuns* old, uint32_t c) {
    if (old->count > 0) {
        ClusterRun& last = old->runs[old->count - 1];
        if (c == last.first + last.count) {
            ++last.count;
            return;
        }
    }
    if (old->count < MAX_OLD_RUNS) old->runs[old->count++] = ClusterRun{c, 1};
}

bool collect_old_runs(const DirEntry* e, void* context) {
    OldRuns* old = static_cast<OldRuns*>(context);
    if (e->name[0] == 0) return false;
    if (!is_old_image_entry(e)) return true;
    ClusterRun none = {0, 0};
    uint32_t first = entry_first_cluster(e);
    // Only a chain that is its own is freed by the deletion.
    if (!chain_is_own(first, e->file_size.get(), none)) return true;
    // The walk reads the FAT through its own buffer: sector_buffer holds
    // the directory sector being walked.
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), first, 0);
    uint32_t c = first;
    for (uint32_t n = 0; n <= clusters && c >= 2 && c <= clusters + 1; ++n) {
        add_cluster(old, c);
        c = fat_run_entry(run, c);
    }
    return true;
}

}  // namespace

bool run_fits_without_old_images(uint32_t needed_bytes) {
    uint32_t bytes = cluster_bytes();
    uint32_t need = uint32_t((uint64_t(needed_bytes) + bytes - 1) / bytes);
    static OldRuns old;
    old.count = 0;
    walk_root_directory(collect_old_runs, &old);
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), 2, clusters);
    uint32_t stretch = 0;
    for (uint32_t c = 2; c <= clusters + 1; ++c) {
        bool available = fat_run_entry(run, c) == 0;
        for (int i = 0; !available && i < old.count; ++i) available = in_run(c, old.runs[i]);
        stretch = available ? stretch + 1 : 0;
        if (stretch >= need) return true;
    }
    return false;
}

// ---- The final name and the file under it ------------------------------------------

namespace {

struct LabelSearch {
    char key[12];
    bool found;
};

bool match_label(const DirEntry* e, void* context) {
    LabelSearch* search = static_cast<LabelSearch*>(context);
    if (e->name[0] == 0) return false;
    if (!entry_in_use(e) || !(e->attributes & FAT_ATTR_VOLUME)) return true;
    if (memcmp(e->name, search->key, 11) != 0) return true;
    search->found = true;
    return false;
}

}  // namespace

const char* final_name_taken(const char* final_path) {
    char name[TARGET_PATH_SIZE];
    // An old boot image file of that name goes before the rename.
    if (tfile_find_first(final_path, BOOT_IMAGE_SEARCH_MASK, name, sizeof name)) return nullptr;
    constexpr uint8_t everything = FAT_ATTR_READ_ONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;
    if (tfile_find_first(final_path, everything, name, sizeof name)) return "a directory or a hidden file";
    LabelSearch search;
    make_name_key(final_path, search.key);
    search.found = false;
    walk_root_directory(match_label, &search);
    return search.found ? "the volume label" : nullptr;
}

namespace {

struct HolderSearch {
    ClusterRun run;
    uint32_t holders;
    bool plain;
    uint32_t size;
};

bool count_holders(const DirEntry* e, void* context) {
    HolderSearch* search = static_cast<HolderSearch*>(context);
    if (e->name[0] == 0) return false;
    if (!entry_in_use(e) || (e->attributes & FAT_ATTR_VOLUME)) return true;
    if (!in_run(entry_first_cluster(e), search->run)) return true;
    ++search->holders;
    search->plain = plain_file(e);
    search->size = e->file_size.get();
    return true;
}

}  // namespace

bool file_holds_run(uint32_t first_cluster, uint32_t size) {
    uint32_t bytes = cluster_bytes();
    if (bytes == 0 || first_cluster < 2) return false;
    uint32_t need = uint32_t((uint64_t(size) + bytes - 1) / bytes);
    HolderSearch search = {{first_cluster, need}, 0, false, 0};
    walk_root_directory(count_holders, &search);
    if (search.holders != 1 || !search.plain || search.size != size) return false;
    uint32_t n = count_contiguous_clusters(bpb_of(boot_sector_buffer)->reserved_sectors.get(), first_cluster, need);
    return n >= need;
}
