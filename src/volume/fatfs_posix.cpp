// File services of the POSIX build: files in the root directory of the
// target's FAT12, FAT16 or FAT32 volume, done on the volume's own sectors
// through posix_dev_*, since there is no mounted file system to ask.
//
// Every call reads what it needs from the volume (boot sector, FAT,
// directory) and has written all its changes back before it returns; a
// TFile holds where its directory entry is, the file position and what the
// last write learnt of its cluster chain (ChainMemo).
// Changes are ordered so that a failure in the middle leaves the volume
// consistent: new data goes to free clusters before the FAT links them,
// and the directory entry is updated last. A device that fails a read or a
// write ends the run like the sector device does, but first every FAT,
// directory and FSInfo sector that the call had changed gets its old content
// back from a journal, so the volume is left as it was before the call.
#include "volume/fatfs_posix.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "volume/device_posix.h"
#include "volume/fat.h"
#include "volume/rootdir.h"

namespace {

// ---- Constants of the FAT layout -------------------------------------------

constexpr uint8_t SETTABLE_ATTRIBUTES =
    FAT_ATTR_READ_ONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_ARCHIVE;
// First name byte of a deleted entry; 0 marks an entry never used.
constexpr uint8_t DELETED_MARK = 0xE5;
// A real first name byte 0xE5 is stored as 0x05.
constexpr uint8_t KANJI_E5 = 0x05;
// A long name has at most 255 characters, 13 to each long-name entry.
constexpr uint32_t MAX_LONG_NAME = 255;
constexpr uint32_t LFN_CHARS_PER_ENTRY = 13;
constexpr uint32_t MAX_LFN_ENTRIES = 20;
// Ordinal bit of the long-name entry that holds the end of the name.
constexpr uint8_t LFN_LAST = 0x40;
// Byte offsets of the 13 UCS-2 characters within a long-name entry.
constexpr uint8_t LFN_CHAR_OFFSETS[LFN_CHARS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr uint32_t LFN_CHECKSUM_OFFSET = 13;
// No FAT directory holds more than 65536 entries.
constexpr uint32_t MAX_DIR_ENTRIES = 65536;
// Normalised FAT values (12- and 16-bit marks widened as next_cluster does).
constexpr uint32_t CLUSTER_FREE = 0;
constexpr uint32_t CLUSTER_EOC = 0x0FFFFFFFu;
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
// Temporary names: "000" and four hex digits, never 0000.
constexpr uint32_t TEMP_NUMBERS = 0x10000;
// Sectors moved per transfer of file data.
constexpr uint32_t RUN_SECTORS = 128;

// ---- Device access with an undo journal --------------------------------------
// Each public call starts a journal (in mount). Before a metadata sector is
// overwritten for the first time in the call, its old content is kept; a
// failing transfer writes the kept sectors back, newest first, and ends the
// process. File data needs no journal: it only ever goes to clusters that
// the FAT does not yet link to the file, or to the file's own clusters.

// A kept sector: its key, and where its old content is in the pool; a sector
// that was all zeros (the FAT sectors of free clusters, which a large
// allocation changes by the hundred) keeps no copy, so the journal stays
// small however large the file grows.
struct JournalEntry {
    uint32_t key;   // a volume sector, or JOURNAL_FAT | sector within the FAT
    uint32_t data;  // index into the pool, or JOURNAL_ZERO
};
constexpr uint32_t JOURNAL_FAT = 0x80000000u;
constexpr uint32_t JOURNAL_ZERO = 0xFFFFFFFFu;

struct Journal {
    JournalEntry* entries;
    uint32_t count, capacity;
    uint8_t (*pool)[SECTOR_SIZE];
    uint32_t pool_count, pool_capacity;
    // Where FAT-relative sectors go back to: the copies that are written.
    uint32_t fat_start, first_copy, copy_count, fat_size;
} journal;

void journal_begin() { journal.count = journal.pool_count = 0; }

[[noreturn]] void io_failed(const char* operation) {
    int code = errno;
    // Put back what this call changed; a device that keeps failing cannot
    // be helped, and the message below still names the first failure.
    static const uint8_t zeros[SECTOR_SIZE] = {};
    for (uint32_t i = journal.count; i-- > 0;) {
        const JournalEntry& e = journal.entries[i];
        const uint8_t* old = e.data == JOURNAL_ZERO ? zeros : journal.pool[e.data];
        if (e.key & JOURNAL_FAT) {
            for (uint32_t k = 0; k < journal.copy_count; ++k)
                posix_dev_write(journal.fat_start + (journal.first_copy + k) * journal.fat_size + (e.key & ~JOURNAL_FAT), old);
        } else {
            posix_dev_write(e.key, old);
        }
    }
    journal.count = journal.pool_count = 0;
    errno = code;
    posix_device_failed(operation);
}

void dev_read(uint32_t sector, void* buf) {
    if (!posix_dev_read(sector, buf)) io_failed("ReadFile on target device");
}

void dev_read_run(uint32_t sector, uint32_t count, void* buf) {
    if (!posix_dev_read_run(sector, count, buf)) io_failed("ReadFile on target device");
}

// File data: no journal.
void dev_write_data(uint32_t sector, const void* buf) {
    if (!posix_dev_write(sector, buf)) io_failed("WriteFile on target device");
}

void dev_write_data_run(uint32_t sector, uint32_t count, const void* buf) {
    if (!posix_dev_write_run(sector, count, buf)) io_failed("WriteFile on target device");
}

// Grows an array of element size bytes to hold one more; false when the
// memory cannot be had.
bool grow(void** array, uint32_t* capacity, uint32_t count, size_t size) {
    if (count < *capacity) return true;
    uint32_t grown = *capacity ? *capacity * 2 : 64;
    void* p = realloc(*array, size_t(grown) * size);
    if (!p) return false;
    *array = p;
    *capacity = grown;
    return true;
}

// Keeps the old content of key (read from source) unless it is kept already.
void journal_keep(uint32_t key, uint32_t source) {
    for (uint32_t i = journal.count; i-- > 0;)
        if (journal.entries[i].key == key) return;
    uint8_t old[SECTOR_SIZE];
    dev_read(source, old);
    bool zero = true;
    for (uint32_t i = 0; i < SECTOR_SIZE && zero; ++i) zero = old[i] == 0;
    void* entries = journal.entries;
    void* pool = journal.pool;
    bool ok = grow(&entries, &journal.capacity, journal.count, sizeof(JournalEntry));
    journal.entries = static_cast<JournalEntry*>(entries);
    if (ok && !zero) {
        ok = grow(&pool, &journal.pool_capacity, journal.pool_count, SECTOR_SIZE);
        journal.pool = static_cast<uint8_t(*)[SECTOR_SIZE]>(pool);
    }
    if (!ok) {
        errno = ENOMEM;
        io_failed("WriteFile on target device");
    }
    JournalEntry& e = journal.entries[journal.count++];
    e.key = key;
    e.data = zero ? JOURNAL_ZERO : journal.pool_count;
    if (!zero) memcpy(journal.pool[journal.pool_count++], old, SECTOR_SIZE);
}

// A directory or FSInfo sector.
void dev_write_meta(uint32_t sector, const void* buf) {
    journal_keep(sector, sector);
    if (!posix_dev_write(sector, buf)) io_failed("WriteFile on target device");
}

// ---- The volume ------------------------------------------------------------

struct Volume {
    FatKind kind;
    uint32_t spc;            // sectors per cluster
    uint32_t fat_size;       // sectors per FAT
    uint32_t read_fat;       // first sector of the FAT that is read
    uint32_t first_copy;     // FAT copies written: first_copy .. +copy_count-1
    uint32_t copy_count;
    uint32_t fat_start;      // first sector of FAT copy 0
    uint32_t root_start;     // fixed root: first sector
    uint32_t root_entries;   // fixed root: entry count (0 on FAT32)
    uint32_t root_cluster;   // FAT32 root: first cluster
    uint32_t data_start;     // sector of cluster 2
    uint32_t max_cluster;    // highest cluster number of the volume
    uint32_t fsinfo;         // FSInfo sector, 0 when there is none (its
                             // signatures not checked yet)
};

// Reads sector 0 and refuses what this code cannot work on safely.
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
    journal.fat_start = v.fat_start;
    journal.first_copy = v.first_copy;
    journal.copy_count = v.copy_count;
    journal.fat_size = v.fat_size;
    return true;
}

uint32_t cluster_sector(const Volume& v, uint32_t c) { return v.data_start + (c - 2) * v.spc; }
uint32_t cluster_bytes(const Volume& v) { return v.spc * SECTOR_SIZE; }
bool is_data_cluster(const Volume& v, uint32_t c) { return c >= 2 && c <= v.max_cluster; }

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

// FAT sectors written by these services in this run: an open file's memo of
// its chain (ChainMemo) holds only while this stays the same.
uint32_t fat_writes;

bool write_fat_sector(const FatSlot& s) {
    const Volume& v = *fat.v;
    ++fat_writes;
    // The copies are mirrors: one old image restores them all.
    journal_keep(JOURNAL_FAT | s.sector, v.read_fat + s.sector);
    for (uint32_t i = 0; i < v.copy_count; ++i)
        if (!posix_dev_write(v.fat_start + (v.first_copy + i) * v.fat_size + s.sector, s.data))
            io_failed("WriteFile on target device");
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

bool is_end(uint32_t value) { return value >= FAT_END_OF_CHAIN; }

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

// ---- Sector runs of file data -----------------------------------------------

uint8_t zero_run[RUN_SECTORS * SECTOR_SIZE];

// Writes len bytes of src (zeros when src is null) at byte offset pos of the
// volume, reading back the sectors that are only partly written.
bool write_bytes(uint64_t pos, uint32_t len, const uint8_t* src) {
    uint8_t sector[SECTOR_SIZE];
    while (len > 0) {
        uint32_t s = uint32_t(pos / SECTOR_SIZE);
        uint32_t in = uint32_t(pos % SECTOR_SIZE);
        if (in != 0 || len < SECTOR_SIZE) {
            uint32_t n = SECTOR_SIZE - in < len ? SECTOR_SIZE - in : len;
            dev_read(s, sector);
            if (src)
                memcpy(sector + in, src, n);
            else
                memset(sector + in, 0, n);
            dev_write_data(s, sector);
            pos += n;
            len -= n;
            if (src) src += n;
            continue;
        }
        uint32_t count = len / SECTOR_SIZE;
        if (!src && count > RUN_SECTORS) count = RUN_SECTORS;
        dev_write_data_run(s, count, src ? src : zero_run);
        pos += uint64_t(count) * SECTOR_SIZE;
        len -= count * SECTOR_SIZE;
        if (src) src += count * SECTOR_SIZE;
    }
    return true;
}

bool read_bytes(uint64_t pos, uint32_t len, uint8_t* dst) {
    uint8_t sector[SECTOR_SIZE];
    while (len > 0) {
        uint32_t s = uint32_t(pos / SECTOR_SIZE);
        uint32_t in = uint32_t(pos % SECTOR_SIZE);
        if (in != 0 || len < SECTOR_SIZE) {
            uint32_t n = SECTOR_SIZE - in < len ? SECTOR_SIZE - in : len;
            dev_read(s, sector);
            memcpy(dst, sector + in, n);
            pos += n;
            len -= n;
            dst += n;
            continue;
        }
        uint32_t count = len / SECTOR_SIZE;
        dev_read_run(s, count, dst);
        pos += uint64_t(count) * SECTOR_SIZE;
        len -= count * SECTOR_SIZE;
        dst += count * SECTOR_SIZE;
    }
    return true;
}

// A place in a file's cluster chain: its cluster number index (from 0) is
// cluster; cluster 0 when no place is known.
struct ChainPlace {
    uint32_t index;
    uint32_t cluster;
};

// Moves the bytes [from, from + len) of a file whose chain starts at first,
// cluster run by cluster run: to the volume from src (zeros when null), or
// from it into dst. The chain must cover the range. The walk starts at
// *place when that lies at or before from, else at first; *place is left at
// the cluster of the last byte moved, so that the next transfer further on
// does not follow the chain from its start again.
bool transfer(const Volume& v, uint32_t first, uint32_t from, uint32_t len, const uint8_t* src, uint8_t* dst,
              ChainPlace* place) {
    if (len == 0) return true;
    uint32_t cb = cluster_bytes(v);
    uint32_t index = from / cb;
    uint32_t c = first;
    uint32_t steps = index;
    if (place->cluster != 0 && place->index <= index) {
        c = place->cluster;
        steps = index - place->index;
    }
    for (; steps > 0; --steps) {
        c = fat_get(c);
        if (fat.failed || !is_data_cluster(v, c)) return false;
    }
    uint32_t off = from % cb;
    while (len > 0) {
        // A run of consecutive clusters is one stretch of sectors.
        uint32_t run_first = c;
        uint32_t run_index = index;
        uint32_t run_clusters = 1;
        uint32_t next_run = 0;
        while (uint64_t(run_clusters) * cb - off < len) {
            uint32_t next = fat_get(c);
            if (fat.failed || !is_data_cluster(v, next)) return false;
            if (next != c + 1) {
                next_run = next;
                break;
            }
            c = next;
            ++run_clusters;
        }
        uint64_t avail = uint64_t(run_clusters) * cb - off;
        uint32_t n = avail < len ? uint32_t(avail) : len;
        uint64_t pos = uint64_t(cluster_sector(v, run_first)) * SECTOR_SIZE + off;
        if (!(dst ? read_bytes(pos, n, dst) : write_bytes(pos, n, src))) return false;
        uint32_t last = (off + n - 1) / cb;
        place->index = run_index + last;
        place->cluster = run_first + last;
        len -= n;
        if (dst) dst += n;
        if (src) src += n;
        off = 0;
        c = next_run;  // set whenever bytes are left: the run ended at a gap
        index = run_index + run_clusters;
    }
    return true;
}

// ---- Names -----------------------------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
        if (*a == 0) return true;
    }
}

