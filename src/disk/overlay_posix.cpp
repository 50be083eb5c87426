#include "disk/overlay_posix.h"

#include <stdlib.h>
#include <string.h>

#include "fat/fat.h"
#include "platform.h"

bool posix_overlay_on = false;

namespace {

// Sectors from here on are data clusters; below it everything is kept.
uint32_t data_start = 0;

// A growing array of plain records, in malloc'd memory: the program links
// no C++ library, and a dry run of a large application keeps only a few
// thousand sectors of metadata.
template <typename T>
struct Table {
    T* at = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;

    // Room for index, the records from there on moved up by one.
    T* open(uint32_t index) {
        if (count == room) {
            uint32_t more = room ? 2 * room : 64;
            T* grown = static_cast<T*>(realloc(at, size_t(more) * sizeof(T)));
            if (!grown) {
                say(Say::failure, "Out of memory");
                fatal_exit();
            }
            at = grown;
            room = more;
        }
        memmove(at + index + 1, at + index, size_t(count - index) * sizeof(T));
        ++count;
        return at + index;
    }

    void remove(uint32_t index) {
        memmove(at + index, at + index + 1, size_t(count - index - 1) * sizeof(T));
        --count;
    }

    void clear() {
        free(at);
        at = nullptr;
        count = room = 0;
    }

    // The first record whose key(record) is not below key: binary search.
    template <typename Key>
    uint32_t lower_bound(uint32_t key, Key key_of) const {
        uint32_t lo = 0, hi = count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (key_of(at[mid]) < key)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
};

struct Sector {
    uint8_t bytes[SECTOR_SIZE];
};
// The kept sectors: their numbers in ascending order, each with the slot
// of its bytes, so that an insertion moves 8 bytes per sector behind it,
// not 512. A slot given up goes to the free list and is taken again first.
struct KeptIndex {
    uint32_t sector;
    uint32_t slot;
};
Table<KeptIndex> kept;
Table<Sector> slots;
Table<uint32_t> free_slots;

uint32_t kept_sector_of(const KeptIndex& k) { return k.sector; }

// Discarded sectors as runs [first, end), ascending, none touching another.
struct Run {
    uint32_t first;
    uint32_t end;
};
Table<Run> discarded;

uint32_t run_first(const Run& r) { return r.first; }

uint8_t* kept_bytes(uint32_t sector) {
    uint32_t i = kept.lower_bound(sector, kept_sector_of);
    return i < kept.count && kept.at[i].sector == sector ? slots.at[kept.at[i].slot].bytes : nullptr;
}

uint8_t* keep_sector(uint32_t sector) {
    uint32_t i = kept.lower_bound(sector, kept_sector_of);
    if (i < kept.count && kept.at[i].sector == sector) return slots.at[kept.at[i].slot].bytes;
    uint32_t slot;
    if (free_slots.count > 0) {
        slot = free_slots.at[free_slots.count - 1];
        free_slots.remove(free_slots.count - 1);
    } else {
        slot = slots.count;
        slots.open(slots.count);
    }
    *kept.open(i) = KeptIndex{sector, slot};
    return slots.at[slot].bytes;
}

// Forgets the kept sectors in [first, end).
void drop_kept(uint32_t first, uint32_t end) {
    uint32_t i = kept.lower_bound(first, kept_sector_of);
    while (i < kept.count && kept.at[i].sector < end) {
        *free_slots.open(free_slots.count) = kept.at[i].slot;
        kept.remove(i);
    }
}

bool is_discarded(uint32_t sector) {
    // The last run that starts at or before sector.
    uint32_t i = discarded.lower_bound(sector + 1, run_first);
    return i > 0 && sector < discarded.at[i - 1].end;
}

// Removes [first, end) from the discarded runs.
void undiscard(uint32_t first, uint32_t end) {
    uint32_t i = discarded.lower_bound(first, run_first);
    if (i > 0 && discarded.at[i - 1].end > first) --i;
    while (i < discarded.count && discarded.at[i].first < end) {
        Run r = discarded.at[i];
        discarded.remove(i);
        if (r.first < first) *discarded.open(i++) = Run{r.first, first};
        if (r.end > end) *discarded.open(i++) = Run{end, r.end};
    }
}

void discard(uint32_t first, uint32_t end) {
    undiscard(first, end);
    uint32_t i = discarded.lower_bound(first, run_first);
    // Merge with the neighbours that touch the new run.
    if (i < discarded.count && discarded.at[i].first == end) {
        end = discarded.at[i].end;
        discarded.remove(i);
    }
    if (i > 0 && discarded.at[i - 1].end == first) {
        discarded.at[i - 1].end = end;
        return;
    }
    *discarded.open(i) = Run{first, end};
}

}  // namespace

void posix_overlay_begin(const uint8_t* boot_sector) {
    posix_overlay_on = true;
    // Without a usable parameter block nothing counts as file data: the
    // install refuses such a volume before it writes anyway.
    data_start = 0xFFFFFFFFu;
    if (boot_sector && bpb_of(boot_sector)->bytes_per_sector.get() == SECTOR_SIZE &&
        !check_volume_geometry(boot_sector)) {
        data_start = bpb_of(boot_sector)->reserved_sectors.get() +
                     uint32_t(bpb_of(boot_sector)->fat_count) * fat_size_sectors(boot_sector) +
                     root_dir_sectors(boot_sector);
    }
}

void posix_overlay_end() {
    posix_overlay_on = false;
    kept.clear();
    slots.clear();
    free_slots.clear();
    discarded.clear();
}

void posix_overlay_apply(uint32_t sector, uint32_t count, uint8_t* buf) {
    if (kept.count == 0 && discarded.count == 0) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* bytes = kept_bytes(sector + i);
        if (bytes)
            memcpy(buf + i * SECTOR_SIZE, bytes, SECTOR_SIZE);
        else if (is_discarded(sector + i))
            memset(buf + i * SECTOR_SIZE, 0, SECTOR_SIZE);
    }
}

void posix_overlay_keep(uint32_t sector, uint32_t count, const uint8_t* buf) {
    if (count == 0) return;
    uint32_t end = sector + count;
    // A run of file data in the data area goes nowhere.
    if (count > 1 && sector >= data_start) {
        drop_kept(sector, end);
        discard(sector, end);
        return;
    }
    undiscard(sector, end);
    for (uint32_t i = 0; i < count; ++i) memcpy(keep_sector(sector + i), buf + i * SECTOR_SIZE, SECTOR_SIZE);
}

uint32_t posix_overlay_kept_sectors() { return kept.count; }

uint64_t posix_overlay_discarded_sectors() {
    uint64_t total = 0;
    for (uint32_t i = 0; i < discarded.count; ++i) total += discarded.at[i].end - discarded.at[i].first;
    return total;
}
