// The FAT of the POSIX file services: geometry, a write-back cache that
// lives for one call (begun by mount, written back by fat_commit), chains
// and the allocator (see fatfs_table.h).
#include "files/fatfs_table.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "disk/device_posix.h"
#include "files/fatfs_journal.h"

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

// ---- The FAT, through a write-back cache ------------------------------------
// Lives for one call: begun by mount, written back by fat_commit. It holds
// the FAT sectors the call touches, so that each is read once, and finds
// one by its number through a two-level index, in the same time however
// many it holds. Sectors are read ahead in runs when a walk or a scan goes
// forward. So that a large allocation takes no memory in proportion to the
// file, the cache holds a fixed number of sectors: clean ones are let go
// when it holds CLEAN_LIMIT, and changed ones, written back when the call
// ends, go out earlier when there are DIRTY_LIMIT of them and are let go
// too; the index remembers that their old content is in the journal. A
// FAT sector is then read again only when a call comes back to it after
// that many others (the free-run search and the linking of a run longer
// than the cache).

// Index pages of this many FAT sectors each.
constexpr uint32_t INDEX_PAGE = 1024;
// Sectors read in one transfer when the walk goes forward.
constexpr uint32_t READ_AHEAD = 64;
// Clean sectors are let go when the cache holds this many (64 KiB).
constexpr uint32_t CLEAN_LIMIT = 128;
// Changed sectors are written back and let go when there are this many
// (32 KiB, the FAT of 32 MiB in 4 KiB clusters): still long transfers.
constexpr uint32_t DIRTY_LIMIT = 64;

// Flags of a cached sector.
constexpr uint8_t SECTOR_DIRTY = 1;  // changed since it was last written

// An index slot: the pool place + 1 (0: not cached), and whether the
// sector's old content is in the journal, which outlives the place.
constexpr uint32_t SLOT_PLACE = 0x7FFFFFFFu;
constexpr uint32_t SLOT_KEPT = 0x80000000u;

struct FatState {
    const Volume* v;
    uint32_t** index;  // FAT sector -> its slot (SLOT_PLACE, SLOT_KEPT), in pages
    uint32_t index_pages;
    uint8_t (*pool)[SECTOR_SIZE];
    uint32_t* pool_sector;  // the FAT sector of each pool place
    uint8_t* pool_flags;
    uint32_t pool_count, pool_capacity;
    uint32_t dirty_count;  // sectors with SECTOR_DIRTY
    uint32_t read_first;  // the sectors read last: read_first up to
    uint32_t read_end;    // read_end, not included (0: none yet)
    uint32_t hot_sector;  // the sector used last and its data (null: none)
    uint8_t* hot;
    bool failed;        // an I/O error: nothing read since is to be trusted
    int64_t free_delta;  // change of the free cluster count
    uint32_t allocated;   // clusters this call took (free before)
    uint32_t lowered;     // of those, how many FSInfo's count already lacks
    uint32_t taking;      // what allocated will be once the run being linked is in
    bool info_read;       // FSInfo as the call found it: read,
    bool info_sound;      // its signatures right,
    uint32_t info_count;  // and its free count
    uint32_t last_alloc;  // last cluster handed out, 0 for none
    uint8_t* gather;      // a run of changed sectors, when the pool has them apart
    uint32_t gather_capacity;
} fat;

uint32_t fat_writes;

uint32_t* index_slot(uint32_t sector, bool make) {
    uint32_t page = sector / INDEX_PAGE;
    if (page >= fat.index_pages) {
        if (!make) return nullptr;
        uint32_t pages = (fat.v->fat_size + INDEX_PAGE - 1) / INDEX_PAGE;
        void* p = realloc(fat.index, size_t(pages) * sizeof(uint32_t*));
        if (!p) return nullptr;
        fat.index = static_cast<uint32_t**>(p);
        for (uint32_t i = fat.index_pages; i < pages; ++i) fat.index[i] = nullptr;
        fat.index_pages = pages;
    }
    if (!fat.index[page]) {
        if (!make) return nullptr;
        fat.index[page] = static_cast<uint32_t*>(calloc(INDEX_PAGE, sizeof(uint32_t)));
        if (!fat.index[page]) return nullptr;
    }
    return &fat.index[page][sector % INDEX_PAGE];
}