// The file name of a path "X:\NAME" (trailing dots and blanks dropped, as
// Windows does); false for anything else, such as a further directory.
bool path_name(const char* path, char* name, bool wildcards) {
    if (!path) return false;
    char d = ascii_upper(path[0]);
    if (d < 'A' || d > 'Z' || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
    const char* p = path + 3;
    size_t len = strnlen(p, MAX_LONG_NAME + 1);
    while (len > 0 && (p[len - 1] == '.' || p[len - 1] == ' ')) --len;
    if (len == 0 || len > MAX_LONG_NAME) return false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = uint8_t(p[i]);
        if (c < 0x20 || strchr("\"/:<>\\|", c)) return false;
        if (!wildcards && (c == '*' || c == '?')) return false;
    }
    memcpy(name, p, len);
    name[len] = 0;
    return true;
}

// Characters a short name may hold besides A-Z and 0-9.
bool short_name_char(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c != 0 && strchr("!#$%&'()-@^_`{}~", c));
}

// The 11-byte directory name of name when it is a plain upper-case 8.3
// name that needs no long-name entries.
bool plain_short_name(const char* name, char key[11]) {
    memset(key, ' ', 11);
    const char* dot = strchr(name, '.');
    size_t base = dot ? size_t(dot - name) : strlen(name);
    size_t ext = dot ? strlen(dot + 1) : 0;
    if (base == 0 || base > 8 || ext > 3 || (dot && (ext == 0 || strchr(dot + 1, '.')))) return false;
    for (size_t i = 0; i < base; ++i)
        if (!short_name_char(uint8_t(name[i]))) return false;
    for (size_t i = 0; i < ext; ++i)
        if (!short_name_char(uint8_t(dot[1 + i]))) return false;
    memcpy(key, name, base);
    if (ext) memcpy(key + 8, dot + 1, ext);
    // A first byte 0xE5 cannot occur here: only ASCII passes.
    return true;
}

