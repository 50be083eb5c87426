// File services of the POSIX build: files in the root directory of the
// target's FAT12, FAT16 or FAT32 volume, done on the volume's own sectors
// through posix_dev_*, since there is no mounted file system to ask.
//
// Every call reads what it needs from the volume (boot sector, FAT,
// directory) and has written all its changes back before it returns; a
// TFile holds where its directory entry is, the file position, what the
// last write learnt of its cluster chain (ChainMemo) and which bytes of the
// file no write has covered yet.
//
// Each byte is written once. A write past the end claims the clusters up
// to its end without zeroing what lies between: a file extended to its full
// length and then filled is written once, not twice. The bytes in between
// are zeroed only where no later write covers them, when a write jumps past
// them or at close. Until then they hold whatever the clusters held before,
// and so does a file whose writer stopped before its close.
// Changes are ordered so that a failure in the middle leaves the volume
// consistent: new data goes to free clusters before the FAT links them,
// and the directory entry is updated last; a file told its size names its
// whole run in its entry first, and has the run linked in and freed around
// its head (commit_run_before_head, cut_to_head), so that what a power loss
// leaves lies inside the run that the entry names. A device that fails a
// read or a write ends the run like the sector device does, but first every FAT,
// directory and FSInfo sector that the call had changed gets its old content
// back from a journal, so the volume is left as it was before the call.
//
// The parts: fatfs_journal (sector access and the undo journal),
// fatfs_table (geometry, the FAT and the allocator), fatfs_names and
// fatfs_dir (the root directory), and here the file data and the calls.
#include "files/fatfs_posix.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "disk/device_posix.h"
#include "files/fatfs_dir.h"
#include "files/fatfs_journal.h"
#include "files/fatfs_names.h"
#include "files/fatfs_table.h"

namespace fatfs {
namespace {

constexpr uint8_t SETTABLE_ATTRIBUTES =
    FAT_ATTR_READ_ONLY | FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_ARCHIVE;
// Temporary names: "000" and four hex digits, never 0000.
constexpr uint32_t TEMP_NUMBERS = 0x10000;
// Sectors moved per transfer of file data.
constexpr uint32_t RUN_SECTORS = 128;

// File data written between two requests to start writing it back: the
// device then writes while the copy goes on, and the barrier at the end
// has little left to wait for.
constexpr uint32_t WRITEBACK_STEP = 4u << 20;

uint8_t zero_run[RUN_SECTORS * SECTOR_SIZE];
uint32_t written_since_writeback;

void note_written(uint32_t bytes) {
    written_since_writeback += bytes;
    if (written_since_writeback >= WRITEBACK_STEP) {
        posix_dev_start_writeback();
        written_since_writeback = 0;
    }
}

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
        note_written(count * SECTOR_SIZE);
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
// from it into dst. The chain must cover the range. Its first lead clusters
// are known to follow each other: what lies there needs no FAT. Beyond, the
// walk starts at *place when that lies at or before from, else at first;
// *place is left at the cluster of the last byte moved, so that the next
// transfer further on does not follow the chain from its start again.
bool transfer(const Volume& v, uint32_t first, uint32_t lead, uint32_t from, uint32_t len, const uint8_t* src,
              uint8_t* dst, ChainPlace* place) {
    if (len == 0) return true;
    uint32_t cb = cluster_bytes(v);
    uint64_t lead_bytes = uint64_t(lead) * cb;
    if (from < lead_bytes) {
        uint32_t n = lead_bytes - from < len ? uint32_t(lead_bytes - from) : len;
        uint64_t pos = uint64_t(cluster_sector(v, first)) * SECTOR_SIZE + from;
        if (!(dst ? read_bytes(pos, n, dst) : write_bytes(pos, n, src))) return false;
        uint32_t index = (from + n - 1) / cb;
        place->index = index;
        place->cluster = first + index;
        from += n;
        len -= n;
        if (len == 0) return true;
        if (dst) dst += n;
        if (src) src += n;
    }
    uint32_t index = from / cb;
    uint32_t c = first;
    uint32_t steps = index;
    if (place->cluster != 0 && place->index <= index) {
        c = place->cluster;
        steps = index - place->index;
    }
    for (; steps > 0; --steps) {
        c = fat_get(c);
        if (fat_failed() || !is_data_cluster(v, c)) return false;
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
            if (fat_failed() || !is_data_cluster(v, next)) return false;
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

}  // namespace
}  // namespace fatfs

using namespace fatfs;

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
    uint32_t lead;   // clusters from first on that follow each other
    ChainPlace place;
};

struct TFile {
    bool in_use;
    bool writable;
    uint32_t slot;  // the file's short entry in the root directory
    char key[11];   // its name there, to know the entry again
    uint32_t pos;
    ChainMemo memo;
    // Bytes [unwritten_from, unwritten_to) of the file have not been written
    // yet: its clusters still hold what they held before they were claimed.
    // Writes use the range up; what is left is zeroed when a write jumps
    // past it and at close, so that each byte is written once.
    uint32_t unwritten_from, unwritten_to;
    uint32_t expected_clusters;  // what the file will grow to (tfile_expect_size)
    // A file told its size has that size in its entry from the entry's first
    // write on (the entry names the whole run the file will take); the bytes
    // written so far end at data_size.
    bool told;
    uint32_t told_size, data_size;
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
        f.unwritten_from = f.unwritten_to = 0;
        f.expected_clusters = 0;
        f.told = false;
        f.told_size = f.data_size = 0;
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
    root_begin(c.r, c.v);
    return true;
}

}  // namespace

