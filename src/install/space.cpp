#include "install/space.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "install/install.h"
#include "install/loader_image.h"
#include "platform.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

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
    if (first == 0) return false;  // the end of the directory: nothing follows
    if (first == DELETED_ENTRY) return true;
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

// ---- Room in the root directory for the final name -----------------------------

// The longest stretch of adjacent entries that are free, deleted or an old
// boot image's (with its long name: it goes before the rename). A name and
// its long-name entries take adjacent entries.
struct RootRoom {
    uint32_t stretch;       // free entries up to the current one
    uint32_t long_entries;  // long-name entries since the last short one
    uint32_t longest;
    uint32_t left;          // entries of the fixed root behind the current one
};

bool count_root_room(const DirEntry* e, void* context) {
    RootRoom* room = static_cast<RootRoom*>(context);
    uint8_t first = uint8_t(e->name[0]);
    if (room->left) --room->left;
    if ((e->attributes & FAT_ATTR_LONG_NAME) == FAT_ATTR_LONG_NAME && first != 0 && first != DELETED_ENTRY) {
        ++room->long_entries;
        return true;
    }
    constexpr uint8_t searched = FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;
    bool free_entry = first == 0 || first == DELETED_ENTRY;
    bool old_image = !free_entry && memcmp(e->name + 8, "QVA", 3) == 0 && (e->attributes & FAT_ATTR_VOLUME) == 0 &&
                     (e->attributes & searched & uint8_t(~BOOT_IMAGE_SEARCH_MASK)) == 0;
    if (free_entry)
        // Long-name entries in front of a free entry belong to nothing: they stay.
        room->stretch = room->long_entries ? 1 : room->stretch + 1;
    else if (old_image)
        room->stretch += room->long_entries + 1;
    else
        room->stretch = 0;
    if (room->stretch > room->longest) room->longest = room->stretch;
    room->long_entries = 0;
    if (first == 0) {
        // The end of the directory: the entries behind it are free as well.
        uint32_t to_end = room->stretch + room->left;
        if (to_end > room->longest) room->longest = to_end;
        return false;
    }
    return true;
}

