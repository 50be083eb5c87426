// Which clusters of a root directory file's chain are its own: those that no
// other entry of the whole directory tree reaches, from its first cluster or
// in the middle of its chain. Nothing this program deletes frees more.
//
// Two chains of a FAT that meet stay together from there on (a cluster has
// one link), so what another entry reaches of a chain is always its tail:
// the own clusters are the ones in front of the first cluster that another
// chain reaches. The deleted file's chain is kept as a few runs of
// consecutive clusters, and every other chain of the tree is followed once
// and looked up in them: memory does not grow with the volume, and the work
// is bounded by a budget of FAT lookups.
#include <string.h>

#include "install/install.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

namespace {

constexpr uint8_t DELETED_ENTRY = 0xE5;

// A chain scattered over more runs than this is looked at only as far as
// they reach; the rest is not freed.
constexpr uint32_t MAX_CHAIN_RUNS = 64;
// Directories nested deeper than this cannot be looked into; a tree that
// has them proves nothing, and nothing is freed.
constexpr uint32_t MAX_TREE_DEPTH = 32;

// The chain of the file being deleted: runs in chain order, run i being
// clusters first .. first + count - 1 at chain positions index ...
struct ChainRun {
    uint32_t first;
    uint32_t count;
    uint32_t index;
};

struct Chain {
    ChainRun runs[MAX_CHAIN_RUNS];
    uint32_t run_count;
    uint32_t length;  // clusters walked
};

// The position of c in the chain, or UINT32_MAX when it is not on it.
uint32_t chain_position(const Chain& chain, uint32_t c) {
    for (uint32_t i = 0; i < chain.run_count; ++i) {
        const ChainRun& r = chain.runs[i];
        if (c >= r.first && c - r.first < r.count) return r.index + (c - r.first);
    }
    return UINT32_MAX;
}

// One directory being listed: its chain (cluster 0 for the fixed root of
// FAT12 and FAT16), where the listing stands, and its name.
struct DirFrame {
    uint32_t cluster;   // cluster being listed (0: fixed root)
    uint32_t sector;    // sector within the cluster (fixed root: within the root)
    uint32_t entry;     // entry within the sector
    uint32_t slot;      // entries of this directory passed so far
    uint32_t steps;     // clusters of the directory passed so far
    char name[11];
};

struct TreeWalk {
    const BiosParamBlock* bpb;
    uint32_t clusters;
    uint32_t data_start;
    uint32_t root_start;
    uint32_t skip_slot;     // the root entry being deleted
    uint32_t budget;        // FAT lookups left
    FatRun fat;             // one walk of the FAT for everything, so its buffer stays valid
    uint32_t loaded;        // directory sector in buffer (0: none)
    uint8_t buffer[SECTOR_SIZE];
    DirFrame stack[MAX_TREE_DEPTH];
    uint32_t depth;
    bool known;
    Chain chain;
    ChainShare* out;
};

TreeWalk walk;

uint32_t fat_entry(uint32_t c) {
    if (walk.budget == 0) {
        walk.known = false;
        return FAT_END_OF_CHAIN;
    }
    --walk.budget;
    return fat_run_entry(walk.fat, c);
}

bool data_cluster(uint32_t c) { return c >= 2 && c <= walk.clusters + 1; }

// "SUB/PHOTO.JPG" ("SUB\PHOTO.JPG" where the host writes paths so): the path
// from the root of the entry e in the directory on top of the stack.
void entry_path(const DirEntry* e, char* out, size_t cap) {
    size_t n = 0;
    auto put_name = [&](const char* key) {
        for (int i = 0; i < 8 && key[i] != ' ' && n + 1 < cap; ++i) out[n++] = key[i];
        if (key[8] != ' ' && n + 1 < cap) out[n++] = '.';
        for (int i = 8; i < 11 && key[i] != ' ' && n + 1 < cap; ++i) out[n++] = key[i];
    };
    for (uint32_t d = 1; d < walk.depth; ++d) {
        put_name(walk.stack[d].name);
        if (n + 1 < cap) out[n++] = host_path_separators[0];
    }
    if (e)
        put_name(e->name);
    else if (n > 0)
        --n;  // the directory itself
    out[n] = '\0';
}

// Notes that another entry (e, or the directory on top of the stack when e
// is null) reaches the chain at position.
void note_reached(const DirEntry* e, uint32_t position) {
    ChainShare* out = walk.out;
    if (position < out->own) out->own = position;
    if (out->others++ == 0) {
        if (e || walk.depth > 1)
            entry_path(e, out->other, sizeof out->other);
        else
            strcpy(out->other, "the root directory");
    }
}

// Follows another chain from first and notes where it meets the deleted
// file's.
void follow_other(const DirEntry* e, uint32_t first) {
    uint32_t c = first;
    for (uint32_t n = 0; data_cluster(c) && n <= walk.clusters; ++n) {
        uint32_t position = chain_position(walk.chain, c);
        if (position != UINT32_MAX) {
            note_reached(e, position);
            return;  // from here on it is the deleted file's chain
        }
        c = fat_entry(c);
    }
}

// The sector of a directory that the frame stands on, read into the
// buffer; false at the directory's end.
bool frame_sector(DirFrame& f) {
    uint32_t spc = walk.bpb->sectors_per_cluster;
    uint32_t s;
    if (f.cluster == 0) {
        if (f.sector >= root_dir_sectors(boot_sector_buffer)) return false;
        s = walk.root_start + f.sector;
    } else {
        if (f.sector == spc) {
            // A directory holds at most 65536 entries.
            if (++f.steps > 65536u * 32u / SECTOR_SIZE / spc + 1) {
                walk.known = false;
                return false;
            }
            uint32_t next = fat_entry(f.cluster);
            if (!data_cluster(next)) return false;
            f.cluster = next;
            f.sector = 0;
        }
        s = walk.data_start + (f.cluster - 2) * spc + f.sector;
    }
    if (walk.loaded != s) {
        read_sector(s, walk.buffer);
        walk.loaded = s;
    }
    return true;
}

bool push_directory(uint32_t first, const char* name) {
    if (walk.depth == MAX_TREE_DEPTH) {
        walk.known = false;
        return false;
    }
    DirFrame& f = walk.stack[walk.depth++];
    f.cluster = first;
    f.sector = 0;
    f.entry = 0;
    f.slot = 0;
    f.steps = 0;
    memcpy(f.name, name, 11);
    return true;
}

// Lists the whole tree, following every chain but the skipped entry's.
void walk_tree() {
    walk.depth = 0;
    if (volume_fat_kind == FatKind::FAT32) {
        uint32_t root = walk.bpb->root_cluster.get();
        follow_other(nullptr, root);
        push_directory(root, "           ");
    } else {
        push_directory(0, "           ");
    }
    while (walk.depth > 0 && walk.known && walk.out->own > 0) {
        DirFrame& f = walk.stack[walk.depth - 1];
        if (f.entry == DIR_ENTRIES_PER_SECTOR) {
            f.entry = 0;
            ++f.sector;
        }
        if (!frame_sector(f)) {
            --walk.depth;
            continue;
        }
        DirEntry e;
        memcpy(&e, walk.buffer + f.entry * sizeof e, sizeof e);
        ++f.entry;
        uint32_t slot = f.slot++;
        uint8_t first = uint8_t(e.name[0]);
        if (first == 0) {
            --walk.depth;
            continue;
        }
        if (first == DELETED_ENTRY || (e.attributes & FAT_ATTR_LONG_NAME) == FAT_ATTR_LONG_NAME) continue;
        if (e.attributes & FAT_ATTR_VOLUME) continue;
        if (walk.depth == 1 && slot == walk.skip_slot) continue;
        // "." and ".." name the directory itself and its parent.
        if (first == '.') continue;
        uint32_t c = uint32_t(e.first_cluster_high.get()) * 65536u + e.first_cluster_low.get();
        if (volume_fat_kind != FatKind::FAT32) c &= 0xFFFF;
        if (!data_cluster(c)) continue;
        follow_other(&e, c);
        if (e.attributes & FAT_ATTR_DIRECTORY) push_directory(c, e.name);
    }
}

}  // namespace

