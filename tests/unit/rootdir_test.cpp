// Root directory search and contiguous runs on images filled with mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

extern "C" {
#include <unistd.h>
}

#include "install/install.h"
#include "install/space.h"
#include "loader_layout.h"
#include "platform.h"
#include "test_support.h"
#include "disk/device_posix.h"
#include "fat/fat.h"
#include "fat/rootdir.h"

using namespace testing_support;

TEST(NameKey, UpperCaseEightDotThreeOfTheLastComponent) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"A:\\000AB12.TMP", "000AB12 TMP"},
        {"a:\\demo.qva", "DEMO    QVA"},
        {"A:\\NOEXT", "NOEXT      "},
        {"C:FILE.X", "FILE    X  "},
        {"A:\\DIR.D\\X.BIN", "X       BIN"},
    };
    for (auto& c : cases) {
        char key[12];
        make_name_key(c.path, key);
        EXPECT_EQ(std::string(key, 11), c.key) << c.path;
    }
}

namespace {

struct Kind {
    const char* name;
    const char* options;
    unsigned kib;
};
const Kind kinds[] = {
    {"FAT12", "", 1440},
    {"FAT16", "-F 16", 16384},
    {"FAT32", "-F 32 -s 1", 40000},
};

// Writes the FAT entry of cluster c in the FAT image fat of the kind given.
void put_entry(std::vector<uint8_t>& fat, FatKind kind, uint32_t c, uint32_t v) {
    if (kind == FatKind::FAT12) {
        uint32_t off = c + c / 2;
        if (c & 1) {
            fat[off] = uint8_t((fat[off] & 0x0F) | ((v << 4) & 0xF0));
            fat[off + 1] = uint8_t(v >> 4);
        } else {
            fat[off] = uint8_t(v);
            fat[off + 1] = uint8_t((fat[off + 1] & 0xF0) | ((v >> 8) & 0x0F));
        }
    } else if (kind == FatKind::FAT16) {
        fat[c * 2] = uint8_t(v);
        fat[c * 2 + 1] = uint8_t(v >> 8);
    } else {
        for (int i = 0; i < 4; ++i) fat[c * 4 + i] = uint8_t(v >> (8 * i));
    }
}

}  // namespace

class RootSearch : public ::testing::TestWithParam<Kind> {};

