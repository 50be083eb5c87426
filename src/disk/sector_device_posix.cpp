// The sector device of the POSIX build over the target that the front end
// selected. It reaches the volume only through posix_dev_read and
// posix_dev_write, like the file services, so that tests can put a failing
// device underneath both at link time.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "disk/device_posix.h"
#include "files/fatfs_posix.h"
#include "disk/hidden_sectors.h"
#include "fat/fat.h"

namespace {
// The FAT walk's buffer in this build: the FAT of a 64 MiB file in 512-byte
// clusters (1,024 sectors) is read in 16 transfers instead of 128.
constexpr uint32_t FAT_WALK_SECTORS = 64;
uint8_t fat_walk_space[FAT_WALK_SECTORS * SECTOR_SIZE];
}  // namespace

void open_target(char) {
    if (!posix_dev_open()) posix_device_failed("Open target device");
    fat_run_buffer = fat_walk_space;
    fat_run_buffer_sectors = FAT_WALK_SECTORS;
}

void read_sector(uint32_t sector, void* buf) {
    if (!posix_dev_read(sector, buf)) posix_device_failed("ReadFile on target device");
}

void read_sectors(uint32_t first, uint32_t count, void* buf) {
    if (!posix_dev_read_run(first, count, buf)) posix_device_failed("ReadFile on target device");
}

bool posix_boot_sector_written = false;

void write_sector(uint32_t sector, const void* buf) {
    if (!posix_dev_write(sector, buf)) posix_device_failed("WriteFile on target device");
    if (sector == 0) posix_boot_sector_written = true;
}

namespace {
PartitionStart partition_start = {};
}  // namespace

void posix_set_partition_start(uint32_t first_sector) {
    partition_start.known = true;
    partition_start.first_sector = first_sector;
}

uint32_t volume_hidden_sectors(uint32_t hidden_sectors) {
    return hidden_sectors_to_use(&partition_start, hidden_sectors, stderr, "vorlaken: warning: ");
}

// The file services write through the same descriptor, so one flush makes
// both their sectors and the device's durable.
// Chains of removed entries are freed here, behind a barrier of their own.
bool flush_target() { return tfile_release_pending_frees() && posix_dev_flush(); }

void close_target() {
    tfile_release_pending_frees();
    // The descriptor stays open for the file services, and holds the lock
    // that keeps a second run off the target.
}
