// FAT kind, geometry checks and FAT entry lookups, on hand-made boot sectors
// and on images made by mkfs.fat.
#include <gtest/gtest.h>

#include <cstring>

#include "platform.h"
#include "test_support.h"
#include "disk/device_posix.h"
#include "fat/fat.h"

using namespace testing_support;

namespace {

struct Geometry {
    uint16_t total16;
    uint32_t total32;
    uint8_t spc;
    uint16_t reserved;
    uint8_t fats;
    uint16_t root_entries;
    uint16_t fat16;
    uint32_t fat32;
};

std::vector<uint8_t> boot_sector(const Geometry& g) {
    std::vector<uint8_t> s(512, 0);
    BiosParamBlock* b = reinterpret_cast<BiosParamBlock*>(s.data());
    b->bytes_per_sector.set(512);
    b->sectors_per_cluster = g.spc;
    b->reserved_sectors.set(g.reserved);
    b->fat_count = g.fats;
    b->root_entries.set(g.root_entries);
    b->total_sectors_16.set(g.total16);
    b->total_sectors_32.set(g.total32);
    b->fat_size_16.set(g.fat16);
    b->fat_size_32.set(g.fat32);
    return s;
}

// total sectors for a given cluster count: 1 reserved, 2 FATs of 10, 512
// root entries (32 sectors), 1 sector per cluster.
uint32_t total_for(uint32_t clusters) { return 1 + 20 + 32 + clusters; }

}  // namespace

TEST(FatKind, DecidedByClusterCountAtTheThresholds) {
    struct Case {
        uint32_t clusters;
        FatKind kind;
    } cases[] = {{4084, FatKind::FAT12}, {4085, FatKind::FAT16}, {65524, FatKind::FAT16}, {65525, FatKind::FAT32}};
    for (auto& c : cases) {
        auto s = boot_sector({0, total_for(c.clusters), 1, 1, 2, 512, 10, 0});
        EXPECT_EQ(data_cluster_count(s.data()), c.clusters);
        EXPECT_EQ(fat_kind(s.data()), c.kind) << c.clusters;
    }
}

TEST(FatKind, SixteenBitFieldsWinOverThirtyTwoBitOnes) {
    // total16 gives 4000 clusters (FAT12) although total32 would give FAT32.
    auto s = boot_sector({uint16_t(total_for(4000)), 200000, 1, 1, 2, 512, 10, 0});
    EXPECT_EQ(fat_kind(s.data()), FatKind::FAT12);
    // fat_size_16 of 10 is used, not fat_size_32 of 30000 (which would
    // leave almost no data clusters).
    auto t = boot_sector({0, total_for(70000), 1, 1, 2, 512, 10, 30000});
    EXPECT_EQ(fat_kind(t.data()), FatKind::FAT32);
}

TEST(FatKind, RootEntriesRoundUpToWholeSectors) {
    struct Case {
        uint16_t entries;
        uint32_t sectors;
    } cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {500, 32}, {512, 32}};
    for (auto& c : cases) {
        auto s = boot_sector({2000, 0, 1, 1, 2, c.entries, 3, 0});
        EXPECT_EQ(root_dir_sectors(s.data()), c.sectors) << c.entries;
    }
}

