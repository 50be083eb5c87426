// Where a block device starts on the disk a BIOS reads, from a sysfs tree
// laid out in a temporary directory the way the kernel lays out its own:
// /dev/block/M:m links into /devices, a partition's directory inside its
// disk's with "partition" and "start", a loop device's "loop/offset".
#include <gtest/gtest.h>

#include "cli/target_posix.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct Case {
    const char* name;
    unsigned major, minor;
    bool exists;
    BlockStart want;
};

// loop0 maps its backing file from byte 1 MiB on and has partition loop0p1
// at 2048; loop1 has no offset; loop2 an offset that is no whole sector;
// sda1 is a partition at 63 of a plain disk.
std::string fake_sysfs() {
    std::string root = temp_dir() + "/sys";
    std::string devices = root + "/devices/virtual/block";
    run("mkdir -p '" + root + "/dev/block' '" + devices + "/loop0/loop' '" + devices + "/loop0/loop0p1' '" +
        devices + "/loop1/loop' '" + devices + "/loop2/loop' '" + root + "/devices/pci0/block/sda/sda1'");
    run("echo 1048576 > '" + devices + "/loop0/loop/offset'");
    run("echo 1 > '" + devices + "/loop0/loop0p1/partition' && echo 2048 > '" + devices + "/loop0/loop0p1/start'");
    run("echo 0 > '" + devices + "/loop1/loop/offset'");
    run("echo 1000 > '" + devices + "/loop2/loop/offset'");
    run("echo 1 > '" + root + "/devices/pci0/block/sda/sda1/partition' && echo 63 > '" + root +
        "/devices/pci0/block/sda/sda1/start'");
    run("cd '" + root + "/dev/block' && ln -s ../../devices/virtual/block/loop0 7:0 && "
        "ln -s ../../devices/virtual/block/loop0/loop0p1 259:0 && ln -s ../../devices/virtual/block/loop1 7:1 && "
        "ln -s ../../devices/virtual/block/loop2 7:2 && ln -s ../../devices/pci0/block/sda 8:0 && "
        "ln -s ../../devices/pci0/block/sda/sda1 8:1");
    return root;
}

TEST(SysfsBlockStart, PartitionStartsAndLoopOffsets) {
    const std::string root = fake_sysfs();
    const Case cases[] = {
        // name, major, minor, in sysfs, {partition, start sector, loop offset}
        {"loop device with an offset", 7, 0, true, {false, 0, 1048576}},
        {"partition of that loop device", 259, 0, true, {true, 2048, 1048576}},
        {"loop device without an offset", 7, 1, true, {false, 0, 0}},
        {"offset that is no whole sector", 7, 2, true, {false, 0, 1000}},
        {"whole disk", 8, 0, true, {false, 0, 0}},
        {"partition of a disk", 8, 1, true, {true, 63, 0}},
        {"no such device", 8, 2, false, {false, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockStart got = {true, 99, 99};
        ASSERT_EQ(sysfs_block_start(root.c_str(), c.major, c.minor, &got), c.exists);
        if (!c.exists) continue;
        EXPECT_EQ(got.partition, c.want.partition);
        EXPECT_EQ(got.start_sector, c.want.start_sector);
        EXPECT_EQ(got.loop_offset, c.want.loop_offset);
    }
}

TEST(SysfsBlockStart, PartitionWithoutAReadableStartIsNotGuessed) {
    std::string root = temp_dir() + "/sys";
    std::string partition = root + "/devices/sdb/sdb1";
    run("mkdir -p '" + root + "/dev/block' '" + partition + "' && echo 1 > '" + partition + "/partition'");
    run("echo junk > '" + partition + "/start' && ln -s ../../devices/sdb/sdb1 '" + root + "/dev/block/8:17'");
    BlockStart got;
    EXPECT_FALSE(sysfs_block_start(root.c_str(), 8, 17, &got));
}

}  // namespace