// The pool place of a sector that is cached.
uint32_t place_of(uint32_t sector) { return (*index_slot(sector, false) & SLOT_PLACE) - 1; }

void forget_all() {
    for (uint32_t i = 0; i < fat.index_pages; ++i)
        if (fat.index[i]) memset(fat.index[i], 0, INDEX_PAGE * sizeof(uint32_t));
    fat.pool_count = 0;
    fat.dirty_count = 0;
    fat.hot = nullptr;
}

// What a call took and freed, counted afresh.
void reset_counts() {
    fat.free_delta = 0;
    fat.allocated = 0;
    fat.lowered = 0;
    fat.taking = 0;
    fat.info_read = false;
    fat.last_alloc = 0;
}

void fat_begin(const Volume& v) {
    // Nothing survives from an earlier call, not even for the same volume.
    if (fat.v) forget_all();
    fat.v = &v;
    fat.hot = nullptr;
    fat.read_end = 0;
    fat.failed = false;
    reset_counts();
}

[[noreturn]] void out_of_memory() {
    errno = ENOMEM;
    io_failed("ReadFile on target device");
}

// Room for count more sectors in the pool; the pool may move.
void pool_reserve(uint32_t count) {
    if (fat.pool_count + count <= fat.pool_capacity) return;
    uint32_t cap = fat.pool_capacity ? fat.pool_capacity : 64;
    while (cap < fat.pool_count + count) cap *= 2;
    void* pool = realloc(fat.pool, size_t(cap) * SECTOR_SIZE);
    if (pool) fat.pool = static_cast<uint8_t(*)[SECTOR_SIZE]>(pool);
    void* sectors = pool ? realloc(fat.pool_sector, size_t(cap) * sizeof(uint32_t)) : nullptr;
    if (sectors) fat.pool_sector = static_cast<uint32_t*>(sectors);
    void* flags = sectors ? realloc(fat.pool_flags, cap) : nullptr;
    if (!flags) out_of_memory();
    fat.pool_flags = static_cast<uint8_t*>(flags);
    fat.pool_capacity = cap;
    fat.hot = nullptr;
}

// Lets go of the sectors that hold no change to write; the others move to
// the front of the pool.
void drop_clean() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < fat.pool_count; ++i) {
        uint32_t* slot = index_slot(fat.pool_sector[i], false);
        if (!(fat.pool_flags[i] & SECTOR_DIRTY)) {
            *slot &= SLOT_KEPT;
            continue;
        }
        if (kept != i) {
            memcpy(fat.pool[kept], fat.pool[i], SECTOR_SIZE);
            fat.pool_sector[kept] = fat.pool_sector[i];
            fat.pool_flags[kept] = fat.pool_flags[i];
        }
        *slot = (*slot & SLOT_KEPT) | ++kept;
    }
    fat.pool_count = kept;
    fat.hot = nullptr;
}

// The pool place of a cached sector; reads it (and, going forward, the
// sectors after it) when it is not cached. UINT32_MAX on a failure.
uint32_t load(uint32_t sector) {
    const Volume& v = *fat.v;
    uint32_t* slot = index_slot(sector, true);
    if (!slot) out_of_memory();
    if (*slot & SLOT_PLACE) return (*slot & SLOT_PLACE) - 1;
    if (fat.pool_count >= CLEAN_LIMIT) drop_clean();
    // Forward from a cached sector, or within or right after the sectors
    // read last (which the cache may have let go since): read ahead up to
    // the next cached one.
    uint32_t count = 1;
    uint32_t* before = sector > 0 ? index_slot(sector - 1, false) : nullptr;
    bool onward = fat.read_end != 0 && sector >= fat.read_first && sector <= fat.read_end;
    if ((before && (*before & SLOT_PLACE)) || onward) {
        while (count < READ_AHEAD && sector + count < v.fat_size) {
            uint32_t* next = index_slot(sector + count, true);
            if (!next) out_of_memory();
            if (*next & SLOT_PLACE) break;
            ++count;
        }
    }
    pool_reserve(count);
    uint32_t place = fat.pool_count;
    if (count == 1)
        dev_read(v.read_fat + sector, fat.pool[place]);
    else
        dev_read_run(v.read_fat + sector, count, fat.pool[place]);
    for (uint32_t i = 0; i < count; ++i) {
        fat.pool_sector[place + i] = sector + i;
        fat.pool_flags[place + i] = 0;
        uint32_t* s = index_slot(sector + i, false);
        *s = (*s & SLOT_KEPT) | (place + i + 1);
    }
    fat.pool_count += count;
    fat.read_first = sector;
    fat.read_end = sector + count;
    return place;
}

