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
#include "fat/fat.h"
#include "fat/rootdir.h"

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
    FatRun run;
    begin_fat_run(run, active_fat_start(boot_sector_buffer), fat_size_sectors(boot_sector_buffer), first, expected);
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

// The path of a root file "X:\\NAME" from the name the search gave.
bool root_path(char drive_letter, const char* name, char* out, size_t cap) {
    size_t length = strlen(name);
    if (3 + length + 1 > cap) return false;
    out[0] = drive_letter;
    out[1] = ':';
    out[2] = '\\';
    memcpy(out + 3, name, length + 1);
    return true;
}

// Says that path shares clusters with the other files of share, as a
// failure (the run stops) or as a warning (it goes on, freeing less).
void say_shared(Say kind, const char* path, const ChainShare& share) {
    const char* more = share.others > 1 ? " and other files" : "";
    if (kind == Say::failure)
        say(Say::failure, "%s shares clusters with %s%s (cross-linked files): deleting it would free theirs; "
                          "repair the drive first (chkdsk /f, scandisk or fsck.fat -a), boot sector not changed\n",
                          path, share.other, more);
    else
        say(Say::warning, "%s shares clusters with %s%s (cross-linked files): removing it frees only the clusters "
                          "no other file reaches; a check of the drive (fsck.fat -n, chkdsk) shows the cross-links\n",
                          path, share.other, more);
}

}  // namespace

bool remove_root_file(char drive_letter, const char* name, const ClusterRun& keep, bool old_image) {
    char path[TARGET_PATH_SIZE];
    uint32_t slot;
    DirEntry e;
    if (!root_path(drive_letter, name, path, sizeof path)) return false;
    bool alone = tfile_can_remove_entry_alone();
    if (!find_root_file(name, &slot, &e)) {
        // Where the file services have a view of their own (their cache
        // may lag behind the sectors), a file they see may not be in the
        // sectors yet: there is no chain to look at, and they delete it as
        // they know it. The POSIX services read the same sectors.
        tfile_set_attr(path, 0);
        if (!alone && tfile_remove(path)) return true;
        say(Say::failure, "Unable to find file %s on target drive\n", path);
        return false;
    }
    uint32_t first = entry_first_cluster(&e);
    static ChainShare share;
    chain_share(first, slot, keep, &share);
    if (share.shared) {
        if (!alone) {
            say_shared(Say::failure, path, share);
            return false;
        }
        say_shared(Say::warning, path, share);
    } else if (!share.known && alone) {
        say(Say::warning, "Unable to tell which clusters of %s no other file reaches (a directory tree too deep or "
                          "damaged): removing it frees none of them\n",
                          path);
    } else if (old_image && !chain_is_own(first, e.file_size.get(), keep)) {
        say(Say::warning, "Old boot image file %s does not own all its clusters (some are free or belong to another file): "
                          "removing it frees only its own\n",
                          path);
    }
    tfile_set_attr(path, 0);
    // Where nothing else reaches the chain and it was followed to its end,
    // the whole chain goes with the entry; else the entry goes alone, with
    // the clusters in front of the first that another entry reaches.
    bool whole = share.known && share.complete && !share.shared;
    if (whole ? tfile_remove(path) : tfile_remove_entry(path, share.own)) return true;
    if (whole)
        say(Say::failure, old_image ? "Unable to delete old boot image file %s\n" : "Unable to delete %s\n", path);
    else
        say(Say::failure, "Unable to remove %s without freeing clusters of other files; "
                          "check the drive (chkdsk /f, scandisk or fsck.fat -a) first, boot sector not changed\n",
                          path);
    return false;
}

namespace {

// The root entries that a deletion pass looks at, one at a time: the scan
// moves past every slot it has handed out, so each pass ends.
struct DeletionScan {
    char drive_letter;
    uint32_t skip_past;  // slots already looked at
    uint32_t slot;
    bool leftovers;      // temporary files of this program's name pattern too
    bool found;
    bool temp;           // the entry found is a temporary file
    char key[11];
    uint32_t first;
    uint32_t size;
};

bool find_candidate(const DirEntry* e, void* context) {
    DeletionScan* scan = static_cast<DeletionScan*>(context);
    if (e->name[0] == 0) return false;
    uint32_t slot = scan->slot++;
    if (slot < scan->skip_past) return true;
    bool temp = scan->leftovers && entry_in_use(e) && plain_file(e) && temp_file_key(e->name);
    if (!temp && !is_old_image_entry(e)) return true;
    memcpy(scan->key, e->name, 11);
    scan->first = entry_first_cluster(e);
    scan->size = e->file_size.get();
    scan->temp = temp;
    scan->skip_past = slot + 1;
    scan->found = true;
    return false;
}

// The next candidate; the name the file services know it by goes to name
// (the short name: every build finds a file by it). An old boot image
// file counts only when the search finds it under that name and mask,
// as delete_old_images does (a long name "x.qvab" has an alias X~1.QVA
// that is no boot image file).
bool next_candidate(DeletionScan& scan, char* name, char* path) {
    for (;;) {
        scan.slot = 0;
        scan.found = false;
        walk_root_directory(find_candidate, &scan);
        if (!scan.found) return false;
        short_path(scan.drive_letter, scan.key, path);
        strcpy(name, path + 3);
        if (scan.temp) return true;
        char found[TARGET_PATH_SIZE];
        if (tfile_find_first(path, BOOT_IMAGE_SEARCH_MASK, found, sizeof found)) return true;
    }
}

bool is_our_temp_file(const char* path, uint32_t size);

}  // namespace

