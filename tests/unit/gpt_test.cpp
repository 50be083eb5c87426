// The GPT reader on a disk that sfdisk partitioned, and on copies of it that
// are damaged one field at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "test_support.h"
#include "disk/gpt.h"

using namespace testing_support;

namespace {

// Byte offset of LBA 1 in the image. Every header field offset used below is added to it, as in
// HEADER_AT + 84 for the entry size.
constexpr uint64_t HEADER_AT = 512;          // LBA 1
// fix_entries_crc takes the array to be here and does not read its LBA from the header. So a case
// that moves the array (offset 72) only fixes the header CRC.
constexpr uint64_t ENTRIES_AT = 2 * 512;     // LBA 2, where sfdisk puts the array
// 512 sectors of 512 bytes is the 256 KiB that truncate makes. This is passed as the disk's size
// in sectors.
constexpr uint32_t DISK_SECTORS = 512;       // 256 KiB
constexpr uint32_t PART_FIRST = 40, PART_SECTORS = 100;

// A 256 KiB disk: partition 1 from sector 40, 100 sectors, legacy BIOS
// bootable; partition 2 a plain one behind it.
const std::vector<uint8_t>& sfdisk_disk() {
    // The image is built once per process. Each test copies it into a MemoryDisk, so damage done
    // by one case never reaches the next.
    static std::vector<uint8_t> disk;
    if (disk.empty()) {
        std::string path = temp_dir() + "/gpt.img";
        run("truncate -s 256K '" + path + "'");
        // Partition 1 gets the type and attribute from the script. Partition 2 starts at 140,
        // directly behind partition 1 (40 + 100), and has sfdisk's default type.
        run("printf 'label: gpt\\nstart=40, size=100, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
            "attrs=\"LegacyBIOSBootable\"\\nstart=140, size=60\\n' | sfdisk -q '" + path + "'");
        disk = read_file(path);
    }
    return disk;
}

struct MemoryDisk {
    std::vector<uint8_t> bytes;
    int fail_at = -1;  // the LBA whose read fails, or -1
};

bool read_memory(void* context, uint64_t lba, uint8_t* buf) {
    MemoryDisk* disk = static_cast<MemoryDisk*>(context);
    // A read fails for the chosen LBA, or for any sector not wholly inside bytes. Resizing bytes
    // therefore makes a short disk. With 1024 bytes, LBA 1 reads ((1 + 1) * 512 = 1024), but LBA 2
    // fails.
    if (int64_t(lba) == disk->fail_at || (lba + 1) * 512 > disk->bytes.size()) return false;
    memcpy(buf, disk->bytes.data() + lba * 512, 512);
    return true;
}

// Stores little-endian, as GPT fields are.
void put32(std::vector<uint8_t>& d, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(v >> (8 * i));
}

// After a header field is changed on purpose, its CRC is made right again,
// so that only the change itself is what the reader can object to.
void fix_header_crc(std::vector<uint8_t>& d) {
    // Only the low 16 bits of the header size field are read. A size over 512 falls back to the
    // standard 92 bytes, so the CRC never reads past the header's sector. This matters for the 513
    // case.
    uint32_t size = d[HEADER_AT + 12] | (d[HEADER_AT + 13] << 8);
    if (size > 512) size = 92;
    // The CRC is defined over the header with its own CRC field zeroed.
    put32(d, HEADER_AT + 16, 0);
    put32(d, HEADER_AT + 16, gpt_crc32(0, d.data() + HEADER_AT, size));
}

void fix_entries_crc(std::vector<uint8_t>& d) {
    // The array CRC at header offset 88 covers 128 entries of 128 bytes (16384 bytes). Storing it
    // changes the header, so the header CRC is redone after it.
    put32(d, HEADER_AT + 88, gpt_crc32(0, d.data() + ENTRIES_AT, 128 * 128));
    fix_header_crc(d);
}

struct Case {
    const char* name;
    std::function<void(MemoryDisk&)> damage;
    // The 1-based partition number asked for.
    uint32_t number;
    GptResult expected;
};

}  // namespace