// The cached FAT sector (relative to the FAT's start); null on an I/O error.
// The pointer holds until the next call of fat_sector.
uint8_t* fat_sector(uint32_t sector) {
    if (fat.failed || sector >= fat.v->fat_size) {
        fat.failed = true;
        return nullptr;
    }
    // A walk or an allocation stays in one sector for many entries in a row.
    if (fat.hot && fat.hot_sector == sector) return fat.hot;
    uint32_t place = load(sector);
    fat.hot_sector = sector;
    fat.hot = fat.pool[place];
    return fat.hot;
}

void write_changed();

// The same, for a change: the first change in the call keeps the sector's
// old content in the journal, straight from the cache. When many sectors
// wait to be written, they go out first and are let go.
uint8_t* fat_sector_to_change(uint32_t sector) {
    if (fat.dirty_count >= DIRTY_LIMIT && !fat.failed) {
        write_changed();
        drop_clean();
    }
    uint8_t* data = fat_sector(sector);
    if (!data) return nullptr;
    uint32_t* slot = index_slot(sector, false);
    uint32_t place = (*slot & SLOT_PLACE) - 1;
    if (!(*slot & SLOT_KEPT)) journal_keep_fat(sector, data);
    *slot |= SLOT_KEPT;
    if (!(fat.pool_flags[place] & SECTOR_DIRTY)) ++fat.dirty_count;
    fat.pool_flags[place] |= SECTOR_DIRTY;
    return data;
}

// One byte of the FAT, for the 12-bit entries that may straddle sectors.
uint8_t* fat_byte(uint32_t offset, bool change) {
    uint8_t* s = change ? fat_sector_to_change(offset / SECTOR_SIZE) : fat_sector(offset / SECTOR_SIZE);
    return s ? s + offset % SECTOR_SIZE : nullptr;
}

int compare_sectors(const void* a, const void* b) {
    uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y;
}

// ---- FSInfo's free count ------------------------------------------------------
// Another program may trust the count to decide that a file fits, and then
// write part of it (mtools does, and reports success): the count on the
// medium must never say more than is free, in any state a stop leaves.
// Writes between two flushes may land in any order, so the count goes down
// before the FAT sectors that take clusters are written (with a flush in
// between), and up only after the FAT sectors that free clusters are on
// the medium.

// Reads FSInfo into sector; the first read of the call keeps its count.
// False when its signatures are wrong.
bool read_info(const Volume& v, uint8_t* sector) {
    dev_read(v.fsinfo, sector);
    if (!fat.info_read) {
        fat.info_read = true;
        fat.info_sound = rd32(sector) == FSINFO_LEAD_SIG && rd32(sector + 484) == FSINFO_STRUCT_SIG &&
                         rd32(sector + 508) == FSINFO_TRAIL_SIG;
        fat.info_count = rd32(sector + FSINFO_FREE_COUNT);
    }
    return fat.info_sound;
}