// "NAME.EXT" from an 11-byte directory name.
void short_display(const char* key, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < 8 && key[i] != ' '; ++i) out[n++] = (i == 0 && uint8_t(key[0]) == KANJI_E5) ? char(DELETED_MARK) : key[i];
    if (key[8] != ' ') {
        out[n++] = '.';
        for (size_t i = 8; i < 11 && key[i] != ' '; ++i) out[n++] = key[i];
    }
    out[n] = 0;
}

uint8_t lfn_checksum(const char* key) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(key[i]));
    return sum;
}

// Adds c to an alias part of at most cap characters; a character that a
// short name cannot hold, or one that does not fit, makes the alias lossy.
void alias_char(char c, char* out, size_t* len, size_t cap, bool* lossy) {
    if (!short_name_char(uint8_t(c))) {
        c = '_';
        *lossy = true;
    }
    if (*len < cap)
        out[(*len)++] = c;
    else
        *lossy = true;
}

// Windows' basis for the short alias of a long name: upper case, blanks and
// leading dots dropped, characters a short name cannot hold as '_', the base
// up to the last dot (other dots dropped) cut to 8, the extension to 3.
// *lossy tells whether the alias needs a numeric tail "~N".
void alias_basis(const char* name, char* base, size_t* base_len, char* ext, size_t* ext_len, bool* lossy) {
    *lossy = false;
    *base_len = *ext_len = 0;
    const char* last_dot = strrchr(name, '.');
    const char* p = name;
    while (*p == '.' || *p == ' ') {
        *lossy = true;
        ++p;
    }
    if (last_dot && last_dot < p) last_dot = nullptr;
    for (const char* q = p; *q && q != last_dot; ++q) {
        char c = ascii_upper(*q);
        if (c == ' ' || c == '.')
            *lossy = true;
        else
            alias_char(c, base, base_len, 8, lossy);
    }
    if (last_dot) {
        for (const char* q = last_dot + 1; *q; ++q) {
            char c = ascii_upper(*q);
            if (c == ' ')
                *lossy = true;
            else
                alias_char(c, ext, ext_len, 3, lossy);
        }
    }
}

