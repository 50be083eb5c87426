#include "disk/overlay_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "disk/device_posix.h"
#include "fat/fat.h"

bool posix_overlay_on = false;

namespace {

int fd = -1;
uint64_t offset = 0;
uint64_t length = 0;  // 0: up to the end of the file or device
// Sectors from here on are data clusters; below it everything is kept.
uint32_t data_start = 0;

struct Sector {
    uint8_t bytes[SECTOR_SIZE];
};
std::map<uint32_t, Sector> kept;
// Discarded sectors as runs: first sector -> one past the last.
std::map<uint32_t, uint32_t> discarded;

bool in_range(uint32_t sector, uint32_t count) {
    uint64_t end = uint64_t(sector) + count;
    return length == 0 || end * SECTOR_SIZE <= length;
}

bool read_target(uint32_t sector, uint32_t count, uint8_t* buf) {
    uint64_t len = uint64_t(count) * SECTOR_SIZE;
    uint64_t pos = offset + uint64_t(sector) * SECTOR_SIZE;
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, size_t(len - done), off_t(pos + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENXIO;  // past the end of the image
            return false;
        }
        done += uint64_t(n);
    }
    return true;
}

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

void posix_overlay_begin(const char* path, uint64_t volume_offset, uint64_t volume_length) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) posix_device_failed("Open target device");
    offset = volume_offset;
    length = volume_length;
    posix_overlay_on = true;
    // Without a usable parameter block nothing counts as file data: the
    // install refuses such a volume before it writes anyway.
    data_start = 0xFFFFFFFFu;
    uint8_t boot[SECTOR_SIZE];
    if (read_target(0, 1, boot) && bpb_of(boot)->bytes_per_sector.get() == SECTOR_SIZE &&
        !check_volume_geometry(boot)) {
        const BiosParamBlock* bpb = bpb_of(boot);
        data_start = bpb->reserved_sectors.get() + uint32_t(bpb->fat_count) * fat_size_sectors(boot) +
                     root_dir_sectors(boot);
    }
}

void posix_overlay_end() {
    if (fd >= 0) close(fd);
    fd = -1;
    posix_overlay_on = false;
    kept.clear();
    discarded.clear();
}

bool posix_overlay_read(uint32_t sector, uint32_t count, void* buf) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    if (count == 0) return true;
    if (!in_range(sector, count) || sector + count < sector) {
        errno = ENXIO;
        return false;
    }
    if (!read_target(sector, count, out)) return false;
    if (kept.empty() && discarded.empty()) return true;
    for (uint32_t i = 0; i < count; ++i) {
        auto it = kept.find(sector + i);
        if (it != kept.end())
            memcpy(out + i * SECTOR_SIZE, it->second.bytes, SECTOR_SIZE);
        else if (is_discarded(sector + i))
            memset(out + i * SECTOR_SIZE, 0, SECTOR_SIZE);
    }
    return true;
}

bool posix_overlay_write(uint32_t sector, uint32_t count, const void* buf) {
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    if (count == 0) return true;
    if (!in_range(sector, count) || sector + count < sector) {
        errno = ENXIO;
        return false;
    }
    uint32_t end = sector + count;
    // A run of file data in the data area goes nowhere.
    if (count > 1 && sector >= data_start) {
        for (auto it = kept.lower_bound(sector); it != kept.end() && it->first < end;) it = kept.erase(it);
        discard(sector, end);
        return true;
    }
    undiscard(sector, end);
    for (uint32_t i = 0; i < count; ++i) memcpy(kept[sector + i].bytes, in + i * SECTOR_SIZE, SECTOR_SIZE);
    return true;
}

bool posix_overlay_read_target(uint32_t sector, void* buf) {
    return in_range(sector, 1) && read_target(sector, 1, static_cast<uint8_t*>(buf));
}

uint32_t posix_overlay_kept_sectors() { return uint32_t(kept.size()); }

uint64_t posix_overlay_discarded_sectors() {
    uint64_t total = 0;
    for (const auto& run : discarded) total += run.second - run.first;
    return total;
}