// Before FAT sectors go out that take clusters FSInfo still counts as free:
// the count goes down by all the call took so far, on the medium.
// A run being linked is counted whole the first time: its FAT sectors go
// out in pieces (DIRTY_LIMIT), and one lowering with one barrier covers
// them all, where a lowering per piece would cost a barrier each.
void lower_free_count() {
    const Volume& v = *fat.v;
    uint32_t taken = fat.taking > fat.allocated ? fat.taking : fat.allocated;
    if (v.fsinfo == 0 || taken <= fat.lowered || fat.dirty_count == 0) return;
    uint8_t old[SECTOR_SIZE], info[SECTOR_SIZE];
    bool sound = read_info(v, old);
    fat.lowered = taken;
    if (!sound || fat.info_count == FSINFO_UNKNOWN) return;
    uint32_t clusters = v.max_cluster - 1;
    uint32_t base = fat.info_count > clusters ? clusters : fat.info_count;
    uint32_t lowered = base > taken ? base - taken : 0;
    if (rd32(old + FSINFO_FREE_COUNT) <= lowered) return;
    memcpy(info, old, SECTOR_SIZE);
    wr32(info + FSINFO_FREE_COUNT, lowered);
    dev_write_meta_known(v.fsinfo, old, info);
    if (!posix_dev_flush()) io_failed("WriteFile on target device");
}

// Writes the changed sectors (those from .. to of the FAT), one transfer per
// run of consecutive sectors and FAT copy.
void write_changed(uint32_t from, uint32_t to) {
    lower_free_count();
    uint32_t* dirty = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (fat.pool_count + 1)));
    if (!dirty) out_of_memory();
    uint32_t n = 0, left = 0;
    for (uint32_t i = 0; i < fat.pool_count; ++i) {
        if (!(fat.pool_flags[i] & SECTOR_DIRTY)) continue;
        if (fat.pool_sector[i] >= from && fat.pool_sector[i] <= to)
            dirty[n++] = fat.pool_sector[i];
        else
            ++left;
    }
    qsort(dirty, n, sizeof(uint32_t), compare_sectors);
    for (uint32_t i = 0; i < n;) {
        uint32_t first = dirty[i];
        uint32_t place = place_of(first);
        uint32_t count = 1;
        bool together = true;  // in consecutive pool places
        while (i + count < n && dirty[i + count] == first + count) {
            if (place_of(first + count) != place + count) together = false;
            ++count;
        }
        const uint8_t* data = fat.pool[place];
        if (!together) {
            if (count > fat.gather_capacity) {
                void* g = realloc(fat.gather, size_t(count) * SECTOR_SIZE);
                if (!g) {
                    free(dirty);
                    out_of_memory();
                }
                fat.gather = static_cast<uint8_t*>(g);
                fat.gather_capacity = count;
            }
            for (uint32_t k = 0; k < count; ++k)
                memcpy(fat.gather + size_t(k) * SECTOR_SIZE, fat.pool[place_of(first + k)], SECTOR_SIZE);
            data = fat.gather;
        }
        dev_write_fat_run(first, count, data);
        for (uint32_t k = 0; k < count; ++k) fat.pool_flags[place_of(first + k)] &= uint8_t(~SECTOR_DIRTY);
        fat_writes += count;
        i += count;
    }
    free(dirty);
    fat.dirty_count = left;
}

void write_changed() { write_changed(0, 0xFFFFFFFFu); }

// Counts a cluster that was free and is taken now.
void took_free() {
    --fat.free_delta;
    ++fat.allocated;
}

// Links the clusters start .. start + count - 1, all free, into one chain,
// a whole FAT sector at a time where the entries fill whole bytes.
void link_run(uint32_t start, uint32_t count) {
    uint32_t end = start + count;
    if (fat.v->kind == FatKind::FAT12) {
        for (uint32_t c = start; c < end; ++c) fat_set(c, c + 1 < end ? c + 1 : CLUSTER_EOC);
        return;
    }
    uint32_t width = fat.v->kind == FatKind::FAT16 ? 2 : 4;
    uint32_t per_sector = SECTOR_SIZE / width;
    for (uint32_t c = start; c < end;) {
        uint8_t* s = fat_sector_to_change(c / per_sector);
        if (!s) return;
        uint32_t stop = (c / per_sector + 1) * per_sector;
        if (stop > end) stop = end;
        for (; c < stop; ++c) {
            uint32_t value = c + 1 < end ? c + 1 : CLUSTER_EOC;
            uint8_t* p = s + (c % per_sector) * width;
            if (width == 2) {
                if (rd16(p) == CLUSTER_FREE) took_free();
                wr16(p, uint16_t(value));
            } else {
                // The top four bits of a FAT32 entry are reserved: keep them.
                if ((rd32(p) & 0x0FFFFFFFu) == CLUSTER_FREE) took_free();
                wr32(p, (rd32(p) & 0xF0000000u) | value);
            }
        }
    }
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
    journal_set_fat(v.fat_start, v.first_copy, v.copy_count, v.fat_size,
                    v.kind == FatKind::FAT32 ? 4 : v.kind == FatKind::FAT16 ? 2 : 0);
    fat_begin(v);
    return true;
}

