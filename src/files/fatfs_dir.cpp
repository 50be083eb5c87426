// The root directory of the POSIX file services (see fatfs_dir.h).
#include "files/fatfs_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "files/fatfs_journal.h"

namespace fatfs {
namespace {

// 13 characters to each long-name entry, at most 20 entries to a name.
constexpr uint32_t LFN_CHARS_PER_ENTRY = 13;
constexpr uint32_t MAX_LFN_ENTRIES = 20;
// Ordinal bit of the long-name entry that holds the end of the name.
constexpr uint8_t LFN_LAST = 0x40;
// Byte offsets of the 13 UCS-2 characters within a long-name entry.
constexpr uint8_t LFN_CHAR_OFFSETS[LFN_CHARS_PER_ENTRY] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr uint32_t LFN_CHECKSUM_OFFSET = 13;
// No FAT directory holds more than 65536 entries.
constexpr uint32_t MAX_DIR_ENTRIES = 65536;

// The sector that holds entry slot of the root directory.
Slot root_slot_sector(RootDir& r, uint32_t slot, uint32_t* sector) {
    const Volume& v = *r.v;
    if (v.kind != FatKind::FAT32) {
        if (slot >= v.root_entries) return Slot::END;
        *sector = v.root_start + slot / DIR_ENTRIES_PER_SECTOR;
        return Slot::OK;
    }
    // Bounds a looping FAT32 chain: past 65536 slots the root simply ends.
    if (slot >= MAX_DIR_ENTRIES) return Slot::END;
    uint32_t per_cluster = v.spc * DIR_ENTRIES_PER_SECTOR;
    uint32_t want = slot / per_cluster;
    if (want < r.chain_index) {
        r.chain_index = 0;
        r.cluster = v.root_cluster;
    }
    // The remembered cluster is checked before use, so a damaged root_cluster gives BROKEN rather
    // than a read elsewhere.
    if (!is_data_cluster(v, r.cluster)) return Slot::BROKEN;
    while (r.chain_index < want) {
        uint32_t next = fat_get(r.cluster);
        if (fat_failed()) return Slot::BROKEN;
        if (is_end(next)) {
            // Remembering where the chain ends lets grow_root link a new cluster after it;
            // grow_root refuses while this is 0.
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

bool is_free_entry(const DirEntry& e) {
    // First byte 0 (end of directory) and DELETED_MARK both count as free, and scans walk past
    // either to the real END.
    uint8_t first = uint8_t(e.name[0]);
    return first == 0 || first == DELETED_MARK;
}

// Whether another entry than those in slots skip_from..skip_to has the
// 11-byte name key.
bool short_name_taken(RootDir& r, const char* key, uint32_t skip_from, uint32_t skip_to, bool* broken) {
    bool taken = false;
    Slot s = scan_root(r, [&](const Found& f) {
        // Returning taken stops the scan at the first clash; matches inside skip_from..skip_to are
        // ignored, so a renamed file's own old entries never block its new key.
        taken = memcmp(f.e.name, key, 11) == 0 && !(f.slot >= skip_from && f.slot <= skip_to);
        return taken;
    });
    *broken = s != Slot::OK;
    return taken;
}

// Adds a zeroed cluster to the FAT32 root directory.
bool grow_root(RootDir& r) {
    static const uint8_t zeros[SECTOR_SIZE] = {};
    const Volume& v = *r.v;
    // Only a FAT32 root grows, and only after root_slot_sector has hit END and recorded
    // last_cluster.
    if (v.kind != FatKind::FAT32 || r.last_cluster == 0) return false;
    uint32_t c = first_free_cluster(v);
    if (c == 0) return false;
    // The sectors are zeroed before the cluster is linked, so every new slot reads as free (first
    // byte 0).
    for (uint32_t i = 0; i < v.spc; ++i)
        dev_write_data(cluster_sector(v, c) + i, zeros);
    // The new cluster is marked end of chain before the old last cluster points at it, so the
    // chain ends properly at every step.
    fat_set(c, CLUSTER_EOC);
    fat_set(r.last_cluster, c);
    fat_note_alloc(c);
    if (!fat_commit()) return false;
    // The chain now ends at c, not at the old last cluster; the buffer is dropped so no stale
    // sector run is reused.
    r.last_cluster = 0;
    r.buf_valid = false;
    return true;
}

// The first slot of count consecutive free entries; slots from skip_from to
// skip_to (inclusive) count as free too. Grows a FAT32 root when it must.
bool find_free_slots(RootDir& r, uint32_t count, uint32_t skip_from, uint32_t skip_to, uint32_t* first) {
    // run counts consecutive free slots; needing 3 with slots 5, 6 and 7 free, run hits 3 at slot
    // 7 and *first = 7 + 1 - 3 = 5.
    uint32_t run = 0;
    for (uint32_t slot = 0;; ++slot) {
        DirEntry e;
        Slot s = read_slot(r, slot, &e);
        if (s == Slot::BROKEN) return false;
        if (s == Slot::END) {
            if (!grow_root(r)) return false;
            // After growth the same slot is read again; a fixed root cannot grow, so END there
            // fails the search.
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

}  // namespace

// Must precede any read_slot: the buffer starts empty and the chain position at the root cluster.
void root_begin(RootDir& r, const Volume& v) {
    r.v = &v;
    r.chain_index = 0;
    r.cluster = v.root_cluster;
    r.last_cluster = 0;
    r.buf_valid = false;
}

namespace {

// The directory sectors from slot's on that follow it on the volume: to the
// end of the fixed root, or of the FAT32 root's cluster.
uint32_t adjacent_dir_sectors(const RootDir& r, uint32_t slot) {
    const Volume& v = *r.v;
    if (v.kind != FatKind::FAT32)
        return (v.root_entries + DIR_ENTRIES_PER_SECTOR - 1) / DIR_ENTRIES_PER_SECTOR - slot / DIR_ENTRIES_PER_SECTOR;
    // With spc 4 a cluster holds 64 slots; slot 100 is slot 36 of its cluster, sector 2, so 2
    // sectors remain.
    return v.spc - (slot % (v.spc * DIR_ENTRIES_PER_SECTOR)) / DIR_ENTRIES_PER_SECTOR;
}

}  // namespace

Slot read_slot(RootDir& r, uint32_t slot, DirEntry* e) {
    uint32_t sector;
    Slot s = root_slot_sector(r, slot, &sector);
    if (s != Slot::OK) return s;
    // The run is reread only when the wanted sector lies outside it; the subtraction runs only
    // after sector >= buf_sector, so it cannot wrap.
    if (!r.buf_valid || sector < r.buf_sector || sector - r.buf_sector >= r.buf_count) {
        r.buf_valid = false;
        uint32_t n = adjacent_dir_sectors(r, slot);
        // At most DIR_RUN_SECTORS fit in buf; the run never crosses a cluster boundary, where the
        // next cluster may lie elsewhere.
        if (n > DIR_RUN_SECTORS) n = DIR_RUN_SECTORS;
        if (n <= 1) {
            n = 1;
            dev_read(sector, r.buf);
        } else {
            dev_read_run(sector, n, r.buf);
        }
        r.buf_sector = sector;
        r.buf_count = n;
        r.buf_valid = true;
    }
    // write_slot patches this sector inside buf, so it must be the sector of the slot just read.
    r.slot_sector = sector;
    memcpy(e, r.buf + (sector - r.buf_sector) * SECTOR_SIZE + (slot % DIR_ENTRIES_PER_SECTOR) * sizeof(DirEntry),
           sizeof(DirEntry));
    return Slot::OK;
}

bool write_slot(RootDir& r, uint32_t slot, const DirEntry* e) {
    DirEntry old;
    // Reading first makes buf hold the slot's sector and sets slot_sector.
    if (read_slot(r, slot, &old) != Slot::OK) return false;
    // Most writes into an open file leave its entry as it was (the time
    // stamps count in 2 seconds).
    if (memcmp(&old, e, sizeof old) == 0) return true;
    // The buffered sector is patched in place so later reads see the new entry; the copy taken
    // before it lets the old and new contents go together to the metadata write.
    uint8_t* data = r.buf + (r.slot_sector - r.buf_sector) * SECTOR_SIZE;
    uint8_t before[SECTOR_SIZE];
    memcpy(before, data, SECTOR_SIZE);
    memcpy(data + (slot % DIR_ENTRIES_PER_SECTOR) * sizeof(DirEntry), e, sizeof(DirEntry));
    dev_write_meta_known(r.slot_sector, before, data);
    return true;
}



// Long-name entries precede their short entry in descending ordinals: for 20 characters, ordinal
// 0x42 fills units 13..25, then ordinal 1 fills units 0..12, and expect becomes 0x100. The name is
// accepted only if the short entry's checksum matches.
Slot scan_root_with(RootDir& r, bool (*visit)(const Found&, void*), void* context) {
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
        // A free slot breaks any long name under way.
        if (is_free_entry(e)) {
            expect = 0;
            continue;
        }
        // The two top attribute bits are masked off before testing for the long-name combination.
        if ((e.attributes & 0x3F) == FAT_ATTR_LONG_NAME) {
            uint8_t ord = raw[0];
            uint32_t n = ord & 0x1F;
            // An entry marked last starts a new name even mid-sequence, dropping the partial one.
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
            // Characters above 0x7F become '?'; copying stops at the first 0x0000 or at
            // MAX_LONG_NAME.
            for (; n < lfn_count * LFN_CHARS_PER_ENTRY && n < MAX_LONG_NAME; ++n) {
                uint16_t u = units[n];
                if (u == 0) break;
                f.long_name[n] = u < 0x80 ? char(u) : '?';
            }
            f.long_name[n] = 0;
            // A long name with no characters counts as none.
            if (n == 0) {
                f.has_long = false;
                f.lfn_slot = slot;
            }
        }
        if (!f.has_long) f.long_name[0] = 0;
        short_display(e.name, f.short_name);
        // visit returning true ends the walk with OK, as does reaching END.
        if (visit(f, context)) return Slot::OK;
    }
}

bool names_file(const Found& f, const char* name) {
    return same_name(f.short_name, name) || (f.has_long && same_name(f.long_name, name));
}

bool find_entry(RootDir& r, const char* name, Found* out) {
    bool found = false;
    Slot s = scan_root(r, [&](const Found& f) {
        // Long-name entries never reach visit, so only the volume bit needs excluding.
        if ((f.e.attributes & FAT_ATTR_VOLUME) || !names_file(f, name)) return false;
        *out = f;
        found = true;
        return true;
    });
    return s == Slot::OK && found;
}


uint32_t entry_cluster(const Volume& v, const DirEntry& e) {
    uint32_t c = e.first_cluster_low.get();
    // The high half is used only on FAT32.
    if (v.kind == FatKind::FAT32) c |= uint32_t(e.first_cluster_high.get()) << 16;
    return c;
}

void set_entry_cluster(DirEntry& e, uint32_t c) {
    e.first_cluster_low.set(uint16_t(c));
    e.first_cluster_high.set(uint16_t(c >> 16));
}

bool entry_sane(const Volume& v, const DirEntry& e) {
    uint32_t c = entry_cluster(v, e);
    // Cluster 0 is allowed only for an empty file or a directory.
    if (c == 0) return e.file_size.get() == 0 || (e.attributes & FAT_ATTR_DIRECTORY);
    return is_data_cluster(v, c);
}

time_t stamp_clock(bool* utc) {
    *utc = false;
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    if (epoch && *epoch) {
        // The reproducible-builds convention: a decimal count of seconds.
        char* end = nullptr;
        errno = 0;
        unsigned long long seconds = strtoull(epoch, &end, 10);
        // The leading-digit test refuses a sign or blanks, which strtoull would accept; trailing
        // characters or values above 0xFFFFFFFFFF fall back to the clock.
        if (*end == '\0' && errno == 0 && epoch[0] >= '0' && epoch[0] <= '9' &&
            seconds <= 0xFFFFFFFFFFull) {
            *utc = true;
            return time_t(seconds);
        }
    }
    return time(nullptr);
}

void stamp_now(uint16_t* date, uint16_t* time_of_day) {
    bool utc;
    time_t now = stamp_clock(&utc);
    struct tm t;
    // The FAT year field has 7 bits, years 0..127 from 1980; tm_year counts from 1900, hence
    // 80..207.
    if (!(utc ? gmtime_r(&now, &t) : localtime_r(&now, &t)) || t.tm_year < 80 || t.tm_year > 80 + 127) {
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



// A name that is a plain 8.3 name is stored as its own key with no long-name entries. Otherwise
// the alias basis is tried unchanged when the conversion kept everything and no other entry has
// it, else with "~N". lfn entries follow: 20 characters take (20 + 12) / 13 = 2.
bool write_named_entry(RootDir& r, const char* name, DirEntry e, uint32_t old_from, uint32_t old_to, uint32_t* first,
                       uint32_t* slot) {
    char key[11];
    uint32_t lfn = 0;
    if (!plain_short_name(name, key)) {
        char base[8], ext[3];
        size_t base_len, ext_len;
        bool lossy;
        alias_basis(name, base, &base_len, ext, &ext_len, &lossy);
        // A name with nothing usable for the basis gets "_" and always a numeric tail.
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
                // The tail shortens the basis: "LONGFILE" with n 1 gives "LONGFI~1", with n 12
                // "LONGF~12".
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
    // A renamed file whose new entries take as many slots as its old ones
    // keeps its place: a short name renamed to a short name is then one
    // sector write, and a stop never leaves two entries naming one chain.
    if (old_from <= old_to && old_to - old_from == lfn)
        *first = old_from;
    else if (!find_free_slots(r, lfn + 1, old_from, old_to, first))
        return false;
    uint8_t sum = lfn_checksum(key);
    size_t len = strlen(name);
    for (uint32_t i = 0; i < lfn; ++i) {
        // With lfn 2, slot *first gets ordinal 2 | LFN_LAST and characters 13..25, the next slot
        // ordinal 1 and characters 0..12, the order scan_root_with expects.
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
        // The long-name entries are written before the short entry, so the short entry lands last.
        if (!write_slot(r, *first + i, &le)) return false;
    }
    *slot = *first + lfn;
    return write_slot(r, *slot, &e);
}

bool delete_slots(RootDir& r, uint32_t from, uint32_t to, uint32_t keep_from, uint32_t keep_to) {
    bool ok = true;
    for (uint32_t s = from; s <= to; ++s) {
        // The kept range lets a rename that reused some of its old slots delete only the rest.
        if (s >= keep_from && s <= keep_to) continue;
        DirEntry e;
        if (read_slot(r, s, &e) != Slot::OK) return false;
        e.name[0] = char(DELETED_MARK);
        // A failed write does not stop the loop: the remaining slots are still marked, and false
        // is returned at the end.
        if (!write_slot(r, s, &e)) ok = false;
    }
    return ok;
}

}  // namespace fatfs