// Case-insensitive match with '*' (any run, dots included) and '?' (one
// character); "*.*" matches every name, as on DOS and Windows.
bool wildcard_match(const char* pat, const char* name) {
    if (strcmp(pat, "*.*") == 0) return true;
    const char* star = nullptr;
    const char* resume = nullptr;
    // Each step consumes a name character or moves the pattern on, and a
    // backtrack restarts one character further: at most 256 * 256 steps.
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat && (*pat == '?' || lower(*pat) == lower(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    // "NAME.*" also finds a NAME without an extension.
    if (pat[0] == '.' && pat[1] == '*' && pat[2] == 0) return true;
    return *pat == 0;
}

// ---- The root directory -----------------------------------------------------

// Where the root directory's entries lie; keeps its place in a FAT32 root
// chain so that a walk in ascending order reads each FAT link once.
struct RootDir {
    const Volume* v;
    uint32_t chain_index;  // FAT32: cluster number chain_index of the chain ...
    uint32_t cluster;      // ... is cluster
    uint32_t last_cluster;  // FAT32: the chain's last cluster, once seen
    uint32_t buf_sector;
    bool buf_valid;
    uint8_t buf[SECTOR_SIZE];
};

void root_begin(RootDir& r, const Volume& v) {
    r.v = &v;
    r.chain_index = 0;
    r.cluster = v.root_cluster;
    r.last_cluster = 0;
    r.buf_valid = false;
}

enum class Slot { OK, END, BROKEN };

// The sector that holds entry slot of the root directory.
Slot root_slot_sector(RootDir& r, uint32_t slot, uint32_t* sector) {
    const Volume& v = *r.v;
    if (v.kind != FatKind::FAT32) {
        if (slot >= v.root_entries) return Slot::END;
        *sector = v.root_start + slot / DIR_ENTRIES_PER_SECTOR;
        return Slot::OK;
    }
    if (slot >= MAX_DIR_ENTRIES) return Slot::END;
    uint32_t per_cluster = v.spc * DIR_ENTRIES_PER_SECTOR;
    uint32_t want = slot / per_cluster;
    if (want < r.chain_index) {
        r.chain_index = 0;
        r.cluster = v.root_cluster;
    }
    if (!is_data_cluster(v, r.cluster)) return Slot::BROKEN;
    while (r.chain_index < want) {
        uint32_t next = fat_get(r.cluster);
        if (fat.failed) return Slot::BROKEN;
        if (is_end(next)) {
            r.last_cluster = r.cluster;
            return Slot::END;
        }
        if (!is_data_cluster(v, next)) return Slot::BROKEN;
        r.cluster = next;
        ++r.chain_index;
    }
    *sector = cluster_sector(v, r.cluster) + (slot % per_cluster) / DIR_ENTRIES_PER_SECTOR;
    return Slot::OK;
}

Slot read_slot(RootDir& r, uint32_t slot, DirEntry* e) {
    uint32_t sector;
    Slot s = root_slot_sector(r, slot, &sector);
    if (s != Slot::OK) return s;
    if (!r.buf_valid || r.buf_sector != sector) {
        r.buf_valid = false;
        dev_read(sector, r.buf);
        r.buf_sector = sector;
        r.buf_valid = true;
    }
    memcpy(e, r.buf + (slot % DIR_ENTRIES_PER_SECTOR) * sizeof(DirEntry), sizeof(DirEntry));
    return Slot::OK;
}

bool write_slot(RootDir& r, uint32_t slot, const DirEntry* e) {
    DirEntry old;
    if (read_slot(r, slot, &old) != Slot::OK) return false;
    // Most writes into an open file leave its entry as it was (the time
    // stamps count in 2 seconds).
    if (memcmp(&old, e, sizeof old) == 0) return true;
    memcpy(r.buf + (slot % DIR_ENTRIES_PER_SECTOR) * sizeof(DirEntry), e, sizeof(DirEntry));
    dev_write_meta(r.buf_sector, r.buf);
    return true;
}

bool is_free_entry(const DirEntry& e) {
    uint8_t first = uint8_t(e.name[0]);
    return first == 0 || first == DELETED_MARK;
}

// One file or directory of the root, with its long name when it has one.
struct Found {
    uint32_t slot;      // the short entry
    uint32_t lfn_slot;  // its first long-name entry (slot when it has none)
    DirEntry e;
    bool has_long;
    char long_name[MAX_LONG_NAME + 1];
    char short_name[13];
};

// Calls visit(const Found&) for each entry in directory order (long-name
// entries are gathered into the entry they belong to) until visit returns
// true. OK when the walk ran to the end or visit stopped it, BROKEN when the
// root could not be read.
template <class Visit>
Slot scan_root(RootDir& r, Visit visit) {
    Found f;
    uint16_t units[MAX_LFN_ENTRIES * LFN_CHARS_PER_ENTRY];
    uint32_t expect = 0;  // next ordinal wanted, 0: no long name under way
    uint8_t checksum = 0;
    uint32_t lfn_slot = 0, lfn_count = 0;
    for (uint32_t slot = 0;; ++slot) {
        DirEntry e;
        Slot s = read_slot(r, slot, &e);
        if (s == Slot::END) return Slot::OK;
        if (s == Slot::BROKEN) return s;
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
        if (is_free_entry(e)) {
            expect = 0;
            continue;
        }
        if ((e.attributes & 0x3F) == FAT_ATTR_LONG_NAME) {
            uint8_t ord = raw[0];
            uint32_t n = ord & 0x1F;
            if ((ord & LFN_LAST) != 0 && n >= 1 && n <= MAX_LFN_ENTRIES) {
                expect = n;
                lfn_count = n;
                checksum = raw[LFN_CHECKSUM_OFFSET];
                lfn_slot = slot;
            } else if (expect == 0 || n != expect || raw[LFN_CHECKSUM_OFFSET] != checksum || (ord & LFN_LAST)) {
                expect = 0;
                continue;
            }
            for (uint32_t i = 0; i < LFN_CHARS_PER_ENTRY; ++i)
                units[(n - 1) * LFN_CHARS_PER_ENTRY + i] = rd16(raw + LFN_CHAR_OFFSETS[i]);
            expect = n - 1 == 0 ? 0x100 : n - 1;  // 0x100: complete, short entry next
            continue;
        }
        f.slot = slot;
        f.e = e;
        f.has_long = expect == 0x100 && lfn_checksum(e.name) == checksum;
        f.lfn_slot = f.has_long ? lfn_slot : slot;
        expect = 0;
        if (f.has_long) {
            uint32_t n = 0;
            for (; n < lfn_count * LFN_CHARS_PER_ENTRY && n < MAX_LONG_NAME; ++n) {
                uint16_t u = units[n];
                if (u == 0) break;
                f.long_name[n] = u < 0x80 ? char(u) : '?';
            }
            f.long_name[n] = 0;
            if (n == 0) {
                f.has_long = false;
                f.lfn_slot = slot;
            }
        }
        if (!f.has_long) f.long_name[0] = 0;
        short_display(e.name, f.short_name);
        if (visit(static_cast<const Found&>(f))) return Slot::OK;
    }
}

bool names_file(const Found& f, const char* name) {
    return same_name(f.short_name, name) || (f.has_long && same_name(f.long_name, name));
}

// Finds the entry called name (short or long, any case); volume labels are
// never found.
bool find_entry(RootDir& r, const char* name, Found* out) {
    bool found = false;
    Slot s = scan_root(r, [&](const Found& f) {
        if ((f.e.attributes & FAT_ATTR_VOLUME) || !names_file(f, name)) return false;
        *out = f;
        found = true;
        return true;
    });
    return s == Slot::OK && found;
}

// Whether another entry than those in slots skip_from..skip_to has the
// 11-byte name key.
bool short_name_taken(RootDir& r, const char* key, uint32_t skip_from, uint32_t skip_to, bool* broken) {
    bool taken = false;
    Slot s = scan_root(r, [&](const Found& f) {
        taken = memcmp(f.e.name, key, 11) == 0 && !(f.slot >= skip_from && f.slot <= skip_to);
        return taken;
    });
    *broken = s != Slot::OK;
    return taken;
}

uint32_t entry_cluster(const Volume& v, const DirEntry& e) {
    uint32_t c = e.first_cluster_low.get();
    if (v.kind == FatKind::FAT32) c |= uint32_t(e.first_cluster_high.get()) << 16;
    return c;
}

void set_entry_cluster(DirEntry& e, uint32_t c) {
    e.first_cluster_low.set(uint16_t(c));
    e.first_cluster_high.set(uint16_t(c >> 16));
}

// An entry whose cluster is no data cluster, or that has data but no
// cluster, is corrupt.
bool entry_sane(const Volume& v, const DirEntry& e) {
    uint32_t c = entry_cluster(v, e);
    if (c == 0) return e.file_size.get() == 0 || (e.attributes & FAT_ATTR_DIRECTORY);
    return is_data_cluster(v, c);
}

void stamp_now(uint16_t* date, uint16_t* time_of_day) {
    time_t now = time(nullptr);
    struct tm t;
    if (!localtime_r(&now, &t) || t.tm_year < 80) {
        *date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
        *time_of_day = 0;
        return;
    }
    *date = uint16_t(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    *time_of_day = uint16_t((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

void touch(DirEntry& e) {
    uint16_t date, tod;
    stamp_now(&date, &tod);
    e.write_date.set(date);
    e.write_time.set(tod);
    e.access_date.set(date);
}

// Adds a zeroed cluster to the FAT32 root directory.
bool grow_root(RootDir& r) {
    const Volume& v = *r.v;
    if (v.kind != FatKind::FAT32 || r.last_cluster == 0) return false;
    uint32_t c = 0;
    for (uint32_t i = 2; i <= v.max_cluster && !fat.failed; ++i) {
        if (fat_get(i) == CLUSTER_FREE) {
            c = i;
            break;
        }
    }
    if (c == 0) return false;
    for (uint32_t i = 0; i < v.spc; ++i)
        dev_write_data(cluster_sector(v, c) + i, zero_run);
    fat_set(c, CLUSTER_EOC);
    fat_set(r.last_cluster, c);
    fat.last_alloc = c;
    if (!fat_commit()) return false;
    r.last_cluster = 0;
    r.buf_valid = false;
    return true;
}

// The first slot of count consecutive free entries; slots from skip_from to
// skip_to (inclusive) count as free too. Grows a FAT32 root when it must.
bool find_free_slots(RootDir& r, uint32_t count, uint32_t skip_from, uint32_t skip_to, uint32_t* first) {
    uint32_t run = 0;
    for (uint32_t slot = 0;; ++slot) {
        DirEntry e;
        Slot s = read_slot(r, slot, &e);
        if (s == Slot::BROKEN) return false;
        if (s == Slot::END) {
            if (!grow_root(r)) return false;
            s = read_slot(r, slot, &e);
            if (s != Slot::OK) return false;
        }
        if (is_free_entry(e) || (slot >= skip_from && slot <= skip_to)) {
            if (++run == count) {
                *first = slot + 1 - count;
                return true;
            }
        } else {
            run = 0;
        }
    }
}

// Writes the entries of a file called name whose short entry is like e:
// long-name entries when name is no plain 8.3 name, with a short alias
// made unique by "~N", into free slots (the old entries of a renamed file,
// old_from to old_to, may be reused). The new entries are *first to *slot,
// the last one the short entry.
bool write_named_entry(RootDir& r, const char* name, DirEntry e, uint32_t old_from, uint32_t old_to, uint32_t* first,
                       uint32_t* slot) {
    char key[11];
    uint32_t lfn = 0;
    if (!plain_short_name(name, key)) {
        char base[8], ext[3];
        size_t base_len, ext_len;
        bool lossy;
        alias_basis(name, base, &base_len, ext, &ext_len, &lossy);
        if (base_len == 0) {
            base[0] = '_';
            base_len = 1;
            lossy = true;
        }
        memset(key, ' ', 11);
        memcpy(key + 8, ext, ext_len);
        bool broken = false;
        if (!lossy) {
            memcpy(key, base, base_len);
            if (short_name_taken(r, key, old_from, old_to, &broken)) lossy = true;
            if (broken) return false;
        }
        if (lossy) {
            bool unique = false;
            for (uint32_t n = 1; n <= 999999 && !unique; ++n) {
                char tail[8];
                size_t tail_len = 0;
                char digits[7];
                size_t d = 0;
                for (uint32_t m = n; m; m /= 10) digits[d++] = char('0' + m % 10);
                tail[tail_len++] = '~';
                while (d) tail[tail_len++] = digits[--d];
                size_t keep = base_len < 8 - tail_len ? base_len : 8 - tail_len;
                memset(key, ' ', 8);
                memcpy(key, base, keep);
                memcpy(key + keep, tail, tail_len);
                unique = !short_name_taken(r, key, old_from, old_to, &broken);
                if (broken) return false;
            }
            if (!unique) return false;
        }
        lfn = uint32_t((strlen(name) + LFN_CHARS_PER_ENTRY - 1) / LFN_CHARS_PER_ENTRY);
    }
    memcpy(e.name, key, 11);
    if (!find_free_slots(r, lfn + 1, old_from, old_to, first)) return false;
    uint8_t sum = lfn_checksum(key);
    size_t len = strlen(name);
    for (uint32_t i = 0; i < lfn; ++i) {
        uint32_t ord = lfn - i;  // the first entry holds the end of the name
        uint8_t raw[sizeof(DirEntry)];
        memset(raw, 0, sizeof raw);
        raw[0] = uint8_t(ord | (i == 0 ? LFN_LAST : 0));
        raw[11] = FAT_ATTR_LONG_NAME;
        raw[LFN_CHECKSUM_OFFSET] = sum;
        for (uint32_t k = 0; k < LFN_CHARS_PER_ENTRY; ++k) {
            size_t at = (ord - 1) * LFN_CHARS_PER_ENTRY + k;
            // The name ends with one 0x0000; the rest of its entry is 0xFFFF.
            uint16_t u = at < len ? uint8_t(name[at]) : at == len ? 0x0000 : 0xFFFF;
            wr16(raw + LFN_CHAR_OFFSETS[k], u);
        }
        DirEntry le;
        memcpy(&le, raw, sizeof le);
        if (!write_slot(r, *first + i, &le)) return false;
    }
    *slot = *first + lfn;
    return write_slot(r, *slot, &e);
}

// Marks slots from..to deleted, except those from keep_from to keep_to.
bool delete_slots(RootDir& r, uint32_t from, uint32_t to, uint32_t keep_from, uint32_t keep_to) {
    bool ok = true;
    for (uint32_t s = from; s <= to; ++s) {
        if (s >= keep_from && s <= keep_to) continue;
        DirEntry e;
        if (read_slot(r, s, &e) != Slot::OK) return false;
        e.name[0] = char(DELETED_MARK);
        if (!write_slot(r, s, &e)) ok = false;
    }
    return ok;
}

// ---- Open files ------------------------------------------------------------

}  // namespace

// What a write learnt of its file's cluster chain, so that the next write
// need not follow the whole chain again: a file written in many pieces
// would otherwise cost time that grows with the square of its size. It
// holds while these services have written no FAT sector since (fat_writes)
// and the entry still names the same first cluster; like any file system,
// this one expects no other program to change an open file's chain.
struct ChainMemo {
    uint32_t fat_writes;
    uint32_t first;  // 0: nothing known
    uint32_t count;  // clusters in the chain
    uint32_t last;   // its last cluster
    ChainPlace place;
};

struct TFile {
    bool in_use;
    bool writable;
    uint32_t slot;  // the file's short entry in the root directory
    char key[11];   // its name there, to know the entry again
    uint32_t pos;
    ChainMemo memo;
};

namespace {

constexpr int MAX_OPEN_FILES = 8;
TFile open_files[MAX_OPEN_FILES];

TFile* new_handle(uint32_t slot, const char* key, bool writable) {
    for (TFile& f : open_files) {
        if (f.in_use) continue;
        f.in_use = true;
        f.writable = writable;
        f.slot = slot;
        memcpy(f.key, key, 11);
        f.pos = 0;
        f.memo.first = 0;
        return &f;
    }
    return nullptr;
}

bool valid_handle(const TFile* f) {
    return f && f >= open_files && f < open_files + MAX_OPEN_FILES && f->in_use;
}

// Mounts the volume and reads the open file's entry afresh; false when the
// entry is no longer the file's.
bool load_file(Volume& v, RootDir& r, const TFile* f, DirEntry* e) {
    if (!mount(v)) return false;
    fat_begin(v);
    root_begin(r, v);
    if (read_slot(r, f->slot, e) != Slot::OK) return false;
    return memcmp(e->name, f->key, 11) == 0 && entry_sane(v, *e);
}

bool is_plain_file(const DirEntry& e) { return (e.attributes & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) == 0; }

// Creates an empty file called name; its short entry slot goes to *slot and
// its 11-byte name to key.
bool create_entry(RootDir& r, const char* name, uint32_t* slot, char* key) {
    DirEntry e;
    memset(&e, 0, sizeof e);
    e.attributes = FAT_ATTR_ARCHIVE;
    uint16_t date, tod;
    stamp_now(&date, &tod);
    e.create_date.set(date);
    e.create_time.set(tod);
    touch(e);
    uint32_t first;
    if (!write_named_entry(r, name, e, 1, 0, &first, slot)) return false;
    DirEntry written;
    if (read_slot(r, *slot, &written) != Slot::OK) return false;
    memcpy(key, written.name, 11);
    return true;
}

// What every call on a named file starts with: the name taken from the
// path, the volume mounted and the root directory ready to walk.
struct NamedCall {
    char name[MAX_LONG_NAME + 1];
    Volume v;
    RootDir r;
};

bool begin_named(NamedCall& c, const char* path, bool wildcards) {
    if (!path_name(path, c.name, wildcards) || !mount(c.v)) return false;
    fat_begin(c.v);
    root_begin(c.r, c.v);
    return true;
}

}  // namespace

bool tfile_create_temp(char drive_letter, char* path_out, size_t cap) {
    const size_t path_len = 3 + 11 + 1;  // "X:\000hhhh.TMP"
    if (!path_out || cap < path_len) return false;
    Volume v;
    if (!mount(v)) return false;
    fat_begin(v);
    RootDir r;
    root_begin(r, v);
    // Numbers in use, from a single pass over the directory.
    static uint8_t used[TEMP_NUMBERS / 8];
    memset(used, 0, sizeof used);
    Slot s = scan_root(r, [&](const Found& f) {
        const char* k = f.e.name;
        if (memcmp(k, "000", 3) != 0 || memcmp(k + 7, " TMP", 4) != 0) return false;
        uint32_t n = 0;
        for (int i = 3; i < 7; ++i) {
            char c = k[i];
            uint32_t d = (c >= '0' && c <= '9') ? uint32_t(c - '0') : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10) : 16;
            if (d == 16) return false;
            n = n * 16 + d;
        }
        used[n / 8] = uint8_t(used[n / 8] | (1u << (n % 8)));
        return false;
    });
    if (s != Slot::OK) return false;
    // Like GetTempFileName: start from the clock, count up to a free number.
    uint32_t n = uint32_t(time(nullptr)) % TEMP_NUMBERS;
    for (uint32_t tries = 0; tries < TEMP_NUMBERS; ++tries, n = (n + 1) % TEMP_NUMBERS) {
        if (n == 0 || (used[n / 8] & (1u << (n % 8)))) continue;
        static const char hex[] = "0123456789ABCDEF";
        char name[13] = "000hhhh.TMP";
        for (int i = 0; i < 4; ++i) name[3 + i] = hex[(n >> (12 - 4 * i)) & 0xF];
        uint32_t slot;
        char key[11];
        if (!create_entry(r, name, &slot, key)) return false;
        path_out[0] = drive_letter;
        path_out[1] = ':';
        path_out[2] = '\\';
        memcpy(path_out + 3, name, 12);
        return true;
    }
    return false;
}

TFile* tfile_open_read(const char* path) {
    NamedCall c;
    if (!begin_named(c, path, false)) return nullptr;
    Volume& v = c.v;
    RootDir& r = c.r;
    const char* name = c.name;
    Found f;
    if (!find_entry(r, name, &f) || !is_plain_file(f.e) || !entry_sane(v, f.e)) return nullptr;
    return new_handle(f.slot, f.e.name, false);
}

TFile* tfile_open_write(const char* path) {
    NamedCall c;
    if (!begin_named(c, path, false)) return nullptr;
    Volume& v = c.v;
    RootDir& r = c.r;
    const char* name = c.name;
    Found f;
    if (!find_entry(r, name, &f)) {
        uint32_t slot;
        char key[11];
        if (!create_entry(r, name, &slot, key)) return nullptr;
        return new_handle(slot, key, true);
    }
    if (!is_plain_file(f.e) || (f.e.attributes & FAT_ATTR_READ_ONLY) || !entry_sane(v, f.e)) return nullptr;
    // Truncate: the entry lets go of the chain before the chain is freed, so
    // that a failure in between leaves lost clusters, never a bad entry.
    uint32_t first = entry_cluster(v, f.e);
    DirEntry e = f.e;
    set_entry_cluster(e, 0);
    e.file_size.set(0);
    e.attributes |= FAT_ATTR_ARCHIVE;
    touch(e);
    if (!write_slot(r, f.slot, &e)) return nullptr;
    if (first != 0) {
        free_chain(v, first);
        if (!fat_commit()) return nullptr;
    }
    return new_handle(f.slot, e.name, true);
}

uint32_t tfile_read(TFile* f, void* buf, uint32_t n) {
    if (!valid_handle(f) || !buf) return 0;
    Volume v;
    RootDir r;
    DirEntry e;
    if (!load_file(v, r, f, &e)) return 0;
    uint32_t size = e.file_size.get();
    if (f->pos >= size) return 0;
    if (n > size - f->pos) n = size - f->pos;
    uint32_t count, last;
    uint32_t first = entry_cluster(v, e);
    if (!walk_chain(v, first, &count, &last) || uint64_t(count) * cluster_bytes(v) < size) return 0;
    ChainPlace place = {0, 0};
    if (!transfer(v, first, f->pos, n, nullptr, static_cast<uint8_t*>(buf), &place)) return 0;
    f->pos += n;
    return n;
}

bool tfile_write(TFile* f, const void* buf, uint32_t n) {
    if (!valid_handle(f) || !f->writable || (!buf && n)) return false;
    if (n == 0) return true;
    if (uint64_t(f->pos) + n > 0xFFFFFFFFu) return false;  // beyond the largest FAT file
    Volume v;
    RootDir r;
    DirEntry e;
    if (!load_file(v, r, f, &e)) return false;
    uint32_t size = e.file_size.get();
    uint32_t first = entry_cluster(v, e);
    uint32_t have, last;
    ChainMemo& memo = f->memo;
    ChainPlace place = {0, 0};
    if (first != 0 && memo.first == first && memo.fat_writes == fat_writes) {
        have = memo.count;
        last = memo.last;
        place = memo.place;
    } else if (!walk_chain(v, first, &have, &last)) {
        return false;
    }
    memo.first = 0;
    uint64_t cb = cluster_bytes(v);
    if (have * cb < size) return false;  // the chain does not hold the file

    uint64_t end = uint64_t(f->pos) + n;
    uint64_t want = (end + cb - 1) / cb;
    uint32_t first_new = 0, got = 0, new_last = last;
    if (want > have) {
        // A remembered last cluster must still end the chain.
        if (last != 0 && !is_end(fat_get(last))) return false;
        got = allocate(v, last, uint32_t(want - have), &first_new);
        if (fat.failed) return false;
        if (first == 0) first = first_new;
        if (got != 0) new_last = fat.last_alloc;
    }
    uint64_t capacity = (uint64_t(have) + got) * cb;
    uint64_t stop = end < capacity ? end : capacity;

    // The data goes to the clusters before the FAT links them in.
    bool ok = true;
    if (f->pos > size) {
        uint64_t gap_end = f->pos < stop ? f->pos : stop;
        if (gap_end > size) ok = transfer(v, first, size, uint32_t(gap_end - size), nullptr, nullptr, &place);
    }
    if (ok && stop > f->pos)
        ok = transfer(v, first, f->pos, uint32_t(stop - f->pos), static_cast<const uint8_t*>(buf), nullptr, &place);
    uint32_t new_size = stop > size ? uint32_t(stop) : size;
    if (ok) ok = fat_commit();
    if (ok) {
        set_entry_cluster(e, first);
        e.file_size.set(new_size);
        e.attributes |= FAT_ATTR_ARCHIVE;
        touch(e);
        ok = write_slot(r, f->slot, &e);
    }
    if (!ok) {
        // Give the new clusters back, so that the FAT matches the entry.
        if (got != 0) {
            fat.failed = false;
            if (last != 0) fat_set(last, CLUSTER_EOC);
            free_chain(v, first_new);
            fat.last_alloc = 0;
            fat_commit();
        }
        return false;
    }
    if (stop > f->pos) f->pos = uint32_t(stop);
    memo = ChainMemo{fat_writes, first, have + got, new_last, place};
    return stop == end;
}

bool tfile_seek(TFile* f, uint32_t pos) {
    if (!valid_handle(f)) return false;
    f->pos = pos;
    return true;
}

bool tfile_close(TFile* f) {
    if (!valid_handle(f)) return false;
    bool ok = true;
    if (f->writable) {
        Volume v;
        RootDir r;
        DirEntry e;
        ok = load_file(v, r, f, &e);
        if (ok) {
            touch(e);
            ok = write_slot(r, f->slot, &e);
        }
    }
    f->in_use = false;
    return ok;
}

bool tfile_rename(const char* from, const char* to) {
    char new_name[MAX_LONG_NAME + 1];
    NamedCall c;
    if (!path_name(to, new_name, false) || !begin_named(c, from, false)) return false;
    RootDir& r = c.r;
    const char* old_name = c.name;
    Found src;
    if (!find_entry(r, old_name, &src)) return false;
    // The new name must be free; renaming a file to itself in another case
    // is allowed.
    bool clash = false;
    Slot s = scan_root(r, [&](const Found& f) {
        clash = f.slot != src.slot && names_file(f, new_name);
        return clash;
    });
    if (s != Slot::OK || clash) return false;
    // The new entries may take the old ones' places; the old ones left
    // over are deleted after the new ones are written.
    uint32_t first, slot;
    if (!write_named_entry(r, new_name, src.e, src.lfn_slot, src.slot, &first, &slot)) return false;
    return delete_slots(r, src.lfn_slot, src.slot, first, slot);
}

bool tfile_remove(const char* path) {
    NamedCall c;
    if (!begin_named(c, path, false)) return false;
    Volume& v = c.v;
    RootDir& r = c.r;
    const char* name = c.name;
    Found f;
    if (!find_entry(r, name, &f) || !is_plain_file(f.e) || (f.e.attributes & FAT_ATTR_READ_ONLY)) return false;
    // Entries first, then the chain: a failure in between leaves lost
    // clusters, never an entry naming free ones.
    if (!delete_slots(r, f.lfn_slot, f.slot, 1, 0)) return false;
    uint32_t first = entry_cluster(v, f.e);
    if (is_data_cluster(v, first)) free_chain(v, first);
    return fat_commit();
}

bool tfile_set_attr(const char* path, uint8_t attr) {
    NamedCall c;
    if (!begin_named(c, path, false)) return false;
    RootDir& r = c.r;
    const char* name = c.name;
    Found f;
    if (!find_entry(r, name, &f)) return false;
    DirEntry e = f.e;
    e.attributes = uint8_t((e.attributes & ~SETTABLE_ATTRIBUTES) | (attr & SETTABLE_ATTRIBUTES));
    return write_slot(r, f.slot, &e);
}

bool tfile_get_attr(const char* path, uint8_t* attr) {
    NamedCall c;
    if (!attr || !begin_named(c, path, false)) return false;
    RootDir& r = c.r;
    const char* name = c.name;
    Found f;
    if (!find_entry(r, name, &f)) return false;
    *attr = f.e.attributes;
    return true;
}

bool tfile_find_first(const char* pattern, uint8_t mask, char* name_out, size_t cap) {
    NamedCall c;
    if (!name_out || cap == 0 || !begin_named(c, pattern, true)) return false;
    RootDir& r = c.r;
    const char* pat = c.name;
    const uint8_t special = FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;
    bool found = false;
    Slot s = scan_root(r, [&](const Found& f) {
        if (f.e.attributes & FAT_ATTR_VOLUME) return false;
        if ((f.e.attributes & special & ~mask) != 0) return false;
        const char* name = f.has_long ? f.long_name : f.short_name;
        if (!wildcard_match(pat, name) || strlen(name) + 1 > cap) return false;
        memcpy(name_out, name, strlen(name) + 1);
        found = true;
        return true;
    });
    return s == Slot::OK && found;
}