TEST(Gpt, Crc32OfTheCheckString) {
    const char* text = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(gpt_crc32(0, reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    // In pieces, as the reader feeds the entry array.
    uint32_t crc = gpt_crc32(0, reinterpret_cast<const uint8_t*>(text), 4);
    // Passing the earlier result as the first argument continues the CRC. So 4 bytes plus 5 bytes
    // give the whole string's value.
    EXPECT_EQ(gpt_crc32(crc, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xCBF43926u);
}

TEST(Gpt, FindsThePartitionsOfAnSfdiskDisk) {
    MemoryDisk disk{sfdisk_disk()};
    EXPECT_TRUE(is_gpt_protective_mbr(disk.bytes.data()));
    GptPartition p{};
    ASSERT_EQ(read_gpt_partition(read_memory, &disk, DISK_SECTORS, 1, &p), GptResult::ok);
    EXPECT_EQ(p.first_lba, PART_FIRST);
    EXPECT_EQ(p.sector_count, PART_SECTORS);
    EXPECT_EQ(p.attributes, GPT_LEGACY_BIOS_BOOTABLE);
    ASSERT_EQ(read_gpt_partition(read_memory, &disk, DISK_SECTORS, 2, &p), GptResult::ok);
    EXPECT_EQ(p.first_lba, 140u);
    EXPECT_EQ(p.attributes, 0u);
}

TEST(Gpt, DamagedTablesAndMissingPartitionsAreRefused) {
    // Header offsets used here: 12 header size, 24 the header's own LBA, 72 array start LBA, 80
    // entry count, 84 entry size. Entry offsets used: 32 first LBA, 40 last LBA (inclusive). The
    // byte flipped at entry 127 shows the whole array is checked, even for entry 1. The array
    // fills LBAs 2 to 33, so fail_at 5 falls inside it. Number 129 is one past the 128 entries.
    const Case cases[] = {
        {"unused entry", [](MemoryDisk&) {}, 3, GptResult::no_partition},
        {"entry beyond the array", [](MemoryDisk&) {}, 129, GptResult::no_partition},
        {"no signature", [](MemoryDisk& d) { d.bytes[HEADER_AT] = 'X'; }, 1, GptResult::no_header},
        {"header CRC", [](MemoryDisk& d) { d.bytes[HEADER_AT + 56] ^= 1; }, 1, GptResult::bad_header_crc},
        {"entry array CRC", [](MemoryDisk& d) { d.bytes[ENTRIES_AT + 56] ^= 1; }, 1, GptResult::bad_entry_crc},
        {"CRC of an entry after the wanted one",
         [](MemoryDisk& d) { d.bytes[ENTRIES_AT + 127 * 128] ^= 1; }, 1, GptResult::bad_entry_crc},
        {"entry size 256",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 84, 256); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_entry_size},
        {"entry size 0",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 84, 0); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_entry_size},
        {"header size beyond its sector",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 12, 513); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_header},
        {"header not at LBA 1",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 24, 7); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_header},
        {"a million entries",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 80, 1000000); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_entry_array},
        {"no entries",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 80, 0); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_entry_array},
        {"array beyond the disk",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 72, DISK_SECTORS - 2); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_entry_array},
        {"array over the header",
         [](MemoryDisk& d) { put32(d.bytes, HEADER_AT + 72, 1); fix_header_crc(d.bytes); }, 1,
         GptResult::bad_entry_array},
        {"partition ends beyond the disk",
         [](MemoryDisk& d) { put32(d.bytes, ENTRIES_AT + 40, DISK_SECTORS); fix_entries_crc(d.bytes); }, 1,
         GptResult::outside_disk},
        {"partition ends before it starts",
         [](MemoryDisk& d) { put32(d.bytes, ENTRIES_AT + 40, PART_FIRST - 1); fix_entries_crc(d.bytes); }, 1,
         GptResult::outside_disk},
        {"partition over the header",
         [](MemoryDisk& d) { put32(d.bytes, ENTRIES_AT + 32, 1); fix_entries_crc(d.bytes); }, 1,
         GptResult::outside_disk},
        {"header unreadable", [](MemoryDisk& d) { d.fail_at = 1; }, 1, GptResult::unreadable},
        {"array unreadable", [](MemoryDisk& d) { d.fail_at = 5; }, 1, GptResult::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case.
        MemoryDisk disk{sfdisk_disk()};
        c.damage(disk);
        GptPartition p{};
        EXPECT_EQ(read_gpt_partition(read_memory, &disk, DISK_SECTORS, c.number, &p), c.expected);
    }
}

// The buffer is resized to the sector count given, so reads past it fail as on a real short disk.
// Partition 1 ends at LBA 139, so 140 sectors (40 + 100) is the first size that holds it.
TEST(Gpt, ShortDisks) {
    // The table as sfdisk wrote it, on a disk said (or found) to end early.
    const struct {
        uint64_t sectors;
        GptResult expected;
    } cases[] = {
        {0, GptResult::no_header},
        {1, GptResult::no_header},            // sector 0 only
        {2, GptResult::bad_entry_array},      // the header, but no array behind it
        {33, GptResult::bad_entry_array},     // the array needs sectors 2..33
        {34, GptResult::outside_disk},        // the array fits, the partition does not
        {PART_FIRST + PART_SECTORS, GptResult::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        MemoryDisk disk{sfdisk_disk()};
        disk.bytes.resize(c.sectors * 512);
        GptPartition p{};
        EXPECT_EQ(read_gpt_partition(read_memory, &disk, c.sectors, 1, &p), c.expected);
    }
}

TEST(Gpt, ProtectiveMbrTellsGptFromMbrDisks) {
    std::string path = temp_dir() + "/mbr.img";
    run("truncate -s 1M '" + path + "' && printf '64,,6,*\\n' | sfdisk -q '" + path + "'");
    std::vector<uint8_t> mbr = peek(path, 0, 512);
    EXPECT_FALSE(is_gpt_protective_mbr(mbr.data()));
    // The GPT image's first sector is its protective MBR.
    std::vector<uint8_t> protective(sfdisk_disk().begin(), sfdisk_disk().begin() + 512);
    EXPECT_TRUE(is_gpt_protective_mbr(protective.data()));
    // Byte 511 is the second byte of the 0x55AA boot signature.
    protective[511] = 0;  // no signature: no partition table at all
    EXPECT_FALSE(is_gpt_protective_mbr(protective.data()));
}