void chain_share(uint32_t first, uint32_t skip_slot, const ClusterRun& keep, ChainShare* out) {
    memset(out, 0, sizeof *out);
    const BiosParamBlock* bpb = bpb_of(boot_sector_buffer);
    walk.bpb = bpb;
    walk.clusters = data_cluster_count(boot_sector_buffer);
    walk.root_start = bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * fat_size_sectors(boot_sector_buffer);
    walk.data_start = walk.root_start + root_dir_sectors(boot_sector_buffer);
    walk.skip_slot = skip_slot;
    // A sound tree follows each cluster once; cross-links elsewhere may
    // cost more, a loop in every chain would cost without end.
    walk.budget = 4u * (walk.clusters + 2u) + 65536u;
    walk.known = true;
    walk.loaded = 0;
    walk.out = out;
    begin_fat_run(walk.fat, active_fat_start(boot_sector_buffer), fat_size_sectors(boot_sector_buffer), 2, walk.clusters);

    // The file's own chain, as runs, up to its end, a link that names no
    // data cluster, a loop, or a cluster of keep.
    Chain& chain = walk.chain;
    chain.run_count = 0;
    chain.length = 0;
    out->complete = false;
    uint32_t c = first;
    while (data_cluster(c)) {
        if (keep.count != 0 && c >= keep.first && c - keep.first < keep.count) break;
        if (chain_position(chain, c) != UINT32_MAX) {
            out->complete = true;  // a loop: the chain has no more clusters
            break;
        }
        ChainRun* last = chain.run_count ? &chain.runs[chain.run_count - 1] : nullptr;
        if (last && c == last->first + last->count) {
            ++last->count;
        } else if (chain.run_count < MAX_CHAIN_RUNS) {
            chain.runs[chain.run_count++] = ChainRun{c, 1, chain.length};
        } else {
            break;
        }
        ++chain.length;
        uint32_t next = fat_entry(c);
        if (next >= FAT_END_OF_CHAIN || next == 0) {
            out->complete = true;
            break;
        }
        c = next;
    }
    if (!data_cluster(c) && c != 0) out->complete = true;
    if (first == 0) out->complete = true;
    out->chain = chain.length;
    out->own = chain.length;
    if (chain.length != 0) walk_tree();
    out->shared = out->others != 0;
    out->known = walk.known;
    // A tree that was not walked whole proves nothing.
    if (!walk.known) out->own = 0;
}