namespace {

// Chains whose entries are removed but whose clusters are not freed yet (of
// a file of ours, only its head is left: cut_to_head): the removals reach
// the medium first, behind one barrier for all of them, so that a power loss
// leaves lost clusters, never an entry over free ones.
struct PendingFree {
    uint32_t first;
    uint32_t count;  // clusters to free from first on; ALL_CLUSTERS: up to the chain's end
};
constexpr uint32_t ALL_CLUSTERS = 0xFFFFFFFFu;
constexpr uint32_t MAX_PENDING_FREES = 32;
PendingFree pending_frees[MAX_PENDING_FREES];
uint32_t pending_count;

// Frees count clusters of the chain from first (ALL_CLUSTERS: all of it),
// up to a link that names no data cluster or one already free.
void free_part(const Volume& v, uint32_t first, uint32_t count) {
    if (count == ALL_CLUSTERS) {
        free_chain(v, first);
        return;
    }
    uint32_t c = first;
    for (uint32_t n = 0; n < count && is_data_cluster(v, c); ++n) {
        uint32_t next = fat_get(c);
        if (fat_failed() || next == CLUSTER_FREE) break;
        fat_set(c, CLUSTER_FREE);
        c = next;
    }
}

// The FAT sectors (from the FAT's start) that hold c's entry: *from .. *to,
// two where a FAT12 entry straddles them.
void entry_sectors(const Volume& v, uint32_t c, uint32_t* from, uint32_t* to) {
    uint32_t offset = v.kind == FatKind::FAT12 ? c + c / 2 : v.kind == FatKind::FAT16 ? c * 2 : c * 4;
    uint32_t width = v.kind == FatKind::FAT32 ? 4 : 2;  // bytes the entry touches
    *from = offset / SECTOR_SIZE;
    *to = (offset + width - 1) / SECTOR_SIZE;
}

// Writes out the FAT of a write that linked new clusters behind head (the
// file's last cluster before, or its first new one) with every sector but
// head's first, then a barrier, then head's: behind one barrier sectors land
// in any order, and head linked into clusters whose entries were not on the
// medium yet would send the file into free space that another program may
// take. A stop in the first batch leaves head ending the chain, and the new
// clusters lost inside the run that the file's entry names by its size
// (told before the first write, tfile_expect_size), where the next run
// finds them.
// others: how many new clusters there are besides head (none: one sector,
// no barrier).
bool commit_run_before_head(const Volume& v, uint32_t head, uint32_t others) {
    if (others == 0) return fat_commit();
    uint32_t from, to;
    entry_sectors(v, head, &from, &to);
    if ((from > 0 && !fat_write_sectors(0, from - 1)) || !fat_write_sectors(to + 1, 0xFFFFFFFFu)) return false;
    if (!posix_dev_flush()) io_failed("WriteFile on target device");
    return fat_commit();
}

// The first step of freeing up to count clusters (ALL_CLUSTERS: the whole
// chain) of a file whose entry is still live: its head ends the chain, then
// the rest is freed in one batch, each behind a barrier. A stop leaves the
// live entry over its head alone and lost clusters inside the run its size
// names, a record that no other program reuses (our files are one run), and
// the next run frees them with the entry. The head goes once the entry's
// removal is durable (queue_free).
bool cut_to_head(const Volume& v, uint32_t first, uint32_t count) {
    if (count < 2 || !is_data_cluster(v, first)) return true;
    uint32_t next = fat_get(first);
    if (fat_failed()) return false;
    if (!is_data_cluster(v, next) || fat_get(next) == CLUSTER_FREE) return !fat_failed();
    // A medium that cannot make a step durable stops the run like a failed
    // write: the chain is put back whole under its live entry.
    fat_set(first, CLUSTER_EOC);
    if (!fat_commit()) return false;
    if (!posix_dev_flush()) io_failed("WriteFile on target device");
    free_part(v, next, count == ALL_CLUSTERS ? ALL_CLUSTERS : count - 1);
    if (!fat_commit()) return false;
    if (!posix_dev_flush()) io_failed("WriteFile on target device");
    return true;
}

// Remembers a chain to free once its entry's removal is durable.
bool queue_free(uint32_t first, uint32_t count) {
    if (count == 0 || first == 0) return true;
    if (pending_count == MAX_PENDING_FREES && !tfile_release_pending_frees()) return false;
    pending_frees[pending_count++] = PendingFree{first, count};
    return true;
}

}  // namespace