TEST(FatKind, EmptyOrBrokenFieldsNeverDivideByZero) {
    auto zero = boot_sector({0, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(fat_kind(zero.data()), FatKind::FAT12);
    auto no_cluster_size = boot_sector({2880, 0, 0, 1, 2, 224, 9, 0});
    EXPECT_EQ(fat_kind(no_cluster_size.data()), FatKind::FAT12);
}

TEST(VolumeGeometry, RefusesWhatWouldMisleadTheFatWalk) {
    struct Case {
        Geometry g;
        bool ok;
    } cases[] = {
        {{2880, 0, 1, 1, 2, 224, 9, 0}, true},       // a 1.44 MB floppy
        {{2880, 0, 0, 1, 2, 224, 9, 0}, false},      // no cluster size
        {{2880, 0, 3, 1, 2, 224, 9, 0}, false},      // 3 sectors per cluster: not a power of two
        {{2880, 0, 255, 1, 2, 224, 9, 0}, false},    // 255 sectors per cluster
        {{2880, 0, 1, 0, 2, 224, 9, 0}, false},      // no reserved sector
        {{2880, 0, 1, 1, 0, 224, 9, 0}, false},      // no FAT
        {{2880, 0, 1, 1, 2, 224, 0, 0}, false},      // FAT of size 0
        {{30, 0, 1, 1, 2, 224, 9, 0}, false},        // fields larger than the volume
        {{2880, 0, 1, 1, 2, 0, 9, 0}, true},         // FAT12 without a root directory: no file fits, nothing misread
        {{2880, 0, 1, 1, 2, 224, 0, 9}, false},      // FAT12 with its FAT size in the 32-bit field
        {{60000, 0, 1, 1, 2, 512, 2, 0}, false},     // FAT far too small for the clusters
        {{0, 70000, 1, 32, 2, 0, 0, 600}, false},    // FAT32 root cluster 0
    };
    for (auto& c : cases) {
        auto s = boot_sector(c.g);
        EXPECT_EQ(check_volume_geometry(s.data()) == nullptr, c.ok) << c.g.total16 << " spc " << int(c.g.spc);
    }
    Geometry fat32{0, 70000, 1, 32, 2, 0, 0, 600};
    auto s = boot_sector(fat32);
    reinterpret_cast<BiosParamBlock*>(s.data())->root_cluster.set(2);
    EXPECT_EQ(check_volume_geometry(s.data()), nullptr);

    // A FAT32 volume keeps its FAT size and root where its 32-bit fields
    // say: the root search reads them, so a 16-bit FAT size or a fixed root
    // would send it outside the volume.
    Geometry mixed[] = {
        {0, 70000, 1, 32, 2, 0, 600, 0},    // FAT32 by its clusters, FAT size in the 16-bit field
        {0, 70000, 1, 32, 2, 512, 0, 600},  // FAT32 with a fixed root directory
    };
    for (auto& g : mixed) {
        auto m = boot_sector(g);
        reinterpret_cast<BiosParamBlock*>(m.data())->root_cluster.set(2);
        EXPECT_NE(check_volume_geometry(m.data()), nullptr) << g.total32 << " fat16 " << g.fat16;
    }
}

namespace {

// A floppy image whose first FAT gets the given bytes at the given offsets.
std::string floppy_with_fat(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& fat_bytes) {
    std::string img = make_image("fl.img", "", 1440);
    for (auto& [offset, bytes] : fat_bytes) poke(img, 512 + offset, bytes);
    return img;
}

}  // namespace

TEST(NextCluster, Fat12PackingAndStraddlingEntries) {
    // Cluster 2 at bytes 3..4, cluster 3 at bytes 4..5 (upper twelve bits),
    // cluster 341 at bytes 511..512: low byte in FAT sector 0, high in 1.
    std::string img = floppy_with_fat({{3, {0x45, 0x36, 0x12}}, {511, {0xAB, 0xCD}}});
    open_volume(img);
    ASSERT_EQ(volume_fat_kind, FatKind::FAT12);
    uint32_t loaded = 0xFFFFFFFF;
    EXPECT_EQ(next_cluster(2, loaded, 1), 0x645u);
    EXPECT_EQ(next_cluster(3, loaded, 1), 0x123u);
    EXPECT_EQ(loaded, 1u);
    EXPECT_EQ(next_cluster(341, loaded, 1), 0xCDAu);  // odd: high * 16 + low / 16
    EXPECT_EQ(loaded, 2u);  // the FAT's second sector ends up in the buffer
}

TEST(NextCluster, SecondLookupInTheSameSectorReadsNothing) {
    std::string img = floppy_with_fat({});
    open_volume(img);
    uint32_t loaded = 0xFFFFFFFF;
    uint32_t before = posix_dev_read_count;
    next_cluster(10, loaded, 1);
    next_cluster(11, loaded, 1);
    EXPECT_EQ(posix_dev_read_count - before, 1u);
}

TEST(NextCluster, EndMarksAreWidenedToTheFat32Range) {
    struct Case {
        FatKind kind;
        uint32_t stored;
        uint32_t expected;
    } cases[] = {
        {FatKind::FAT12, 0xFF6, 0xFF6},           {FatKind::FAT12, 0xFF7, 0x0FFFFFF7},
        {FatKind::FAT12, 0xFFF, 0x0FFFFFFF},      {FatKind::FAT16, 0xFFF6, 0xFFF6},
        {FatKind::FAT16, 0xFFF7, 0x0FFFFFF7},     {FatKind::FAT16, 0xFFF8, 0x0FFFFFF8},
        {FatKind::FAT32, 0xFFFFFFFF, 0x0FFFFFFF}, {FatKind::FAT32, 0xF0000005, 5},
    };
    std::string img = make_image("raw.img", "", 64);
    open_volume(img);
    for (auto& c : cases) {
        // Cluster 4 of a FAT that starts at sector 1, written by hand.
        std::vector<uint8_t> fat(16, 0);
        if (c.kind == FatKind::FAT12) {
            fat[6] = uint8_t(c.stored);           // cluster 4: bytes 6 and 7
            fat[7] = uint8_t((c.stored >> 8) & 0x0F);
        } else if (c.kind == FatKind::FAT16) {
            fat[8] = uint8_t(c.stored);
            fat[9] = uint8_t(c.stored >> 8);
        } else {
            fat.resize(20, 0);  // cluster 4: bytes 16..19
            for (int i = 0; i < 4; ++i) fat[16 + i] = uint8_t(c.stored >> (8 * i));
        }
        poke(img, 512, fat);
        volume_fat_kind = c.kind;
        uint32_t loaded = 0xFFFFFFFF;
        EXPECT_EQ(next_cluster(4, loaded, 1), c.expected) << std::hex << c.stored;
    }
}
