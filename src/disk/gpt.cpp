/*
 * Finds partition N in a disk's primary GUID partition table through a sector reader the caller
 * supplies, holding one sector at a time. Before any entry is trusted, the header's size, CRC,
 * position and entry size are checked, and the entry array's bounds and CRC too. Both CRCs use
 * gpt_crc32, and the protective-MBR test uses the MBR entry helpers. Each outcome is a GptResult,
 * which gpt_result_text turns into a phrase.
 */
#include "disk/gpt.h"

#include <string.h>

#include "disk/mbr.h"

namespace {

constexpr uint64_t HEADER_LBA = 1;
// The header's fixed part; the rest of its sector up to header_size is
// covered by the CRC as well.
constexpr uint32_t HEADER_MIN_SIZE = 92;
// Far more entries than any partitioning tool makes (128 is usual); a
// larger count is a damaged header, not a reason to read megabytes.
constexpr uint32_t MAX_ENTRY_COUNT = 4096;
// 512 / 128 gives 4 entries in each sector.
constexpr uint32_t ENTRIES_PER_SECTOR = SECTOR_SIZE / GPT_ENTRY_SIZE;

// 64-bit fields are stored as two little-endian halves, low half first.
uint64_t rd64(const le32* pair) { return uint64_t(pair[0].get()) | (uint64_t(pair[1].get()) << 32); }

}  // namespace

uint32_t gpt_crc32(uint32_t crc, const uint8_t* data, size_t length) {
    // The register is inverted on entry and on return, so passing in a previous result continues
    // the same CRC over more data.
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool is_gpt_protective_mbr(const uint8_t* sector0) {
    if (!has_boot_signature(sector0)) return false;
    for (int i = 0; i < MBR_PARTITION_COUNT; ++i)
        if (partition_entry(sector0, i)->type == GPT_PROTECTIVE_TYPE) return true;
    return false;
}

GptResult read_gpt_partition(DiskSectorReader read, void* context, uint64_t disk_sectors, uint32_t number,
                             GptPartition* out) {
    uint8_t sector[SECTOR_SIZE];
    // A disk of 0 or 1 sectors has no room for a header at sector 1.
    if (disk_sectors <= HEADER_LBA) return GptResult::no_header;
    if (!read(context, HEADER_LBA, sector)) return GptResult::unreadable;
    const GptHeader* header = reinterpret_cast<const GptHeader*>(sector);
    if (memcmp(header->signature, "EFI PART", 8) != 0) return GptResult::no_header;

    uint32_t header_size = header->header_size.get();
    if (header_size < HEADER_MIN_SIZE || header_size > SECTOR_SIZE) return GptResult::bad_header;
    uint32_t stored_crc = header->header_crc.get();
    uint8_t zero[4] = {};
    // The stored CRC was taken with its own field zero: bytes 0 to 15, four zero bytes, then
    // offset 20 up to header_size, which the check above keeps within this sector.
    uint32_t crc = gpt_crc32(0, sector, offsetof(GptHeader, header_crc));
    crc = gpt_crc32(crc, zero, sizeof zero);
    crc = gpt_crc32(crc, sector + offsetof(GptHeader, reserved), header_size - offsetof(GptHeader, reserved));
    if (crc != stored_crc) return GptResult::bad_header_crc;
    // Only the primary header, which names sector 1 as its own, is accepted.
    if (rd64(header->my_lba) != HEADER_LBA) return GptResult::bad_header;

    if (header->entry_size.get() != GPT_ENTRY_SIZE) return GptResult::bad_entry_size;
    uint32_t count = header->entry_count.get();
    uint64_t array_lba = rd64(header->entries_lba);
    // Rounds up: 128 entries take (128 + 3) / 4 = 32 sectors.
    uint64_t array_sectors = (uint64_t(count) + ENTRIES_PER_SECTOR - 1) / ENTRIES_PER_SECTOR;
    // The array's end is compared by subtraction, which cannot wrap because array_lba <
    // disk_sectors is tested first.
    if (count == 0 || count > MAX_ENTRY_COUNT || array_lba <= HEADER_LBA || array_lba >= disk_sectors ||
        array_sectors > disk_sectors - array_lba)
        return GptResult::bad_entry_array;
    uint32_t want_crc = header->entries_crc.get();

    // The whole array passes through the CRC one sector at a time; the
    // wanted entry is kept on the way.
    GptEntry entry;
    bool found = false;
    uint32_t left = count;
    crc = 0;
    for (uint64_t s = 0; s < array_sectors; ++s) {
        if (!read(context, array_lba + s, sector)) return GptResult::unreadable;
        // A last sector that is only partly filled adds only its entries to the CRC: with 5
        // entries, the second sector adds 1 entry (128 bytes).
        uint32_t here = left < ENTRIES_PER_SECTOR ? left : ENTRIES_PER_SECTOR;
        crc = gpt_crc32(crc, sector, here * GPT_ENTRY_SIZE);
        uint64_t index = uint64_t(number) - 1;
        // Number 0 would wrap index to the largest value, so it is excluded. Number 6 gives index
        // 5: sector 1, slot 1, byte 128.
        if (number >= 1 && index / ENTRIES_PER_SECTOR == s && index < count) {
            memcpy(&entry, sector + (index % ENTRIES_PER_SECTOR) * GPT_ENTRY_SIZE, sizeof entry);
            found = true;
        }
        left -= here;
    }
    // The entry kept on the way is used only after the whole array's CRC matches.
    if (crc != want_crc) return GptResult::bad_entry_crc;
    if (!found) return GptResult::no_partition;

    static const uint8_t unused[16] = {};
    if (memcmp(entry.type_guid, unused, sizeof unused) == 0) return GptResult::no_partition;
    uint64_t first = rd64(entry.first_lba), last = rd64(entry.last_lba);
    if (first <= HEADER_LBA || first > last || last >= disk_sectors) return GptResult::outside_disk;
    out->first_lba = first;
    // last_lba is inclusive, so 2048 to 4095 gives 2048 sectors.
    out->sector_count = last - first + 1;
    out->attributes = rd64(entry.attributes);
    return GptResult::ok;
}

const char* gpt_result_text(GptResult result) {
    switch (result) {
    case GptResult::ok: return "it is sound";
    case GptResult::unreadable: return "a sector of it cannot be read";
    case GptResult::no_header: return "there is no GPT header at sector 1";
    case GptResult::bad_header: return "its header is damaged";
    case GptResult::bad_header_crc: return "its header's CRC32 does not match";
    case GptResult::bad_entry_size: return "its partition entries are not 128 bytes long";
    case GptResult::bad_entry_array: return "its partition entry array does not lie on the disk";
    case GptResult::bad_entry_crc: return "its partition entry array's CRC32 does not match";
    case GptResult::no_partition: return "the partition does not exist";
    case GptResult::outside_disk: return "the partition lies outside the disk";
    }
    // Reached only for a value outside the enum.
    return "it is damaged";
}