// A name that a directory holds in its short entry alone: up to 8 and 3
// characters of upper-case letters, digits and the other characters a
// short name may hold.
bool fits_short_entry(const char* name) {
    size_t base = 0, ext = 0;
    bool dot = false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (c == '.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$%&'()-@^_`{}~", c) != nullptr;
        if (!ok) return false;
        ++(dot ? ext : base);
    }
    return base >= 1 && base <= 8 && ext <= 3;
}

// ---- Lost chains of this program ------------------------------------------------
// One byte per cluster: whether it is in use, whether an entry of the tree
// reaches it, and how many clusters link to it (0, 1, or 2 for more).

constexpr uint8_t CLUSTER_IN_USE = 0x01;
constexpr uint8_t CLUSTER_REACHED = 0x02;
constexpr uint8_t LINKS_MASK = 0x0C;
constexpr uint8_t ONE_LINK = 0x04;
constexpr uint8_t MORE_LINKS = 0x08;

struct TreeMarks {
    const BiosParamBlock* bpb;
    uint32_t clusters;
    uint32_t data_start;
    uint8_t* map;  // index: cluster number
    uint8_t buffer[SECTOR_SIZE];
};

bool in_volume(const TreeMarks* t, uint32_t c) { return c >= 2 && c <= t->clusters + 1; }

// Marks the chain from first as reached, up to its end or a cluster
// already marked (what follows that one was marked with it).
void mark_chain(TreeMarks* t, uint32_t first) {
    const BiosParamBlock* bpb = t->bpb;
    FatRun run;
    begin_fat_run(run, bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), first, 0);
    uint32_t c = first;
    for (uint32_t n = 0; n <= t->clusters && in_volume(t, c) && !(t->map[c] & CLUSTER_REACHED); ++n) {
        t->map[c] |= CLUSTER_REACHED;
        c = fat_run_entry(run, c);
    }
}

void mark_directory(TreeMarks* t, uint32_t first, int depth);

// Marks what the entries of directory sector s reach; false at the
// directory's end.
bool mark_dir_sector(TreeMarks* t, uint32_t s, int depth) {
    read_sector(s, t->buffer);
    for (uint32_t i = 0; i < DIR_ENTRIES_PER_SECTOR; ++i) {
        DirEntry e;
        memcpy(&e, t->buffer + i * sizeof e, sizeof e);
        uint8_t first = uint8_t(e.name[0]);
        if (first == 0) return false;
        if (first == DELETED_ENTRY || first == '.' || (e.attributes & FAT_ATTR_VOLUME)) continue;
        uint32_t c = uint32_t(e.first_cluster_high.get()) * 65536u + e.first_cluster_low.get();
        if (!in_volume(t, c) || (t->map[c] & CLUSTER_REACHED)) continue;
        if ((e.attributes & FAT_ATTR_DIRECTORY) && depth < MAX_DIR_DEPTH) {
            mark_directory(t, c, depth + 1);
            // The sector buffer served the subdirectory: read it again.
            read_sector(s, t->buffer);
        } else {
            mark_chain(t, c);
        }
    }
    return true;
}

void mark_directory(TreeMarks* t, uint32_t first, int depth) {
    mark_chain(t, first);
    uint32_t c = first;
    // Bounded like the count of lost clusters: a directory holds at most
    // 65536 entries.
    for (uint32_t steps = 0; in_volume(t, c) && steps < 65536u * 32u / SECTOR_SIZE; ++steps) {
        uint32_t sector = t->data_start + (c - 2) * t->bpb->sectors_per_cluster;
        for (uint32_t s = 0; s < t->bpb->sectors_per_cluster; ++s)
            if (!mark_dir_sector(t, sector + s, depth)) return;
        c = fat_entry(c);
    }
}

// The length of the lost chain whose head is head, or 0 when it is not one
// chain of its own (see reclaim_lost_chains). It ends in an end mark, or
// where it links to a free cluster or to one that an entry reaches: a stop
// while such a chain was freed (its FAT sectors behind one barrier land in
// any order) may leave its head and a part that links to a freed cluster,
// which another file may have taken since. Nothing of that file is part of
// this chain.
uint32_t lost_chain_length(TreeMarks* t, uint32_t head) {
    FatRun run;
    begin_fat_run(run, t->bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), head, 0);
    uint32_t c = head;
    for (uint32_t n = 1; n <= t->clusters; ++n) {
        uint8_t m = t->map[c];
        if (!(m & CLUSTER_IN_USE) || (m & CLUSTER_REACHED)) return 0;
        if ((m & LINKS_MASK) != (n == 1 ? 0 : ONE_LINK)) return 0;
        uint32_t next = fat_run_entry(run, c);
        if (next >= FAT_END_OF_CHAIN) return n;
        if (!in_volume(t, next)) return 0;
        uint8_t after = t->map[next];
        if (after & CLUSTER_REACHED) return n;
        // Free, not bad (a bad cluster is not counted as in use either).
        if (!(after & CLUSTER_IN_USE)) return fat_run_entry(run, next) == 0 ? n : 0;
        c = next;
    }
    return 0;
}

unsigned long kilobytes_up(uint64_t bytes) { return (unsigned long)((bytes + 1023) / 1024); }
unsigned long kilobytes_down(uint64_t bytes) { return (unsigned long)(bytes / 1024); }

// ---- What is left of a deleted file of ours --------------------------------------
// Our files are one contiguous run, and their entries name all of it while
// it is linked in or freed: a growing file has its whole size in its entry
// from its first write, and a removed one has its head end the chain, the
// rest freed and only then its entry removed. A power loss amid either
// leaves some FAT sectors written and others not: pieces with no head, which
// lost_chain_length cannot tell as ours, inside the run that the entry
// names. Once that entry is removed (by reclaim_leftovers or
// drop_unsound_old_images), the deleted entry still holds the first cluster
// and the size. So a deleted entry of our names and attributes says where
// such pieces may lie.

// The attributes a file of ours has when its entry is removed: none (they
// are cleared first), a new temporary file's, or a boot file's.
bool our_deleted_attributes(uint8_t a) { return a == 0 || a == FAT_ATTR_ARCHIVE || a == BOOT_FILE_ATTRIBUTES; }

// A deleted short name (its first byte gone) that was a boot image file or
// one of our temporary files.
bool our_deleted_name(const char* name) {
    if (memcmp(name + 8, "QVA", 3) == 0) return true;
    char key[11];
    memcpy(key, name, 11);
    key[0] = '0';
    return temp_file_key(key);
}

bool lost_here(const TreeMarks* t, uint32_t c) {
    uint8_t m = t->map[c];
    return (m & CLUSTER_IN_USE) && !(m & CLUSTER_REACHED);
}

// The pieces of the run [first, end): lost clusters, each linking to the
// next, the last one ending the chain or linking to the run's next cluster
// that is not lost (freed before the stop, and maybe taken since). Calls
// visit for each piece; false when a lost cluster of the run has another
// shape, or a cluster outside its piece links into it (then none of it is
// ours to free).
template <typename Visit>
bool for_each_piece(TreeMarks* t, uint32_t first, uint32_t end, Visit visit) {
    FatRun run;
    begin_fat_run(run, t->bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), first, end - first);
    for (uint32_t c = first; c < end; ++c) {
        if (!lost_here(t, c)) continue;
        if (t->map[c] & LINKS_MASK) return false;
        uint32_t head = c;
        uint32_t next = fat_run_entry(run, c);
        while (next == c + 1 && next < end && lost_here(t, next)) {
            if ((t->map[next] & LINKS_MASK) != ONE_LINK) return false;
            c = next;
            next = fat_run_entry(run, c);
        }
        // (The loop stopped at the run's next cluster only where that is
        // free, or another file's by now.)
        if (next < FAT_END_OF_CHAIN && (next != c + 1 || next >= end)) return false;
        visit(head, c - head + 1);
    }
    return true;
}

struct DeletedRuns {
    TreeMarks* t;
    uint32_t cluster_bytes;
    bool freed;
};

// Frees the lost pieces of the run that a deleted entry of ours names.
bool reclaim_deleted_run(const DirEntry* e, void* context) {
    DeletedRuns* d = static_cast<DeletedRuns*>(context);
    TreeMarks* t = d->t;
    uint8_t first_byte = uint8_t(e->name[0]);
    if (first_byte == 0) return false;
    if (first_byte != DELETED_ENTRY || !our_deleted_attributes(e->attributes) || !our_deleted_name(e->name)) return true;
    uint32_t first = uint32_t(e->first_cluster_high.get()) * 65536u + e->first_cluster_low.get();
    uint64_t count = (uint64_t(e->file_size.get()) + d->cluster_bytes - 1) / d->cluster_bytes;
    if (!in_volume(t, first) || count == 0 || count > uint64_t(t->clusters) + 2 - first) return true;
    uint32_t end = first + uint32_t(count);
    uint32_t lost = 0;
    if (!for_each_piece(t, first, end, [&](uint32_t, uint32_t length) { lost += length; }) || lost == 0) return true;
    uint32_t freed = 0;
    for_each_piece(t, first, end, [&](uint32_t head, uint32_t length) {
        if (!tfile_free_chain(head, length)) return;
        freed += length;
        for (uint32_t c = head; c < head + length; ++c) t->map[c] &= uint8_t(~CLUSTER_IN_USE);
    });
    if (freed == 0) return true;
    d->freed = true;
    say(Say::warning, "Freed %lu KB of lost clusters that an interrupted run left (what remained of a deleted %s)\n",
                      kilobytes_up(uint64_t(freed) * d->cluster_bytes),
                      memcmp(e->name + 8, "QVA", 3) == 0 ? "boot image file" : "temporary file");
    return true;
}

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
    explain_temp_files(drive_letter);
    explain_lost_clusters();
    fatal_exit();
}

void reclaim_lost_chains() {
    if (!tfile_can_free_chains() || loader_size <= SECTOR_SIZE) return;
    volume_fat_kind = fat_kind(boot_sector_buffer);
    static TreeMarks t;
    t.bpb = bpb_of(boot_sector_buffer);
    t.clusters = data_cluster_count(boot_sector_buffer);
    uint32_t root_start = t.bpb->reserved_sectors.get() + uint32_t(t.bpb->fat_count) * fat_size_sectors(boot_sector_buffer);
    t.data_start = root_start + root_dir_sectors(boot_sector_buffer);
    t.map = static_cast<uint8_t*>(calloc(size_t(t.clusters) + 2, 1));
    if (!t.map) return;
    // Which clusters are in use, and how many link to each.
    {
        FatRun run;
        begin_fat_run(run, t.bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), 2, t.clusters);
        for (uint32_t c = 2; c <= t.clusters + 1; ++c) {
            uint32_t v = fat_run_entry(run, c);
            if (v == 0 || v == FAT_BAD_CLUSTER) continue;
            t.map[c] |= CLUSTER_IN_USE;
            if (!in_volume(&t, v)) continue;
            uint8_t links = t.map[v] & LINKS_MASK;
            t.map[v] = uint8_t((t.map[v] & ~LINKS_MASK) | (links == 0 ? ONE_LINK : MORE_LINKS));
        }
    }
    // What the tree reaches: every chain of every entry of every directory.
    if (volume_fat_kind == FatKind::FAT32) {
        mark_directory(&t, t.bpb->root_cluster.get(), 0);
    } else {
        for (uint32_t s = 0; s < root_dir_sectors(boot_sector_buffer); ++s)
            if (!mark_dir_sector(&t, root_start + s, 0)) break;
    }
    uint32_t cluster_bytes = uint32_t(t.bpb->sectors_per_cluster) * SECTOR_SIZE;
    bool freed = false;
    for (uint32_t c = 2; c <= t.clusters + 1; ++c) {
        uint8_t m = t.map[c];
        if (!(m & CLUSTER_IN_USE) || (m & (CLUSTER_REACHED | LINKS_MASK))) continue;
        uint32_t length = lost_chain_length(&t, c);
        if (length == 0) continue;
        // Ours only when it starts with what an install writes first.
        read_sector(t.data_start + (c - 2) * t.bpb->sectors_per_cluster, t.buffer);
        if (memcmp(t.buffer, loader_image + SECTOR_SIZE, SECTOR_SIZE) != 0) continue;
        // Its clusters leave the map first, so that the deleted entries'
        // pieces below do not count them again (its links are read before
        // they are freed).
        FatRun run;
        begin_fat_run(run, t.bpb->reserved_sectors.get(), fat_size_sectors(boot_sector_buffer), c, length);
        for (uint32_t n = 0, d = c; n < length && in_volume(&t, d); ++n, d = fat_run_entry(run, d))
            t.map[d] &= uint8_t(~CLUSTER_IN_USE);
        if (!tfile_free_chain(c, length)) continue;
        freed = true;
        say(Say::warning, "Freed %lu KB of lost clusters that an interrupted run left (a boot image file that lost its entry)\n",
                          kilobytes_up(uint64_t(length) * cluster_bytes));
    }
    // What the deleted entries of our files say of the pieces their chains
    // left behind.
    DeletedRuns deleted = {&t, cluster_bytes, false};
    walk_root_directory(reclaim_deleted_run, &deleted);
    freed = freed || deleted.freed;
    free(t.map);
    t.map = nullptr;
    if (freed && !flush_target()) {
        say(Say::failure, "Unable to make the freed clusters durable on the target, boot sector not changed\n");
        fatal_exit();
    }
}

bool root_has_room_for_name(const char* final_path, uint32_t more_entries) {
    if (volume_fat_kind == FatKind::FAT32) return true;
    const char* name = final_path + 3;
    // A long name takes one entry per 13 characters, in front of its short one.
    uint32_t need = 1 + more_entries;
    if (!fits_short_entry(name)) need += uint32_t((strlen(name) + 12) / 13);
    // The temporary file takes an entry and gives it back with the rename;
    // a saved boot sector file still to be written may take one of the
    // stretch (more_entries).
    RootRoom room = {0, 0, 0, bpb_of(boot_sector_buffer)->root_entries.get()};
    walk_root_directory(count_root_room, &room);
    return room.longest >= need;
}

bool room_explained = false;

void explain_lost_clusters() {
    uint32_t cluster_bytes = uint32_t(bpb_of(boot_sector_buffer)->sectors_per_cluster) * SECTOR_SIZE;
    if (uint64_t lost = lost_clusters()) {
        room_explained = true;
        say(Say::failure, "%lu KB more are held by clusters that no file owns (lost clusters, as an interrupted run or "
                          "another program leaves them); a check of the drive (fsck.fat -a, chkdsk /f or scandisk) keeps "
                          "them as files (FSCKnnnn.REC, or FILEnnnn.CHK in FOUND.nnn): delete those, then try again\n",
                          kilobytes_down(lost * cluster_bytes));
    }
}

namespace {

struct TempFiles {
    char drive_letter;
    uint32_t cluster_bytes;
};

bool name_temp_file(const DirEntry* e, void* context) {
    const TempFiles* temps = static_cast<const TempFiles*>(context);
    if (e->name[0] == 0) return false;
    uint8_t first = uint8_t(e->name[0]);
    if (first == DELETED_ENTRY || (e->attributes & (FAT_ATTR_VOLUME | FAT_ATTR_DIRECTORY))) return true;
    if (!temp_file_key(e->name) || e->file_size.get() == 0) return true;
    char path[16] = {temps->drive_letter, ':', '\\'};
    memcpy(path + 3, e->name, 7);
    memcpy(path + 10, ".TMP", 5);
    room_explained = true;
    say(Say::failure, "%s holds %lu KB: a temporary file that this program does not know as its own (another "
                      "program's, or one it was stopped writing); delete it when nothing needs it, then try again\n",
                      path, kilobytes_up(uint64_t(e->file_size.get())));
    return true;
}

}  // namespace

void explain_temp_files(char drive_letter) {
    TempFiles temps = {drive_letter, uint32_t(bpb_of(boot_sector_buffer)->sectors_per_cluster) * SECTOR_SIZE};
    walk_root_directory(name_temp_file, &temps);
}