// ---- Finding a root file by the name the search gives ------------------------------

namespace {

constexpr uint32_t LFN_CHARS = 13;
constexpr uint32_t MAX_LFN_ENTRIES = 20;
constexpr uint8_t LFN_LAST = 0x40;
constexpr uint8_t LFN_CHAR_OFFSETS[LFN_CHARS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr uint32_t LFN_CHECKSUM_OFFSET = 13;

struct NameSearch {
    const char* name;
    uint32_t slot;
    uint32_t expect;  // next long-name ordinal wanted; 0x100: complete
    uint8_t checksum;
    char long_name[MAX_LFN_ENTRIES * LFN_CHARS + 1];
    bool found;
    uint32_t found_slot;
    DirEntry entry;
};

bool same_name(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    return *a == *b;
}

uint8_t short_checksum(const char* key) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(key[i]));
    return sum;
}

bool match_name(const DirEntry* e, void* context) {
    NameSearch* s = static_cast<NameSearch*>(context);
    uint32_t slot = s->slot++;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(e);
    uint8_t first = raw[0];
    if (first == 0) return false;
    if (first == DELETED_ENTRY) {
        s->expect = 0;
        return true;
    }
    if ((e->attributes & 0x3F) == FAT_ATTR_LONG_NAME) {
        uint32_t n = first & 0x1F;
        if ((first & LFN_LAST) && n >= 1 && n <= MAX_LFN_ENTRIES) {
            s->expect = n;
            s->checksum = raw[LFN_CHECKSUM_OFFSET];
            memset(s->long_name, 0, sizeof s->long_name);
        } else if (s->expect == 0 || s->expect == 0x100 || n != s->expect || raw[LFN_CHECKSUM_OFFSET] != s->checksum) {
            s->expect = 0;
            return true;
        }
        for (uint32_t i = 0; i < LFN_CHARS; ++i) {
            uint16_t u = rd16(raw + LFN_CHAR_OFFSETS[i]);
            if (u == 0 || u == 0xFFFF) break;
            s->long_name[(n - 1) * LFN_CHARS + i] = u < 0x80 ? char(u) : '?';
        }
        s->expect = n == 1 ? 0x100 : n - 1;
        return true;
    }
    bool has_long = s->expect == 0x100 && short_checksum(e->name) == s->checksum;
    s->expect = 0;
    if (e->attributes & FAT_ATTR_VOLUME) return true;
    char short_name[13];
    size_t n = 0;
    for (int i = 0; i < 8 && e->name[i] != ' '; ++i) short_name[n++] = e->name[i];
    if (e->name[8] != ' ') {
        short_name[n++] = '.';
        for (int i = 8; i < 11 && e->name[i] != ' '; ++i) short_name[n++] = e->name[i];
    }
    short_name[n] = '\0';
    if (!same_name(short_name, s->name) && !(has_long && same_name(s->long_name, s->name))) return true;
    s->found = true;
    s->found_slot = slot;
    memcpy(&s->entry, e, sizeof s->entry);
    return false;
}

}  // namespace

bool find_root_file(const char* name, uint32_t* slot, DirEntry* entry) {
    static NameSearch search;
    memset(&search, 0, sizeof search);
    search.name = name;
    walk_root_directory(match_name, &search);
    if (!search.found) return false;
    *slot = search.found_slot;
    memcpy(entry, &search.entry, sizeof *entry);
    return true;
}
