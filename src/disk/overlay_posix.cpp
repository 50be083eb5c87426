#include "disk/overlay_posix.h"

#include <string.h>

#include <map>

#include "fat/fat.h"

bool posix_overlay_on = false;

namespace {

// Sectors from here on are data clusters; below it everything is kept.
uint32_t data_start = 0;

struct Sector {
    uint8_t bytes[SECTOR_SIZE];
};
std::map<uint32_t, Sector> kept;
// Discarded sectors as runs: first sector -> one past the last.
std::map<uint32_t, uint32_t> discarded;

bool is_discarded(uint32_t sector) {
    auto it = discarded.upper_bound(sector);
    if (it == discarded.begin()) return false;
    --it;
    return sector < it->second;
}

// Removes [first, end) from the discarded runs.
void undiscard(uint32_t first, uint32_t end) {
    auto it = discarded.upper_bound(first);
    if (it != discarded.begin()) --it;
    while (it != discarded.end() && it->first < end) {
        uint32_t a = it->first, b = it->second;
        if (b <= first) {
            ++it;
            continue;
        }
        it = discarded.erase(it);
        if (a < first) discarded[a] = first;
        if (b > end) discarded[end] = b;
    }
}

void discard(uint32_t first, uint32_t end) {
    undiscard(first, end);
    // Merge with the neighbours that touch the new run.
    auto next = discarded.find(end);
    if (next != discarded.end()) {
        end = next->second;
        discarded.erase(next);
    }
    auto it = discarded.lower_bound(first);
    if (it != discarded.begin()) {
        --it;
        if (it->second == first) {
            it->second = end;
            return;
        }
    }
    discarded[first] = end;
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
    discarded.clear();
}

void posix_overlay_apply(uint32_t sector, uint32_t count, uint8_t* buf) {
    if (kept.empty() && discarded.empty()) return;
    for (uint32_t i = 0; i < count; ++i) {
        auto it = kept.find(sector + i);
        if (it != kept.end())
            memcpy(buf + i * SECTOR_SIZE, it->second.bytes, SECTOR_SIZE);
        else if (is_discarded(sector + i))
            memset(buf + i * SECTOR_SIZE, 0, SECTOR_SIZE);
    }
}

void posix_overlay_keep(uint32_t sector, uint32_t count, const uint8_t* buf) {
    if (count == 0) return;
    uint32_t end = sector + count;
    // A run of file data in the data area goes nowhere.
    if (count > 1 && sector >= data_start) {
        for (auto it = kept.lower_bound(sector); it != kept.end() && it->first < end;) it = kept.erase(it);
        discard(sector, end);
        return;
    }
    undiscard(sector, end);
    for (uint32_t i = 0; i < count; ++i) memcpy(kept[sector + i].bytes, buf + i * SECTOR_SIZE, SECTOR_SIZE);
}

uint32_t posix_overlay_kept_sectors() { return uint32_t(kept.size()); }

uint64_t posix_overlay_discarded_sectors() {
    uint64_t total = 0;
    for (const auto& run : discarded) total += run.second - run.first;
    return total;
}
