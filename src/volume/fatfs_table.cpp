// The FAT of the POSIX file services: geometry, a write-back cache that
// lives for one call (begun by mount, written back by fat_commit), chains
// and the allocator (see fatfs_table.h).
#include "volume/fatfs_table.h"

#include <string.h>

#include "volume/fatfs_journal.h"

namespace fatfs {
namespace {

// Highest cluster count whose numbers stay clear of the FAT32 marks.
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5u;
// FSInfo sector of FAT32: signatures, free count, next free hint.
constexpr uint32_t FSINFO_LEAD_SIG = 0x41615252u;
constexpr uint32_t FSINFO_STRUCT_SIG = 0x61417272u;
constexpr uint32_t FSINFO_TRAIL_SIG = 0xAA550000u;
constexpr uint32_t FSINFO_FREE_COUNT = 488;
constexpr uint32_t FSINFO_NEXT_FREE = 492;
constexpr uint32_t FSINFO_UNKNOWN = 0xFFFFFFFFu;
// Bit 7 of a FAT32 ext_flags: only the FAT numbered in bits 0-3 is in use.
constexpr uint16_t FAT32_NO_MIRROR = 0x80;

// ---- The FAT, through a small write-back cache ------------------------------
// Lives for one call: begun by fat_begin, written back by fat_commit.

constexpr int FAT_SLOTS = 16;
struct FatSlot {
    uint32_t sector;  // FAT-relative
    uint32_t age;
    bool valid;
    bool dirty;
    uint8_t data[SECTOR_SIZE];
};

struct FatState {
    const Volume* v;
    FatSlot slot[FAT_SLOTS];
    FatSlot* hot;  // the slot used last, null for none
    uint32_t clock;
    bool failed;        // an I/O error: nothing read since is to be trusted
    int64_t free_delta;  // change of the free cluster count
    uint32_t last_alloc;  // last cluster handed out, 0 for none
} fat;

void fat_begin(const Volume& v) {
    fat.v = &v;
    for (FatSlot& s : fat.slot) s.valid = s.dirty = false;
    fat.hot = nullptr;
    fat.clock = 0;
    fat.failed = false;
    fat.free_delta = 0;
    fat.last_alloc = 0;
}

uint32_t fat_writes;

bool write_fat_sector(const FatSlot& s) {
    const Volume& v = *fat.v;
    ++fat_writes;
    // The copies are mirrors: one old image restores them all.
    uint8_t old[SECTOR_SIZE];
    dev_read(v.read_fat + s.sector, old);
    journal_keep_fat(s.sector, old);
    dev_write_fat_run(s.sector, 1, s.data);
    return true;
}

// The cached FAT sector (relative to the FAT's start); null on an I/O error.
uint8_t* fat_sector(uint32_t sector) {
    if (fat.failed || sector >= fat.v->fat_size) {
        fat.failed = true;
        return nullptr;
    }
    // A walk or an allocation stays in one sector for many entries in a row.
    if (fat.hot && fat.hot->valid && fat.hot->sector == sector) {
        fat.hot->age = ++fat.clock;
        return fat.hot->data;
    }
    FatSlot* victim = &fat.slot[0];
    for (FatSlot& s : fat.slot) {
        if (s.valid && s.sector == sector) {
            s.age = ++fat.clock;
            fat.hot = &s;
            return s.data;
        }
        if (!s.valid || (victim->valid && s.age < victim->age)) victim = &s;
    }
    if (victim->valid && victim->dirty && !write_fat_sector(*victim)) {
        fat.failed = true;
        return nullptr;
    }
    victim->valid = victim->dirty = false;
    dev_read(fat.v->read_fat + sector, victim->data);
    victim->sector = sector;
    victim->valid = true;
    victim->age = ++fat.clock;
    fat.hot = victim;
    return victim->data;
}

void mark_dirty(uint32_t sector) {
    for (FatSlot& s : fat.slot)
        if (s.valid && s.sector == sector) s.dirty = true;
}

// One byte of the FAT, for the 12-bit entries that may straddle sectors.
uint8_t* fat_byte(uint32_t offset) {
    uint8_t* s = fat_sector(offset / SECTOR_SIZE);
    return s ? s + offset % SECTOR_SIZE : nullptr;
}

}  // namespace

bool mount(Volume& v) {
    journal_begin();
    uint8_t boot[SECTOR_SIZE];
    dev_read(0, boot);
    const BiosParamBlock* bpb = bpb_of(boot);
    if (bpb->bytes_per_sector.get() != SECTOR_SIZE) return false;
    if (check_volume_geometry(boot) != nullptr) return false;
    v.kind = fat_kind(boot);
    v.spc = bpb->sectors_per_cluster;
    v.fat_size = fat_size_sectors(boot);
    v.fat_start = bpb->reserved_sectors.get();
    v.first_copy = 0;
    v.copy_count = bpb->fat_count;
    if (v.kind == FatKind::FAT32 && (bpb->ext_flags.get() & FAT32_NO_MIRROR) != 0) {
        v.first_copy = bpb->ext_flags.get() & 0x0F;
        if (v.first_copy >= bpb->fat_count) return false;
        v.copy_count = 1;
    }
    v.read_fat = v.fat_start + v.first_copy * v.fat_size;
    v.root_start = v.fat_start + uint32_t(bpb->fat_count) * v.fat_size;
    v.root_entries = v.kind == FatKind::FAT32 ? 0 : bpb->root_entries.get();
    v.data_start = v.root_start + (v.kind == FatKind::FAT32 ? 0 : root_dir_sectors(boot));
    uint32_t clusters = data_cluster_count(boot);
    if (v.kind == FatKind::FAT32 && clusters > FAT32_MAX_CLUSTERS) clusters = FAT32_MAX_CLUSTERS;
    v.max_cluster = clusters + 1;
    v.root_cluster = bpb->root_cluster.get();
    // Its signatures are checked when the counts are updated (fat_commit),
    // so that calls which allocate nothing do not read it.
    v.fsinfo = 0;
    if (v.kind == FatKind::FAT32) {
        uint32_t s = bpb->fs_info_sector.get();
        if (s != 0 && s < v.fat_start) v.fsinfo = s;
    }
    journal_set_fat(v.fat_start, v.first_copy, v.copy_count, v.fat_size);
    fat_begin(v);
    return true;
}

// The FAT entry of c, widened into the FAT32 range; CLUSTER_EOC after an
// I/O error (fat.failed tells).
uint32_t fat_get(uint32_t c) {
    switch (fat.v->kind) {
    case FatKind::FAT12: {
        uint32_t off = c + c / 2;
        uint8_t* lo = fat_byte(off);
        if (!lo) return CLUSTER_EOC;
        uint32_t low = *lo;
        uint8_t* hi = fat_byte(off + 1);
        if (!hi) return CLUSTER_EOC;
        uint32_t value = (c & 1) ? ((uint32_t(*hi) << 4) | (low >> 4)) : (((uint32_t(*hi) & 0x0F) << 8) | low);
        return value >= 0xFF7 ? value | 0x0FFFF000u : value;
    }
    case FatKind::FAT16: {
        uint8_t* s = fat_sector(c * 2 / SECTOR_SIZE);
        if (!s) return CLUSTER_EOC;
        uint32_t value = rd16(s + (c * 2) % SECTOR_SIZE);
        return value >= 0xFFF7 ? value | 0x0FFF0000u : value;
    }
    case FatKind::FAT32:
    default: {
        uint8_t* s = fat_sector(c * 4 / SECTOR_SIZE);
        if (!s) return CLUSTER_EOC;
        return rd32(s + (c * 4) % SECTOR_SIZE) & 0x0FFFFFFFu;
    }
    }
}

// Sets the FAT entry of c (value in the FAT32 range; marks are narrowed).
void fat_set(uint32_t c, uint32_t value) {
    uint32_t old = fat_get(c);
    if (fat.failed) return;
    if (old == CLUSTER_FREE && value != CLUSTER_FREE) --fat.free_delta;
    if (old != CLUSTER_FREE && value == CLUSTER_FREE) ++fat.free_delta;
    switch (fat.v->kind) {
    case FatKind::FAT12: {
        uint32_t off = c + c / 2;
        uint8_t* lo = fat_byte(off);
        if (!lo) return;
        value &= 0xFFF;
        if (c & 1)
            *lo = uint8_t((*lo & 0x0F) | ((value << 4) & 0xF0));
        else
            *lo = uint8_t(value);
        mark_dirty(off / SECTOR_SIZE);
        uint8_t* hi = fat_byte(off + 1);
        if (!hi) return;
        if (c & 1)
            *hi = uint8_t(value >> 4);
        else
            *hi = uint8_t((*hi & 0xF0) | (value >> 8));
        mark_dirty((off + 1) / SECTOR_SIZE);
        return;
    }
    case FatKind::FAT16: {
        uint8_t* s = fat_sector(c * 2 / SECTOR_SIZE);
        if (!s) return;
        wr16(s + (c * 2) % SECTOR_SIZE, uint16_t(value));
        mark_dirty(c * 2 / SECTOR_SIZE);
        return;
    }
    case FatKind::FAT32:
    default: {
        uint8_t* s = fat_sector(c * 4 / SECTOR_SIZE);
        if (!s) return;
        uint8_t* p = s + (c * 4) % SECTOR_SIZE;
        // The top four bits of a FAT32 entry are reserved: keep them.
        wr32(p, (rd32(p) & 0xF0000000u) | (value & 0x0FFFFFFFu));
        mark_dirty(c * 4 / SECTOR_SIZE);
        return;
    }
    }
}

// Writes back every changed FAT sector to each copy, and the FSInfo counts.
bool fat_commit() {
    bool ok = !fat.failed;
    for (FatSlot& s : fat.slot) {
        if (s.valid && s.dirty) {
            if (!write_fat_sector(s)) ok = false;
            s.dirty = false;
        }
    }
    const Volume& v = *fat.v;
    if (v.fsinfo != 0 && (fat.free_delta != 0 || fat.last_alloc != 0)) {
        uint8_t info[SECTOR_SIZE];
        dev_read(v.fsinfo, info);
        if (rd32(info) != FSINFO_LEAD_SIG || rd32(info + 484) != FSINFO_STRUCT_SIG || rd32(info + 508) != FSINFO_TRAIL_SIG) {
            fat.free_delta = 0;
            fat.last_alloc = 0;
            return ok;
        }
        uint32_t clusters = v.max_cluster - 1;
        uint32_t count = rd32(info + FSINFO_FREE_COUNT);
        if (count != FSINFO_UNKNOWN) {
            int64_t updated = int64_t(count) + fat.free_delta;
            // A count that was wrong before cannot be mended by a delta.
            count = (count > clusters || updated < 0 || updated > int64_t(clusters)) ? FSINFO_UNKNOWN : uint32_t(updated);
            wr32(info + FSINFO_FREE_COUNT, count);
        }
        if (fat.last_alloc != 0)
            wr32(info + FSINFO_NEXT_FREE, fat.last_alloc < v.max_cluster ? fat.last_alloc + 1 : 2);
        dev_write_meta(v.fsinfo, info);
    }
    fat.free_delta = 0;
    fat.last_alloc = 0;
    return ok;
}

// Counts the clusters of the chain from first (0: none) and gives its last
// one; false when the chain is broken (a free, bad or out-of-range link, or
// a loop) or unreadable.
bool walk_chain(const Volume& v, uint32_t first, uint32_t* count, uint32_t* last) {
    *count = 0;
    *last = 0;
    if (first == 0) return true;
    if (!is_data_cluster(v, first)) return false;
    uint32_t c = first;
    for (uint32_t n = 1; n <= v.max_cluster; ++n) {
        uint32_t next = fat_get(c);
        if (fat.failed) return false;
        if (is_end(next)) {
            *count = n;
            *last = c;
            return true;
        }
        if (!is_data_cluster(v, next)) return false;
        c = next;
    }
    return false;  // longer than the volume: a loop
}

// Frees the chain from first, up to its end or the first link that names
// no data cluster; bounded by the cluster count.
void free_chain(const Volume& v, uint32_t first) {
    uint32_t c = first;
    for (uint32_t n = 0; n <= v.max_cluster && is_data_cluster(v, c); ++n) {
        uint32_t next = fat_get(c);
        if (fat.failed) return;
        if (next == CLUSTER_FREE) return;  // already free: another chain's loop
        fat_set(c, CLUSTER_FREE);
        c = next;
    }
}

// Allocates up to need clusters and links them behind last (0: a new chain).
// Takes one run of consecutive free clusters when the volume has one: the
// clusters right behind last first, else the first run that fits; else free
// clusters wherever they are. Returns how many it got; *first_new is the
// first of them.
uint32_t allocate(const Volume& v, uint32_t last, uint32_t need, uint32_t* first_new) {
    *first_new = 0;
    if (need == 0) return 0;
    uint32_t start = 0;
    if (last != 0 && uint64_t(last) + need <= v.max_cluster) {
        uint32_t n = 0;
        while (n < need && fat_get(last + 1 + n) == CLUSTER_FREE && !fat.failed) ++n;
        if (n == need) start = last + 1;
    }
    if (start == 0) {
        uint32_t run_start = 0, run = 0;
        for (uint32_t c = 2; c <= v.max_cluster && !fat.failed; ++c) {
            if (fat_get(c) != CLUSTER_FREE) {
                run = 0;
                continue;
            }
            if (run++ == 0) run_start = c;
            if (run == need) {
                start = run_start;
                break;
            }
        }
    }
    if (fat.failed) return 0;
    uint32_t got = 0;
    uint32_t prev = last;
    if (start != 0) {
        for (uint32_t c = start; c < start + need; ++c) fat_set(c, c + 1 < start + need ? c + 1 : CLUSTER_EOC);
        if (prev != 0) fat_set(prev, start);
        *first_new = start;
        got = need;
        fat.last_alloc = start + need - 1;
    } else {
        // No run fits: scattered, in ascending cluster order.
        for (uint32_t c = 2; c <= v.max_cluster && got < need && !fat.failed; ++c) {
            if (fat_get(c) != CLUSTER_FREE) continue;
            fat_set(c, CLUSTER_EOC);
            if (prev != 0)
                fat_set(prev, c);
            else
                *first_new = c;
            prev = c;
            fat.last_alloc = c;
            ++got;
        }
    }
    return fat.failed ? 0 : got;
}
bool fat_failed() { return fat.failed; }
void fat_clear_failure() { fat.failed = false; }
uint32_t fat_last_alloc() { return fat.last_alloc; }
void fat_note_alloc(uint32_t c) { fat.last_alloc = c; }
uint32_t fat_write_count() { return fat_writes; }

uint32_t first_free_cluster(const Volume& v) {
    for (uint32_t i = 2; i <= v.max_cluster && !fat.failed; ++i)
        if (fat_get(i) == CLUSTER_FREE) return i;
    return 0;
}

}  // namespace fatfs