// The FAT entry of c, widened into the FAT32 range; CLUSTER_EOC after an
// I/O error (fat.failed tells).
uint32_t fat_get(uint32_t c) {
    switch (fat.v->kind) {
    case FatKind::FAT12: {
        uint32_t off = c + c / 2;
        uint8_t* lo = fat_byte(off, false);
        if (!lo) return CLUSTER_EOC;
        uint32_t low = *lo;
        uint8_t* hi = fat_byte(off + 1, false);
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
    if (old == CLUSTER_FREE && value != CLUSTER_FREE) took_free();
    if (old != CLUSTER_FREE && value == CLUSTER_FREE) ++fat.free_delta;
    switch (fat.v->kind) {
    case FatKind::FAT12: {
        uint32_t off = c + c / 2;
        uint8_t* lo = fat_byte(off, true);
        if (!lo) return;
        value &= 0xFFF;
        if (c & 1)
            *lo = uint8_t((*lo & 0x0F) | ((value << 4) & 0xF0));
        else
            *lo = uint8_t(value);
        uint8_t* hi = fat_byte(off + 1, true);
        if (!hi) return;
        if (c & 1)
            *hi = uint8_t(value >> 4);
        else
            *hi = uint8_t((*hi & 0xF0) | (value >> 8));
        return;
    }
    case FatKind::FAT16: {
        uint8_t* s = fat_sector_to_change(c * 2 / SECTOR_SIZE);
        if (!s) return;
        wr16(s + (c * 2) % SECTOR_SIZE, uint16_t(value));
        return;
    }
    case FatKind::FAT32:
    default: {
        uint8_t* s = fat_sector_to_change(c * 4 / SECTOR_SIZE);
        if (!s) return;
        uint8_t* p = s + (c * 4) % SECTOR_SIZE;
        // The top four bits of a FAT32 entry are reserved: keep them.
        wr32(p, (rd32(p) & 0xF0000000u) | (value & 0x0FFFFFFFu));
        return;
    }
    }
}

namespace {

// The free clusters of the volume, from the FAT as this call changed it;
// FSINFO_UNKNOWN when it cannot be read.
uint32_t count_free(const Volume& v) {
    uint32_t n = 0;
    for (uint32_t c = 2; c <= v.max_cluster; ++c)
        if (fat_get(c) == CLUSTER_FREE) ++n;
    return fat.failed ? FSINFO_UNKNOWN : n;
}

}  // namespace

bool fat_write_sectors(uint32_t from, uint32_t to) {
    if (!fat.failed) write_changed(from, to);
    return !fat.failed;
}

// Writes back every changed FAT sector to each copy, and the FSInfo counts.
bool fat_commit() {
    bool ok = !fat.failed;
    write_changed();
    const Volume& v = *fat.v;
    if (v.fsinfo != 0 && (fat.free_delta != 0 || fat.last_alloc != 0)) {
        uint8_t old[SECTOR_SIZE], info[SECTOR_SIZE];
        if (!read_info(v, old)) {
            reset_counts();
            return ok;
        }
        memcpy(info, old, SECTOR_SIZE);
        uint32_t clusters = v.max_cluster - 1;
        uint32_t count = fat.info_count;
        if (count != FSINFO_UNKNOWN) {
            int64_t updated = int64_t(count) + fat.free_delta;
            // A count that was wrong before cannot be mended by a delta: it
            // is counted afresh (once; from then on it is right).
            if (count > clusters || updated < 0 || updated > int64_t(clusters))
                count = ok ? count_free(v) : FSINFO_UNKNOWN;
            else
                count = uint32_t(updated);
            // A count that goes up waits for the freed clusters to be on
            // the medium.
            uint32_t now = rd32(old + FSINFO_FREE_COUNT);
            if (count > now && !posix_dev_flush()) io_failed("WriteFile on target device");
            wr32(info + FSINFO_FREE_COUNT, count);
        }
        if (fat.last_alloc != 0)
            wr32(info + FSINFO_NEXT_FREE, fat.last_alloc < v.max_cluster ? fat.last_alloc + 1 : 2);
        if (memcmp(info, old, SECTOR_SIZE) != 0) dev_write_meta_known(v.fsinfo, old, info);
    }
    reset_counts();
    return ok;
}

// Counts the clusters of the chain from first (0: none) and gives its last
// one; false when the chain is broken (a free, bad or out-of-range link, or
// a loop) or unreadable.
bool walk_chain(const Volume& v, uint32_t first, uint32_t* count, uint32_t* last, uint32_t* lead) {
    *count = 0;
    *last = 0;
    if (lead) *lead = 0;
    if (first == 0) return true;
    if (!is_data_cluster(v, first)) return false;
    uint32_t c = first;
    bool in_lead = true;
    for (uint32_t n = 1; n <= v.max_cluster; ++n) {
        uint32_t next = fat_get(c);
        if (fat.failed) return false;
        if (in_lead && lead) *lead = n;
        if (next != c + 1) in_lead = false;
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

// The first cluster of the first run of length free clusters; 0 when the
// volume has none.
uint32_t first_free_run(const Volume& v, uint32_t length) {
    uint32_t run_start = 0, run = 0;
    for (uint32_t c = 2; c <= v.max_cluster && !fat.failed; ++c) {
        if (fat_get(c) != CLUSTER_FREE) {
            run = 0;
            continue;
        }
        if (run++ == 0) run_start = c;
        if (run == length) return run_start;
    }
    return 0;
}

// Allocates up to need clusters and links them behind last (0: a new chain).
// Takes one run of consecutive free clusters when the volume has one: the
// clusters right behind last first, else the first run that fits; else free
// clusters wherever they are. Returns how many it got; *first_new is the
// first of them.
uint32_t allocate(const Volume& v, uint32_t last, uint32_t need, uint32_t* first_new, bool* one_run, uint32_t room,
                  bool in_run) {
    *first_new = 0;
    *one_run = false;
    if (need == 0) return 0;
    uint32_t start = 0;
    if (last == 0 && room > need) start = first_free_run(v, room);
    if (last != 0 && uint64_t(last) + need <= v.max_cluster) {
        uint32_t n = 0;
        while (n < need && fat_get(last + 1 + n) == CLUSTER_FREE && !fat.failed) ++n;
        if (n == need) start = last + 1;
    }
    if (start == 0 && in_run && (last != 0 || room > need)) return 0;
    if (start == 0) start = first_free_run(v, need);
    if (start == 0 && in_run) return 0;
    if (fat.failed) return 0;
    uint32_t got = 0;
    uint32_t prev = last;
    *one_run = start != 0;
    if (start != 0) {
        // Every cluster of the run is free (first_free_run, or the free
        // clusters right behind last): linking takes need of them.
        fat.taking = fat.allocated + need;
        link_run(start, need);
        fat.taking = 0;
        if (prev != 0) fat_set(prev, start);
        *first_new = start;
        got = need;
        fat.last_alloc = start + need - 1;
    } else {
        // No run fits: scattered, in ascending cluster order. The chain
        // behind last is joined to them last of all, so that sectors written
        // back on the way hold only clusters no file reaches yet.
        for (uint32_t c = 2; c <= v.max_cluster && got < need && !fat.failed; ++c) {
            if (fat_get(c) != CLUSTER_FREE) continue;
            fat_set(c, CLUSTER_EOC);
            if (got != 0)
                fat_set(prev, c);
            else
                *first_new = c;
            prev = c;
            fat.last_alloc = c;
            ++got;
        }
        if (got != 0 && last != 0) fat_set(last, *first_new);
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