TEST_P(RootSearch, FindsEntriesAnywhereInTheRootDirectory) {
    std::string img = make_image("v.img", GetParam().options, GetParam().kib);
    // 40 files: more than one FAT32 cluster of entries with -s 1.
    for (int i = 0; i < 40; ++i) mcopy_in(img, pattern(100 + i, i), "F" + std::to_string(i) + ".DAT");
    open_volume(img);
    for (int i : {0, 17, 39}) {
        DirEntry e;
        std::string path = "A:\\f" + std::to_string(i) + ".dat";
        find_root_entry(&e, path.c_str());
        std::string base = "F" + std::to_string(i);
        EXPECT_EQ(std::string(e.name, 11), base + std::string(8 - base.size(), ' ') + "DAT");
        EXPECT_EQ(e.file_size.get(), 100u + i);
    }
    EXPECT_EXIT(
        {
            DirEntry e;
            find_root_entry(&e, "A:\\MISSING.TMP");
        },
        ::testing::ExitedWithCode(1), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RootSearch, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RootSearch, Fat32RootSpreadOverNonAdjacentClusters) {
    std::string img = make_image("v.img", "-F 32 -s 1", 40000);
    // Fill the root's first cluster, then give a file data clusters, so that
    // the root grows into a cluster that is not next to its first one.
    for (int i = 0; i < 14; ++i) mcopy_in(img, {}, "E" + std::to_string(i));
    mcopy_in(img, pattern(3000, 1), "DATA.BIN");
    for (int i = 0; i < 10; ++i) mcopy_in(img, {}, "L" + std::to_string(i));
    open_volume(img);
    uint32_t root = bpb_of(boot_sector_buffer)->root_cluster.get();
    uint32_t loaded = 0xFFFFFFFF;
    uint32_t second = next_cluster(root, loaded, bpb_of(boot_sector_buffer)->reserved_sectors.get());
    ASSERT_LT(second, FAT_BAD_CLUSTER);
    ASSERT_NE(second, root + 1);
    DirEntry e;
    find_root_entry(&e, "A:\\L9");
    EXPECT_EQ(std::string(e.name, 11), "L9         ");
}

TEST(RootSearch, Fat32RootChainThatLoopsStopsTheRun) {
    std::string img = make_image("v.img", "-F 32 -s 1", 40000);
    open_volume(img);
    const BiosParamBlock* b = bpb_of(boot_sector_buffer);
    uint32_t root = b->root_cluster.get();
    // The root cluster links to itself.
    uint64_t entry = uint64_t(b->reserved_sectors.get()) * 512 + root * 4;
    poke(img, entry, {uint8_t(root), uint8_t(root >> 8), uint8_t(root >> 16), uint8_t(root >> 24)});
    EXPECT_EXIT(
        {
            DirEntry e;
            find_root_entry(&e, "A:\\NOTHERE.TMP");
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(RootSearch, Fat32RootChainThatLoopsStopsSoonOnAVolumeThatClaimsManyClusters) {
    // The root cluster links to itself on a volume whose boot sector claims
    // about 2^31 clusters: the search must give up after a directory's worth
    // of clusters, not after as many steps as the volume has clusters.
    std::string img = make_image("v.img", "-F 32 -s 1", 40000);
    open_volume(img);
    const BiosParamBlock* b = bpb_of(boot_sector_buffer);
    uint32_t root = b->root_cluster.get();
    uint64_t entry = uint64_t(b->reserved_sectors.get()) * 512 + root * 4;
    poke(img, entry, {uint8_t(root), uint8_t(root >> 8), uint8_t(root >> 16), uint8_t(root >> 24)});
    poke(img, 32, {0xFF, 0xFF, 0xFF, 0x7F});  // total_sectors_32
    open_volume(img);
    EXPECT_EXIT(
        {
            alarm(20);  // a walk over every claimed cluster would take hours
            DirEntry e;
            find_root_entry(&e, "A:\\NOTHERE.TMP");
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(ContiguousRun, FollowsTheChainUntilTheFirstGap) {
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string img = make_image("v.img", k.options, k.kib);
        // A, B, C one after the other; B deleted; D larger than the hole, so
        // it fills the hole and continues behind C.
        open_volume(img);
        uint32_t cluster_bytes = bpb_of(boot_sector_buffer)->sectors_per_cluster * 512u;
        mcopy_in(img, pattern(cluster_bytes * 2, 1), "A.BIN");
        mcopy_in(img, pattern(cluster_bytes * 3, 2), "B.BIN");
        mcopy_in(img, pattern(cluster_bytes, 3), "C.BIN");
        run("mdel -i '" + img + "' ::B.BIN");
        if (bpb_of(boot_sector_buffer)->fat_size_16.get() == 0) {
            // Forget the FAT32 next-free hint, so that the hole is used first.
            poke(img, 512u * bpb_of(boot_sector_buffer)->fs_info_sector.get() + 492, {0xFF, 0xFF, 0xFF, 0xFF});
        }
        mcopy_in(img, pattern(cluster_bytes * 5, 4), "D.BIN");
        open_volume(img);

        DirEntry d;
        find_root_entry(&d, "A:\\D.BIN");
        uint32_t first = d.first_cluster_low.get() + 65536u * d.first_cluster_high.get();
        uint32_t fat = bpb_of(boot_sector_buffer)->reserved_sectors.get();
        EXPECT_EQ(count_contiguous_clusters(fat, first), 3u);
        EXPECT_EQ(locate_contiguous_file("A:\\D.BIN", boot_sector_buffer, cluster_bytes * 3), int32_t(first));
        EXPECT_EQ(locate_contiguous_file("A:\\D.BIN", boot_sector_buffer, cluster_bytes * 3 + 1), -1);
        EXPECT_EQ(locate_contiguous_file("A:\\A.BIN", boot_sector_buffer, cluster_bytes), 
                  int32_t(first - 2));  // a run longer than required passes
        EXPECT_EQ(count_contiguous_clusters(fat, 0), 0u);
    }
}

TEST(ContiguousRun, EmptyFileHasNoRun) {
    std::string img = make_image("v.img", "", 1440);
    mcopy_in(img, {}, "EMPTY.TMP");
    open_volume(img);
    EXPECT_EQ(locate_contiguous_file("A:\\EMPTY.TMP", boot_sector_buffer, 1), -1);
}

TEST(ContiguousRun, StopsAtTheLastClusterOfTheVolume) {
    // A FAT whose entries all link to the next cluster, past the end of the
    // volume: the walk ends at the last cluster instead of reading on.
    std::string img = make_image("v.img", "", 1440);
    open_volume(img);
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    std::vector<uint8_t> fat(9 * 512, 0);
    for (uint32_t c = 2; c < 9 * 512 * 2 / 3; ++c) {
        put_entry(fat, FatKind::FAT12, c, (c + 1) & 0xFFF);
    }
    poke(img, 512, fat);
    EXPECT_EQ(count_contiguous_clusters(1, 2), clusters);
}

namespace {

// Cluster number of the root entry of path.
uint32_t first_cluster_of(const char* path) {
    DirEntry e;
    find_root_entry(&e, path);
    return e.first_cluster_low.get() + 65536u * e.first_cluster_high.get();
}

// FAT sectors (relative to the FAT) that hold the entries of the clusters
// from first on up to the end of their run, and the first FAT sector.
std::set<uint32_t> run_fat_sectors(uint32_t first, uint32_t run_clusters) {
    std::set<uint32_t> sectors = {0};
    for (uint32_t c = first; c < first + run_clusters; ++c) {
        uint32_t at = volume_fat_kind == FatKind::FAT12 ? c + c / 2 : volume_fat_kind == FatKind::FAT16 ? c * 2 : c * 4;
        uint32_t last = at + (volume_fat_kind == FatKind::FAT32 ? 3 : 1);
        for (uint32_t s = at / 512; s <= last / 512; ++s) sectors.insert(s);
    }
    return sectors;
}

}  // namespace

TEST(ContiguousRun, LongRunsReadTheirFatSectorsOnceAndGiveTheSameVerdict) {
    // Files whose FAT entries fill many sectors (on FAT12 with entries that
    // straddle two), read in multi-sector transfers: one placed in one run,
    // one that mtools splits around a file in its way.
    struct Case {
        Kind kind;
        uint32_t clusters;  // of each file
    } cases[] = {
        {{"FAT12", "-F 12 -s 1", 2000}, 1300},
        {kinds[1], 2600},
        {kinds[2], 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.name);
        std::string img = make_image("v.img", c.kind.options, c.kind.kib);
        open_volume(img);
        uint32_t cluster_bytes = bpb_of(boot_sector_buffer)->sectors_per_cluster * 512u;
        uint32_t hole = c.clusters / 3;
        mcopy_in(img, pattern(cluster_bytes * hole, 1), "HOLE.BIN");
        mcopy_in(img, pattern(cluster_bytes, 2), "WALL.BIN");
        run("mdel -i '" + img + "' ::HOLE.BIN");
        if (bpb_of(boot_sector_buffer)->fat_size_16.get() == 0)
            poke(img, 512u * bpb_of(boot_sector_buffer)->fs_info_sector.get() + 492, {0xFF, 0xFF, 0xFF, 0xFF});
        mcopy_in(img, pattern(cluster_bytes * c.clusters - 7, 3), "SPLIT.BIN");
        mcopy_in(img, pattern(cluster_bytes * c.clusters - 7, 4), "WHOLE.BIN");
        run("fsck.fat -n '" + img + "'");
        open_volume(img);
        uint32_t fat = bpb_of(boot_sector_buffer)->reserved_sectors.get();
        uint32_t split = first_cluster_of("A:\\SPLIT.BIN");
        uint32_t whole = first_cluster_of("A:\\WHOLE.BIN");
        ASSERT_EQ(count_contiguous_clusters(fat, split), hole);
        ASSERT_EQ(count_contiguous_clusters(fat, whole), c.clusters);

        struct Check {
            const char* path;
            uint32_t first, run, required;
            int32_t verdict;
        } checks[] = {
            {"A:\\WHOLE.BIN", whole, c.clusters, cluster_bytes * c.clusters - 7, int32_t(whole)},
            {"A:\\WHOLE.BIN", whole, c.clusters, cluster_bytes * c.clusters + 1, -1},
            {"A:\\SPLIT.BIN", split, hole, cluster_bytes * hole, int32_t(split)},
            {"A:\\SPLIT.BIN", split, hole, cluster_bytes * c.clusters - 7, -1},
        };
        for (const Check& k : checks) {
            SCOPED_TRACE(k.path + std::string(" ") + std::to_string(k.required));
            uint32_t before = posix_dev_read_count;
            DirEntry e;
            find_root_entry(&e, k.path);
            uint32_t root_reads = posix_dev_read_count - before;
            before = posix_dev_read_count;
            EXPECT_EQ(locate_contiguous_file(k.path, boot_sector_buffer, k.required), k.verdict);
            uint32_t read = posix_dev_read_count - before - root_reads;
            uint32_t least = uint32_t(run_fat_sectors(k.first, k.run).size());
            if (k.verdict >= 0) {
                EXPECT_EQ(read, least);
            } else {
                // The walk stops at the end of the run; what it read ahead
                // past that stays within one transfer.
                EXPECT_GE(read, least);
                EXPECT_LE(read, least + fat_run_buffer_sectors - 1);
            }
        }
    }
}

TEST(LoadedImage, HeldOnlyByARootFileThatStartsThereInOneRun) {
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string img = make_image("v.img", k.options, k.kib);
        open_volume(img);
        const BiosParamBlock* b = bpb_of(boot_sector_buffer);
        uint32_t spc = b->sectors_per_cluster;
        uint32_t cluster_bytes = spc * 512u;
        // A in one run; D fragmented (it fills the hole B left and goes on
        // behind C); E deleted after its start was noted.
        mcopy_in(img, pattern(cluster_bytes * 2 + 100, 1), "A.QVA");
        mcopy_in(img, pattern(cluster_bytes * 3, 2), "B.BIN");
        mcopy_in(img, pattern(cluster_bytes, 3), "C.BIN");
        run("mdel -i '" + img + "' ::B.BIN");
        if (b->fat_size_16.get() == 0)
            poke(img, 512u * b->fs_info_sector.get() + 492, {0xFF, 0xFF, 0xFF, 0xFF});
        mcopy_in(img, pattern(cluster_bytes * 5, 4), "D.QVA");
        mcopy_in(img, pattern(cluster_bytes * 2, 5), "E.QVA");
        open_volume(img);
        uint32_t data_start = b->reserved_sectors.get() + uint32_t(b->fat_count) * fat_size_sectors(boot_sector_buffer) +
                              root_dir_sectors(boot_sector_buffer);
        auto start_of = [&](const char* path) {
            DirEntry e;
            find_root_entry(&e, path);
            return data_start + (e.first_cluster_low.get() + 65536u * e.first_cluster_high.get() - 2) * spc;
        };
        uint32_t a = start_of("A:\\A.QVA"), d = start_of("A:\\D.QVA"), e = start_of("A:\\E.QVA");
        run("mattrib -i '" + img + "' -r ::E.QVA && mdel -i '" + img + "' ::E.QVA");
        open_volume(img);
        uint32_t total = b->total_sectors_16.get() ? b->total_sectors_16.get() : b->total_sectors_32.get();

        struct Case {
            const char* what;
            uint32_t hidden;  // the loader sector's hidden_sectors
            uint32_t start;   // its image_start_sector
            bool held;
        } cases[] = {
            {"file in one run", 0, a, true},
            {"same file, volume behind 2048 sectors", 2048, 2048 + a, true},
            {"hidden sectors not counted", 2048, a, false},
            {"second sector of the file", 0, a + 1, false},
            {"fragmented file", 0, d, false},
            {"deleted file", 0, e, false},
            {"inside the FAT", 0, 1, false},
            {"behind the volume", 0, total + spc, false},
            {"far off", 0, 0xFFFFFFFFu, false},
        };
        uint8_t loader[512];
        for (const Case& c : cases) {
            memcpy(loader, boot_sector_buffer, sizeof loader);
            wr32(loader + offsetof(BiosParamBlock, hidden_sectors), c.hidden);
            wr32(loader + IMAGE_START_SECTOR_OFFSET, c.start);
            EXPECT_EQ(loaded_image_is_held(loader), c.held) << c.what;
        }
    }
}

TEST(ContiguousRun, BreaksAnywhereAcrossFatSectorsAreFound) {
    // A hand-written chain first..last linked cluster to cluster, over FAT
    // sector boundaries (on FAT12 the entries at 512 and 1024 bytes straddle
    // two sectors, odd and even), and over the end of one multi-sector read.
    // Each cluster in turn gets a value that breaks the chain; on FAT12 the
    // values differ from the link only in the half byte it shares with its
    // neighbour.
    struct Case {
        Kind kind;
        uint32_t first, last;
    } cases[] = {
        {kinds[0], 300, 2800},
        {kinds[0], 341, 700},  // starts on an odd entry across two sectors
        {kinds[0], 682, 1100},  // an even one
        {kinds[1], 200, 2400},
        {kinds[2], 100, 1300},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.kind.name) + " from " + std::to_string(k.first));
        std::string img = make_image("v.img", k.kind.options, k.kind.kib);
        open_volume(img);
        FatKind kind = volume_fat_kind;
        uint32_t fat_start = bpb_of(boot_sector_buffer)->reserved_sectors.get();
        std::vector<uint8_t> fat = peek(img, 512u * fat_start, 512u * fat_size_sectors(boot_sector_buffer));
        uint32_t eoc = kind == FatKind::FAT12 ? 0xFFF : kind == FatKind::FAT16 ? 0xFFFF : 0x0FFFFFFF;
        for (uint32_t c = k.first; c < k.last; ++c) put_entry(fat, kind, c, c + 1);
        put_entry(fat, kind, k.last, eoc);
        // A FAT32 entry's top four bits are not part of it: still a link.
        if (kind == FatKind::FAT32) put_entry(fat, kind, k.first + 5, (k.first + 6) | 0xF0000000u);
        poke(img, 512u * fat_start, fat);
        uint32_t whole = k.last - k.first + 1;
        ASSERT_EQ(count_contiguous_clusters(fat_start, k.first), whole);
        ASSERT_EQ(count_contiguous_clusters(fat_start, k.first, whole), whole);
        const uint32_t masks[] = {0x001, 0x010, 0x100};
        for (uint32_t b = k.first; b < k.last; ++b) {
            std::vector<uint8_t> broken = fat;
            uint32_t mask = kind == FatKind::FAT12 ? ((b & 1) ? 0x001 : 0x100) : masks[b % 3];
            put_entry(broken, kind, b, (b + 1) ^ mask);
            uint32_t at = kind == FatKind::FAT12 ? b + b / 2 : kind == FatKind::FAT16 ? b * 2 : b * 4;
            poke(img, 512u * fat_start + at, std::vector<uint8_t>(broken.begin() + at, broken.begin() + at + 4));
            ASSERT_EQ(count_contiguous_clusters(fat_start, k.first), b - k.first + 1) << "break at " << b;
            ASSERT_EQ(count_contiguous_clusters(fat_start, k.first, whole), b - k.first + 1) << "break at " << b;
            poke(img, 512u * fat_start + at, std::vector<uint8_t>(fat.begin() + at, fat.begin() + at + 4));
        }
    }
}

TEST(RootSearch, EndsAtTheEndOfTheDirectory) {
    // A FAT16 root of 512 entries (32 sectors) holding one file under a
    // long name (two long-name entries and its short one), and a
    // well-formed entry far behind its end marker, as a program that zeroes
    // only the first byte of a directory's tail leaves it: the search does
    // not find the entry behind the end.
    std::string img = make_image("v.img", "-F 16", 16384);
    mcopy_in(img, pattern(100, 1), "Long file name.bin");
    open_volume(img);
    const BiosParamBlock* b = bpb_of(boot_sector_buffer);
    uint32_t root = b->reserved_sectors.get() + uint32_t(b->fat_count) * b->fat_size_16.get();
    std::vector<uint8_t> late(32, 0);
    memcpy(late.data(), "LATE    BIN", 11);
    late[11] = 0x20;  // archive
    late[26] = 3;     // first cluster
    late[28] = 100;   // size
    poke(img, 512u * (root + 20) + 5 * 32, late);
    // The room for new entries: the 509 behind the file, read from the
    // first sector alone.
    open_volume(img);
    uint32_t before = posix_dev_read_count;
    EXPECT_TRUE(root_has_room_for_name("A:\\NEW.BIN", 508));
    EXPECT_EQ(posix_dev_read_count - before, 1u);
    EXPECT_FALSE(root_has_room_for_name("A:\\NEW.BIN", 509));
    // Last: the death test's child removes the test's files on its exit.
    open_volume(img);
    EXPECT_EXIT(
        {
            DirEntry late_entry;
            find_root_entry(&late_entry, "A:\\LATE.BIN");
        },
        ::testing::ExitedWithCode(1), "");
}
