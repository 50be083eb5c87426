// The dry run's overlay over a real FAT image: what it keeps, what it
// discards, how discarded runs split and merge, and that the image itself
// never changes.
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"
#include "disk/device_posix.h"
#include "disk/overlay_posix.h"

using namespace testing_support;

namespace {

std::vector<uint8_t> sector_of(uint32_t sector) {
    std::vector<uint8_t> buf(SECTOR_SIZE);
    EXPECT_TRUE(posix_dev_read(sector, buf.data()));
    return buf;
}

std::vector<uint8_t> filled(uint32_t count, uint8_t value) { return std::vector<uint8_t>(count * SECTOR_SIZE, value); }

}  // namespace

TEST(OverlayPosix, KeepsMetadataDiscardsFileDataAndLeavesTheImageAlone) {
    // FAT16, 4 sectors per cluster: 1 reserved sector, 2 FATs of 32 sectors,
    // 512 root entries (32 sectors): the data area starts at sector 97.
    std::string image = make_image("overlay.img", "-F 16 -s 4 -r 512", 16 * 1024);
    std::vector<uint8_t> before = read_file(image);
    const uint32_t data = 1 + 2 * uint32_t(peek(image, 22, 1)[0] | peek(image, 23, 1)[0] << 8) + 32;
    ASSERT_GT(data, 40u);
    posix_dev_begin_dry_run(image.c_str(), 0, 0);

    struct Write {
        uint32_t sector, count;
        uint8_t value;
    };
    struct Case {
        const char* what;
        std::vector<Write> writes;
        // sector -> expected fill byte (0 for a discarded or zero sector),
        // or -1: the target's own content.
        std::vector<std::pair<uint32_t, int>> reads;
    };
    const uint32_t d = data + 100;
    // count single-sector writes from first + count - 1 down to first,
    // sector first + i filled with i + 1.
    auto descending = [](uint32_t first, uint32_t count) {
        std::vector<Write> writes;
        for (uint32_t i = count; i-- > 0;) writes.push_back({first + i, 1, uint8_t(i + 1)});
        return writes;
    };
    const Case cases[] = {
        {"a single sector in the FAT is kept", {{2, 1, 0xA1}}, {{2, 0xA1}, {3, -1}}},
        {"a run in the FAT is kept", {{4, 3, 0xA2}}, {{4, 0xA2}, {6, 0xA2}, {7, -1}}},
        {"a single sector in the data area is kept (a directory sector)", {{d, 1, 0xA3}}, {{d, 0xA3}}},
        {"a run of file data reads as zeros", {{d + 10, 4, 0xA4}}, {{d + 9, -1}, {d + 10, 0}, {d + 13, 0}, {d + 14, -1}}},
        {"a sector written alone inside a discarded run splits it",
         {{d + 20, 6, 0xA5}, {d + 22, 1, 0xA6}},
         {{d + 21, 0}, {d + 22, 0xA6}, {d + 23, 0}, {d + 25, 0}, {d + 26, -1}}},
        {"a run over kept sectors discards them", {{d + 30, 1, 0xA7}, {d + 29, 3, 0xA8}}, {{d + 30, 0}, {d + 31, 0}}},
        {"the memory of a sector a run discarded serves the next kept one",
         {{d + 40, 1, 0xA9}, {d + 39, 3, 0xAA}, {d + 45, 1, 0xAB}},
         {{d + 40, 0}, {d + 45, 0xAB}}},
        {"sectors kept in descending order, more than the first allocation holds", descending(d + 1000, 300),
         {{d + 1000, 1}, {d + 1150, 151}, {d + 1299, 300 % 256}, {d + 1300, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Write& w : c.writes) {
            std::vector<uint8_t> buf = filled(w.count, w.value);
            ASSERT_TRUE(w.count == 1 ? posix_dev_write(w.sector, buf.data())
                                     : posix_dev_write_run(w.sector, w.count, buf.data()));
        }
        for (const auto& r : c.reads) {
            std::vector<uint8_t> got = sector_of(r.first);
            std::vector<uint8_t> want =
                r.second < 0 ? std::vector<uint8_t>(before.begin() + r.first * SECTOR_SIZE,
                                                    before.begin() + (r.first + 1) * SECTOR_SIZE)
                             : filled(1, uint8_t(r.second));
            EXPECT_EQ(got, want) << "sector " << r.first;
        }
    }
    // Runs that touch merge: [d+10, d+14), then [d+14, d+16) and [d+8, d+10).
    std::vector<uint8_t> two = filled(2, 0xB0);
    ASSERT_TRUE(posix_dev_write_run(d + 14, 2, two.data()));
    ASSERT_TRUE(posix_dev_write_run(d + 8, 2, two.data()));
    // d+8..d+15 (8), d+20..d+21 and d+23..d+25 (2 + 3), d+29..d+31 (3),
    // d+39..d+41 (3).
    EXPECT_EQ(posix_overlay_discarded_sectors(), 19u);
    // A multi-sector read sees the same as single ones.
    std::vector<uint8_t> run(4 * SECTOR_SIZE);
    ASSERT_TRUE(posix_dev_read_run(d + 21, 4, run.data()));
    EXPECT_EQ(std::vector<uint8_t>(run.begin() + SECTOR_SIZE, run.begin() + 2 * SECTOR_SIZE), filled(1, 0xA6));
    EXPECT_EQ(std::vector<uint8_t>(run.begin(), run.begin() + SECTOR_SIZE), filled(1, 0));
    EXPECT_TRUE(posix_dev_flush());
    posix_dev_end_dry_run();
    EXPECT_EQ(read_file(image), before);
}

TEST(OverlayPosix, RefusesSectorsBeyondTheVolume) {
    std::string image = make_image("small.img", "", 1440);
    posix_dev_begin_dry_run(image.c_str(), 0, 100 * SECTOR_SIZE);
    std::vector<uint8_t> buf(2 * SECTOR_SIZE);
    EXPECT_TRUE(posix_dev_read(99, buf.data()));
    EXPECT_FALSE(posix_dev_read(100, buf.data()));
    EXPECT_FALSE(posix_dev_write_run(99, 2, buf.data()));
    EXPECT_FALSE(posix_dev_read_run(0xFFFFFFFFu, 2, buf.data()));
    posix_dev_end_dry_run();
}
