#include "fat/fat.h"

#include "platform.h"

namespace {
uint8_t boot_sector_storage[SECTOR_SIZE];
uint8_t sector_storage[SECTOR_SIZE];
uint8_t fat_run_storage[FAT_RUN_SECTORS * SECTOR_SIZE];
// The walks' buffer as it was before a lend, while one is out.
bool lent;
uint8_t* kept_buffer;
uint32_t kept_sectors;
}  // namespace

uint8_t* fat_run_buffer = fat_run_storage;
uint32_t fat_run_buffer_sectors = FAT_RUN_SECTORS;

void lend_fat_run_buffer(uint8_t* data, uint32_t sectors) {
    if (lent) {
        fat_run_buffer = kept_buffer;
        fat_run_buffer_sectors = kept_sectors;
        lent = false;
    }
    if (!data || sectors <= fat_run_buffer_sectors) return;
    kept_buffer = fat_run_buffer;
    kept_sectors = fat_run_buffer_sectors;
    lent = true;
    fat_run_buffer = data;
    fat_run_buffer_sectors = sectors;
}

uint8_t* boot_sector_buffer = boot_sector_storage;
uint8_t* sector_buffer = sector_storage;
FatKind volume_fat_kind = FatKind::FAT12;

uint32_t root_dir_sectors(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    uint32_t bytes = bpb->bytes_per_sector.get();
    if (bytes == 0) return 0;
    return (uint32_t(bpb->root_entries.get()) * 32u + bytes - 1u) / bytes;
}

uint32_t fat_size_sectors(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    uint32_t size16 = bpb->fat_size_16.get();
    return size16 != 0 ? size16 : bpb->fat_size_32.get();
}

namespace {

// Bit 7 of a FAT32 ext_flags: only the FAT numbered in bits 0-3 is in use.
constexpr uint16_t FAT32_NO_MIRROR = 0x80;
constexpr uint16_t FAT32_ACTIVE_FAT = 0x0F;

// The number of the FAT in use (0 unless mirroring is off on FAT32).
uint32_t active_fat(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    uint16_t flags = bpb->ext_flags.get();
    if (fat_kind(boot_sector) != FatKind::FAT32 || !(flags & FAT32_NO_MIRROR)) return 0;
    return flags & FAT32_ACTIVE_FAT;
}

uint32_t total_sectors(const BiosParamBlock* bpb) {
    uint32_t total16 = bpb->total_sectors_16.get();
    return total16 != 0 ? total16 : bpb->total_sectors_32.get();
}

// Sectors in front of the data area; 64 bits so that absurd fields cannot
// wrap around into a plausible value.
uint64_t meta_sectors(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    return uint64_t(bpb->reserved_sectors.get()) + uint64_t(bpb->fat_count) * fat_size_sectors(boot_sector) +
           root_dir_sectors(boot_sector);
}

}  // namespace

uint32_t active_fat_start(const uint8_t* boot_sector) {
    return bpb_of(boot_sector)->reserved_sectors.get() + active_fat(boot_sector) * fat_size_sectors(boot_sector);
}

uint32_t data_cluster_count(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    uint64_t total = total_sectors(bpb);
    uint64_t meta = meta_sectors(boot_sector);
    if (bpb->sectors_per_cluster == 0 || meta >= total) return 0;
    return uint32_t((total - meta) / bpb->sectors_per_cluster);
}

FatKind fat_kind(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    // Unsigned 32-bit arithmetic as the FAT layout defines it: fields that
    // leave no data area wrap around to a huge count (FAT32);
    // check_volume_geometry refuses such a volume before it is used.
    uint32_t data = total_sectors(bpb) - bpb->reserved_sectors.get() - uint32_t(bpb->fat_count) * fat_size_sectors(boot_sector) -
                    root_dir_sectors(boot_sector);
    // A cluster size of 0 would divide by zero; such a boot sector has no
    // clusters at all.
    uint32_t clusters = bpb->sectors_per_cluster == 0 ? 0 : data / bpb->sectors_per_cluster;
    if (clusters <= FAT12_MAX_CLUSTERS) return FatKind::FAT12;
    if (clusters <= FAT16_MAX_CLUSTERS) return FatKind::FAT16;
    return FatKind::FAT32;
}

namespace {

void load_fat_sector(uint32_t sector, uint32_t& loaded_sector) {
    if (sector == loaded_sector) return;
    read_sector(sector, sector_buffer);
    loaded_sector = sector;
}

}  // namespace