void refuse_shared_deletions(char drive_letter) {
    if (tfile_can_remove_entry_alone()) return;
    DeletionScan scan;
    memset(&scan, 0, sizeof scan);
    scan.drive_letter = drive_letter;
    scan.leftovers = true;
    char name[16], path[16];
    ClusterRun none = {0, 0};
    static ChainShare share;
    while (next_candidate(scan, name, path)) {
        if (scan.temp && !is_our_temp_file(path, scan.size)) continue;
        uint32_t slot;
        DirEntry e;
        if (!find_root_file(name, &slot, &e)) continue;
        chain_share(entry_first_cluster(&e), slot, none, &share);
        if (share.shared) {
            say_shared(Say::failure, path, share);
            fatal_exit();
        }
        // A chain that could not be followed to its end, or a tree that
        // could not be walked whole, proves nothing either.
        if (!share.known || !share.complete) {
            say(Say::failure, "Unable to remove %s without freeing clusters of other files; "
                              "check the drive (chkdsk /f, scandisk or fsck.fat -a) first, boot sector not changed\n",
                              path);
            fatal_exit();
        }
    }
}

bool drop_unsound_old_images(char drive_letter, const ClusterRun& keep) {
    DeletionScan scan;
    memset(&scan, 0, sizeof scan);
    scan.drive_letter = drive_letter;
    char name[16], path[16];
    bool removed = false;
    static ChainShare share;
    while (next_candidate(scan, name, path)) {
        uint32_t slot;
        DirEntry e;
        if (!find_root_file(name, &slot, &e)) continue;
        uint32_t first = entry_first_cluster(&e);
        if (chain_is_own(first, e.file_size.get(), keep)) {
            chain_share(first, slot, keep, &share);
            if (!share.shared) continue;
        }
        if (!remove_root_file(drive_letter, name, keep, true)) return false;
        removed = true;
        // The slot is free now; the scan goes on past it.
    }
    if (removed && !flush_target()) {
        say(Say::failure, "Unable to make the removal of old boot image files durable on the target, boot sector not changed\n");
        return false;
    }
    return true;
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
    DeletionScan scan;
    memset(&scan, 0, sizeof scan);
    scan.drive_letter = drive_letter;
    scan.leftovers = true;
    char name[16], path[16];
    bool removed = false;
    ClusterRun none = {0, 0};
    // Bounded by the root directory: each pass moves past one more slot.
    while (next_candidate(scan, name, path)) {
        if (!scan.temp) continue;
        if (keep_cluster != 0 && scan.first == keep_cluster) continue;
        // A run stopped before it wrote the file's first sector leaves it
        // empty: a name that holds nothing, which goes too.
        if (scan.size == 0 && scan.first == 0) {
            say(Say::warning, "Removing %s, left behind by an interrupted run\n", path);
            tfile_set_attr(path, 0);
            if (tfile_remove(path)) removed = true;
            continue;
        }
        if (!is_our_temp_file(path, scan.size)) continue;
        say(Say::warning, "Removing %s, left behind by an interrupted run\n", path);
        // An interrupted run makes the FAT of new clusters durable before
        // the entry that names them, so a leftover's chain may reach beyond
        // its size: all of it that no other entry reaches is its own.
        if (remove_root_file(drive_letter, name, none, false)) removed = true;
    }
    if (removed && !flush_target()) {
        say(Say::failure, "Unable to make the removal of leftovers durable on the target, boot sector not changed\n");
        fatal_exit();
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
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, active_fat_start(boot_sector_buffer), fat_size_sectors(boot_sector_buffer), first, 0);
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
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    FatRun run;
    begin_fat_run(run, active_fat_start(boot_sector_buffer), fat_size_sectors(boot_sector_buffer), 2, clusters);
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

const char* final_name_taken(const char* final_path) {
    char name[TARGET_PATH_SIZE];
    // An old boot image file of that name goes before the rename.
    if (tfile_find_first(final_path, BOOT_IMAGE_SEARCH_MASK, name, sizeof name)) return nullptr;
    // A volume label is no file: a label spelt like the name takes nothing.
    constexpr uint8_t everything = FAT_ATTR_READ_ONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;
    if (tfile_find_first(final_path, everything, name, sizeof name)) return "a directory or a hidden file";
    return nullptr;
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
    uint32_t n = count_contiguous_clusters(active_fat_start(boot_sector_buffer), first_cluster, need);
    return n >= need;
}