bool tfile_release_pending_frees() {
    if (pending_count == 0) return true;
    // The barrier between the removed entries and their freed chains.
    if (!posix_dev_flush()) return false;
    // The chains stay listed until their frees are written: a device that
    // fails on the way has the journal put the FAT back, and a later call
    // (the clean-up on the way out) frees them all again.
    Volume v;
    bool ok = mount(v);
    for (uint32_t i = 0; ok && i < pending_count; ++i) free_part(v, pending_frees[i].first, pending_frees[i].count);
    ok = ok && fat_commit();
    pending_count = 0;
    return ok;
}

bool tfile_can_remove_entry_alone() { return true; }

bool tfile_create_temp(char drive_letter, char* path_out, size_t cap) {
    const size_t path_len = 3 + 11 + 1;  // "X:\000hhhh.TMP"
    if (!path_out || cap < path_len) return false;
    Volume v;
    if (!mount(v)) return false;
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
    // Like GetTempFileName: start from the clock (SOURCE_DATE_EPOCH's, so
    // that the name a deleted entry keeps is the same in identical runs),
    // count up to a free number.
    bool utc;
    uint32_t n = uint32_t(stamp_clock(&utc)) % TEMP_NUMBERS;
    for (uint32_t tries = 0; tries < TEMP_NUMBERS; ++tries, n = (n + 1) % TEMP_NUMBERS) {
        if (n == 0 || (used[n / 8] & (1u << (n % 8)))) continue;
        static const char hex[] = "0123456789ABCDEF";
        char name[13] = "000hhhh.TMP";
        for (int i = 0; i < 4; ++i) name[3 + i] = hex[(n >> (12 - 4 * i)) & 0xF];
        uint32_t slot;
        char key[11];
        if (!create_entry(r, name, &slot, key)) {
            errno = ENOSPC;  // the root directory has no free entry
            return false;
        }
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
        if (!create_entry(r, name, &slot, key)) {
            errno = ENOSPC;  // the root directory has no free entry
            return nullptr;
        }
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
    if (is_data_cluster(v, first)) {
        // The entry's change is on the medium before the chain is free.
        if (!posix_dev_flush()) io_failed("WriteFile on target device");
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
    // The chain need hold only what is read: an entry of ours names its
    // whole size while its run is being linked in or freed, and its first
    // sector tells whose it is.
    uint32_t count, last, lead;
    uint32_t first = entry_cluster(v, e);
    if (!walk_chain(v, first, &count, &last, &lead) || uint64_t(count) * cluster_bytes(v) < uint64_t(f->pos) + n)
        return 0;
    ChainPlace place = {0, 0};
    if (!transfer(v, first, lead, f->pos, n, nullptr, static_cast<uint8_t*>(buf), &place)) return 0;
    f->pos += n;
    return n;
}

namespace {

// Zeroes the bytes [from, to) of the file whose chain m describes.
bool zero_range(const Volume& v, const ChainMemo& m, uint32_t from, uint32_t to, ChainPlace* place) {
    return to <= from || transfer(v, m.first, m.lead, from, to - from, nullptr, nullptr, place);
}

}  // namespace

bool tfile_write(TFile* f, const void* buf, uint32_t n) {
    if (!valid_handle(f) || !f->writable || (!buf && n)) return false;
    if (n == 0) return true;
    if (uint64_t(f->pos) + n > 0xFFFFFFFFu) return false;  // beyond the largest FAT file
    Volume v;
    RootDir r;
    DirEntry e;
    if (!load_file(v, r, f, &e)) return false;
    uint32_t size = f->told ? f->data_size : e.file_size.get();
    uint32_t first = entry_cluster(v, e);
    uint32_t have, last, lead;
    ChainMemo& memo = f->memo;
    ChainPlace place = {0, 0};
    if (first != 0 && memo.first == first && memo.fat_writes == fat_write_count()) {
        have = memo.count;
        last = memo.last;
        lead = memo.lead;
        place = memo.place;
    } else if (!walk_chain(v, first, &have, &last, &lead)) {
        return false;
    }
    memo.first = 0;
    uint64_t cb = cluster_bytes(v);
    if (have * cb < size) return false;  // the chain does not hold the file

    uint64_t end = uint64_t(f->pos) + n;
    uint64_t want = (end + cb - 1) / cb;
    uint32_t first_new = 0, got = 0, new_last = last;
    bool one_run = false;
    if (want > have) {
        // A remembered last cluster must still end the chain.
        if (last != 0 && !is_end(fat_get(last))) return false;
        // A file told its size grows in one run of clusters, or not at
        // all, as on a full disk: a boot image file that could not be
        // contiguous would only be freed again, and a stop while its
        // scattered chain is freed would leave lost pieces that nothing
        // marks as this program's.
        bool in_run = want <= f->expected_clusters;
        got = allocate(v, last, uint32_t(want - have), &first_new, &one_run, first == 0 ? f->expected_clusters : 0,
                       in_run);
        if (fat_failed()) return false;
        if (first == 0) first = first_new;
        if (got != 0) new_last = fat_last_alloc();
    }
    // The new clusters extend the leading run when they follow it.
    uint32_t new_lead = lead;
    if (got != 0 && one_run && lead == have && (have == 0 || first_new == last + 1)) new_lead = have + got;
    uint64_t capacity = (uint64_t(have) + got) * cb;
    uint64_t stop = end < capacity ? end : capacity;

    // The data goes to the clusters before the FAT links them in. The bytes
    // between the old end and this write are not written now: the handle
    // remembers them, and later writes or the close fill them.
    ChainMemo now = {0, first, have + got, new_last, new_lead, place};
    uint32_t from = f->unwritten_from, to = f->unwritten_to;
    bool ok = true;
    if (f->pos > size) {
        uint32_t gap_end = uint32_t(f->pos < stop ? f->pos : stop);
        if (gap_end > size) {
            // One range is remembered: an earlier one that does not join
            // this gap is zeroed now.
            if (from < to && to != size) ok = zero_range(v, now, from, to, &now.place);
            if (from >= to || to != size) from = size;
            to = gap_end;
        }
    }
    if (ok && stop > f->pos && from < to && f->pos < to && stop > from) {
        // This write covers part of the range; what it jumps past is zeroed.
        if (f->pos > from) ok = zero_range(v, now, from, f->pos, &now.place);
        if (stop < to) {
            from = uint32_t(stop);
        } else {
            from = to = 0;
        }
    }
    if (ok && stop > f->pos)
        ok = transfer(v, first, new_lead, f->pos, uint32_t(stop - f->pos), static_cast<const uint8_t*>(buf), nullptr,
                      &now.place);
    uint32_t new_size = stop > size ? uint32_t(stop) : size;
    if (ok && got != 0 && f->told && one_run)
        ok = commit_run_before_head(v, last != 0 ? last : first_new, last != 0 ? got : got - 1);
    else if (ok)
        ok = fat_commit();
    // New clusters reach the medium in the FAT before the entry that names
    // them: writes between two flushes may land in any order, and an entry
    // that arrived alone would name free clusters that a later file takes.
    // A medium that cannot make them durable stops the run like a failed write.
    if (ok && got != 0 && !posix_dev_flush()) io_failed("WriteFile on target device");
    if (ok) {
        set_entry_cluster(e, first);
        // A file told its size names its whole run from its first cluster on.
        e.file_size.set(f->told && first != 0 && f->told_size > new_size ? f->told_size : new_size);
        e.attributes |= FAT_ATTR_ARCHIVE;
        touch(e);
        ok = write_slot(r, f->slot, &e);
    }
    if (!ok) {
        // Give the new clusters back, so that the FAT matches the entry.
        if (got != 0) {
            fat_clear_failure();
            if (last != 0) fat_set(last, CLUSTER_EOC);
            free_chain(v, first_new);
            fat_note_alloc(0);
            fat_commit();
        }
        return false;
    }
    if (stop > f->pos) f->pos = uint32_t(stop);
    f->data_size = new_size;
    f->unwritten_from = from;
    f->unwritten_to = to;
    now.fat_writes = fat_write_count();
    memo = now;
    return stop == end;
}

void tfile_expect_size(TFile* f, uint32_t size) {
    if (!valid_handle(f) || !f->writable) return;
    Volume v;
    RootDir r;
    DirEntry e;
    if (!load_file(v, r, f, &e)) return;
    uint64_t cb = cluster_bytes(v);
    f->expected_clusters = uint32_t((uint64_t(size) + cb - 1) / cb);
    f->told = true;
    f->told_size = size;
    f->data_size = e.file_size.get();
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
        uint32_t size = ok ? e.file_size.get() : 0;
        uint32_t first = ok ? entry_cluster(v, e) : 0;
        // A file told a size it was not written up to (an install that
        // gave up) ends at its data: the clusters past it are freed while
        // the entry still names them all, then the entry takes the size.
        if (ok && f->told && f->data_size < size) {
            uint64_t keep = (uint64_t(f->data_size) + cluster_bytes(v) - 1) / cluster_bytes(v);
            uint32_t c = first;
            for (uint64_t n = 1; n < keep && is_data_cluster(v, c); ++n) c = fat_get(c);
            ok = is_data_cluster(v, c) && cut_to_head(v, c, ALL_CLUSTERS);
            size = f->data_size;
            e.file_size.set(size);
        }
        // What no write covered is zeroed now, once.
        uint32_t to = f->unwritten_to < size ? f->unwritten_to : size;
        if (ok && f->unwritten_from < to) {
            ChainMemo m = f->memo;
            uint32_t count, last;
            if (m.first != first || m.fat_writes != fat_write_count()) {
                m = ChainMemo{0, first, 0, 0, 0, {0, 0}};
                ok = walk_chain(v, first, &count, &last, &m.lead) && uint64_t(count) * cluster_bytes(v) >= size;
            }
            if (ok) ok = zero_range(v, m, f->unwritten_from, to, &m.place);
        }
        if (ok) {
            touch(e);
            ok = write_slot(r, f->slot, &e);
        }
        // The rest of its data starts on its way while the caller goes on.
        if (ok && written_since_writeback != 0) {
            posix_dev_start_writeback();
            written_since_writeback = 0;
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
    // is allowed. A volume label (with the long name in front of it that
    // some programs give it) is no file and holds no name.
    bool clash = false;
    Slot s = scan_root(r, [&](const Found& f) {
        clash = f.slot != src.slot && !(f.e.attributes & FAT_ATTR_VOLUME) && names_file(f, new_name);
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
    // The chain but its head goes while the entry is live, then the entry,
    // then, behind a barrier, the head: a failure or a power loss on the way
    // leaves lost clusters inside the run the entry names, or its head
    // alone, never an entry naming free ones.
    uint32_t first = entry_cluster(v, f.e);
    if (!cut_to_head(v, first, ALL_CLUSTERS) || !delete_slots(r, f.lfn_slot, f.slot, 1, 0)) return false;
    return !is_data_cluster(v, first) || queue_free(first, 1);
}

bool tfile_remove_entry(const char* path, uint32_t free_count) {
    NamedCall c;
    if (!begin_named(c, path, false)) return false;
    Volume& v = c.v;
    Found f;
    if (!find_entry(c.r, c.name, &f) || !is_plain_file(f.e) || (f.e.attributes & FAT_ATTR_READ_ONLY)) return false;
    // Only the clusters the caller found to be its own are freed, in the
    // order of tfile_remove's: what stays allocated are lost clusters, which
    // a check of the volume gives back, never clusters freed under another
    // file.
    uint32_t first = entry_cluster(v, f.e);
    if (!cut_to_head(v, first, free_count) || !delete_slots(c.r, f.lfn_slot, f.slot, 1, 0)) return false;
    return !is_data_cluster(v, first) || queue_free(first, free_count == 0 ? 0 : 1);
}

bool tfile_can_free_chains() { return true; }
// The new entries may take the old ones' places (tfile_rename).
bool tfile_rename_needs_free_entry() { return false; }

bool tfile_free_chain(uint32_t first, uint32_t count) {
    Volume v;
    if (!mount(v) || count == 0) return false;
    // The chain must still be what the caller found: count clusters in use,
    // linked, the last one ending it or linking on (to a cluster freed
    // before a stop, which another file may hold by now). Only then is
    // anything freed.
    uint32_t cl = first;
    for (uint32_t n = 0; n < count; ++n) {
        if (!is_data_cluster(v, cl)) return false;
        uint32_t next = fat_get(cl);
        if (fat_failed() || next == CLUSTER_FREE || (n + 1 < count && is_end(next))) return false;
        cl = next;
    }
    free_part(v, first, count);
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

bool tfile_get_entry(const char* path, DirEntry* entry) {
    NamedCall c;
    if (!entry || !begin_named(c, path, false)) return false;
    Found f;
    if (!find_entry(c.r, c.name, &f)) return false;
    *entry = f.e;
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