uint32_t next_cluster(uint32_t cluster, uint32_t& loaded_sector, uint32_t fat_start) {
    switch (volume_fat_kind) {
    case FatKind::FAT12: {
        uint32_t offset = cluster + cluster / 2;
        load_fat_sector(fat_start + offset / SECTOR_SIZE, loaded_sector);
        uint32_t low = sector_buffer[offset % SECTOR_SIZE];
        // An entry at byte 511 straddles two sectors: its low byte is taken
        // before the next sector replaces this one in the buffer.
        load_fat_sector(fat_start + (offset + 1) / SECTOR_SIZE, loaded_sector);
        uint32_t high = sector_buffer[(offset + 1) % SECTOR_SIZE];
        uint32_t value = (cluster & 1) ? ((high << 4) | (low >> 4)) : (((high & 0x0F) << 8) | low);
        if (value >= 0xFF7) value |= 0x0FFFF000u;
        return value;
    }
    case FatKind::FAT16: {
        load_fat_sector(fat_start + (cluster * 2) / SECTOR_SIZE, loaded_sector);
        uint32_t value = rd16(sector_buffer + (cluster & 0xFF) * 2);
        if (value >= 0xFFF7) value |= 0x0FFF0000u;
        return value;
    }
    case FatKind::FAT32:
    default:
        load_fat_sector(fat_start + (cluster * 4) / SECTOR_SIZE, loaded_sector);
        return rd32(sector_buffer + (cluster & 0x7F) * 4) & 0x0FFFFFFFu;
    }
}

namespace {

// Offset in the FAT of the first byte of cluster's entry, and its size.
uint32_t entry_offset(uint32_t cluster) {
    switch (volume_fat_kind) {
    case FatKind::FAT12: return cluster + cluster / 2;
    case FatKind::FAT16: return cluster * 2;
    case FatKind::FAT32:
    default: return cluster * 4;
    }
}

uint32_t entry_bytes() { return volume_fat_kind == FatKind::FAT32 ? 4 : 2; }

}  // namespace

void begin_fat_run(FatRun& run, uint32_t fat_start, uint32_t fat_sectors, uint32_t first_cluster, uint32_t count) {
    run.fat_start = fat_start;
    run.loaded_first = 0;
    run.loaded_count = 0;
    // Nothing ahead unless a known run lies in the FAT.
    run.ahead_first = 1;
    run.ahead_last = 0;
    if (count == 0 || fat_sectors == 0 || first_cluster > 0x0FFFFFFFu || count > 0x0FFFFFFFu - first_cluster) return;
    uint32_t first = entry_offset(first_cluster) / SECTOR_SIZE;
    uint32_t last = (entry_offset(first_cluster + count - 1) + entry_bytes() - 1) / SECTOR_SIZE;
    if (last >= fat_sectors) last = fat_sectors - 1;
    if (first > last) return;
    run.ahead_first = first;
    run.ahead_last = last;
}

uint8_t fat_run_byte(FatRun& run, uint32_t offset) {
    uint32_t s = offset / SECTOR_SIZE;
    if (run.loaded_count == 0 || s < run.loaded_first || s - run.loaded_first >= run.loaded_count) {
        uint32_t n = 1;
        if (s >= run.ahead_first && s <= run.ahead_last) {
            n = run.ahead_last - s + 1;
            if (n > fat_run_buffer_sectors) n = fat_run_buffer_sectors;
        }
        read_sectors(run.fat_start + s, n, fat_run_buffer);
        run.loaded_first = s;
        run.loaded_count = n;
    }
    return fat_run_buffer[(s - run.loaded_first) * SECTOR_SIZE + offset % SECTOR_SIZE];
}

uint32_t fat_run_entry(FatRun& run, uint32_t cluster) {
    switch (volume_fat_kind) {
    case FatKind::FAT12: {
        uint32_t offset = cluster + cluster / 2;
        uint32_t pair = fat_run_byte(run, offset) | (uint32_t(fat_run_byte(run, offset + 1)) << 8);
        uint32_t value = (cluster & 1) ? pair >> 4 : pair & 0x0FFF;
        if (value >= 0xFF7) value |= 0x0FFFF000u;
        return value;
    }
    case FatKind::FAT16: {
        uint32_t value = fat_run_byte(run, cluster * 2) | (uint32_t(fat_run_byte(run, cluster * 2 + 1)) << 8);
        if (value >= 0xFFF7) value |= 0x0FFF0000u;
        return value;
    }
    case FatKind::FAT32:
    default: {
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i) value |= uint32_t(fat_run_byte(run, cluster * 4 + i)) << (8 * i);
        return value & 0x0FFFFFFFu;
    }
    }
}

namespace {

// The clusters from c on, below end, whose entries lie wholly in the FAT
// sectors the walk holds and name the cluster after them; the walk stops at
// the first entry that does not, or that is not loaded. The comparison is made
// on the raw entry, so a FAT12 or FAT16 cluster whose successor would read as
// an end-of-chain or bad mark is left to fat_run_entry.
uint32_t linked_in_loaded(const FatRun& run, uint32_t c, uint32_t end) {
    uint32_t base = run.loaded_first * SECTOR_SIZE;
    uint32_t offset = entry_offset(c);
    if (offset < base || offset - base >= run.loaded_count * SECTOR_SIZE) return c;
    const uint8_t* p = fat_run_buffer + (offset - base);
    uint32_t left = run.loaded_count * SECTOR_SIZE - (offset - base);  // loaded bytes from p on
    switch (volume_fat_kind) {
    case FatKind::FAT12: {
        uint32_t stop = end < 0xFF6u ? end : 0xFF6u;
        // An odd cluster's entry is the high 12 bits of its two bytes; after
        // it the entries come in pairs of three bytes, even cluster first.
        if (c & 1) {
            if (c >= stop || left < 2 || (uint32_t(p[0] >> 4) | uint32_t(p[1]) << 4) != c + 1) return c;
            ++c;
            p += 2;
            left -= 2;
        }
        for (; c + 1 < stop && left >= 3; c += 2, p += 3, left -= 3) {
            if ((uint32_t(p[0]) | uint32_t(p[1] & 0x0F) << 8) != c + 1) return c;
            if ((uint32_t(p[1] >> 4) | uint32_t(p[2]) << 4) != c + 2) return c + 1;
        }
        // A last even cluster below stop, or one whose partner is not loaded.
        if (c < stop && left >= 2 && (uint32_t(p[0]) | uint32_t(p[1] & 0x0F) << 8) == c + 1) ++c;
        return c;
    }
    case FatKind::FAT16: {
        uint32_t stop = end < 0xFFF6u ? end : 0xFFF6u;
        for (; c < stop && left >= 2; ++c, p += 2, left -= 2)
            if ((uint32_t(p[0]) | uint32_t(p[1]) << 8) != c + 1) return c;
        return c;
    }
    case FatKind::FAT32:
    default:
        for (; c < end && left >= 4; ++c, p += 4, left -= 4)
            if ((rd32(p) & 0x0FFFFFFFu) != c + 1) return c;
        return c;
    }
}

}  // namespace

uint32_t fat_run_linked_count(FatRun& run, uint32_t first, uint32_t end) {
    uint32_t c = first;
    while (c < end) {
        c = linked_in_loaded(run, c, end);
        if (c >= end) break;
        // The entry the loaded sectors could not settle: one that is not
        // loaded yet, a FAT12 entry across the end of the loaded sectors, or
        // the one that breaks the run. This lookup reads what it needs.
        if (fat_run_entry(run, c) != c + 1) break;
        ++c;
    }
    return c - first;
}

const char* check_volume_geometry(const uint8_t* boot_sector) {
    const BiosParamBlock* bpb = bpb_of(boot_sector);
    uint8_t spc = bpb->sectors_per_cluster;
    // File systems refuse a cluster that is not a power of two sectors:
    // such a byte is damage, and a FAT read through it is misread.
    if (spc == 0 || (spc & (spc - 1)) != 0) return "invalid cluster size";
    if (bpb->reserved_sectors.get() == 0) return "no reserved sectors";
    if (bpb->fat_count == 0 || fat_size_sectors(boot_sector) == 0) return "no FAT";
    // With mirroring off, the FAT that ext_flags names is the only one kept
    // up to date; one beyond the FAT count leaves no FAT to trust.
    if (active_fat(boot_sector) >= bpb->fat_count) return "no usable FAT (ext_flags names an active FAT beyond the FAT count)";
    uint64_t total = total_sectors(bpb);
    if (meta_sectors(boot_sector) >= total) return "no data area";
    uint32_t clusters = data_cluster_count(boot_sector);
    if (clusters == 0) return "no data area";
    // The FAT must be large enough to hold an entry for every cluster, or
    // lookups would read past it into the next FAT or the root directory.
    uint64_t entry_bits = fat_kind(boot_sector) == FatKind::FAT12 ? 12 : fat_kind(boot_sector) == FatKind::FAT16 ? 16 : 32;
    uint64_t fat_bytes = uint64_t(fat_size_sectors(boot_sector)) * SECTOR_SIZE;
    if ((uint64_t(clusters) + 2) * entry_bits > fat_bytes * 8) return "FAT too small for the volume";
    // A FAT32 root lies where the 32-bit fields say: a 16-bit FAT size or a
    // fixed root would move the volume's kind and the root search apart,
    // and the search would read beyond the volume.
    if (fat_kind(boot_sector) == FatKind::FAT32) {
        if (bpb->fat_size_16.get() != 0 || bpb->root_entries.get() != 0) return "FAT12/FAT16 fields set on a FAT32 volume";
        uint32_t root = bpb->root_cluster.get();
        if (root < 2 || root > clusters + 1) return "root directory outside the volume";
    } else if (bpb->fat_size_16.get() == 0) {
        // The fixed root directory and the data area of FAT12 and FAT16 are
        // found through the 16-bit FAT size; other programs read the volume
        // from a 32-bit one as FAT32.
        return "no FAT size in the FAT12/FAT16 field";
    }
    return nullptr;
}
