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

namespace {

// The bytes the FAT volume at the start of an image file says it has (its
// boot sector's total sector count); 0 when that cannot be read.
uint64_t claimed_volume_bytes(const char* path) {
    uint8_t sector[SECTOR_SIZE];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    bool got = pread(fd, sector, sizeof sector, 0) == ssize_t(sizeof sector);
    close(fd);
    if (!got) return 0;
    uint32_t total = uint32_t(sector[19]) | uint32_t(sector[20]) << 8;  // 16-bit total sectors
    if (total == 0) total = rd32(sector + 32);                          // the 32-bit field
    return uint64_t(total) * SECTOR_SIZE;
}

}  // namespace

void posix_device_failed(const char* operation) {
    int code = errno;
    const char* path = posix_dev_path() ? posix_dev_path() : "target";
    // The callers name the operation as the Windows build does
    // ("ReadFile on target device"): the verb is what counts here.
    bool opening = strstr(operation, "Open") != nullptr;
    bool reading = !opening && strstr(operation, "Read") != nullptr;
    struct stat st;
    bool block = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
    if (reading && code == ENXIO && !block) {
        unsigned long long size = stat(path, &st) == 0 ? (unsigned long long)st.st_size : 0;
        unsigned long long claimed = claimed_volume_bytes(path);
        if (claimed > size)
            say(Say::failure, "%s is shorter than the FAT volume it holds (%llu of %llu bytes)\n", path, size, claimed);
        else
            say(Say::failure, "%s is shorter than the FAT volume it holds (%llu bytes)\n", path, size);
    } else if ((code == EACCES || code == EPERM) && block && geteuid() != 0) {
        say(Say::failure, "%s: %s: only root may %s this device (try sudo)\n", path, strerror(code),
                          posix_dev_is_read_only() ? "read" : "write");
    } else if ((code == EACCES || code == EPERM || code == EROFS) && block) {
        // Root, and still refused: the device itself is read-only (a
        // write-protect switch, blockdev --setro, a read-only loop device).
        say(Say::failure, "%s: %s: the device is read-only\n", path, strerror(code));
    } else if (opening) {
        say(Say::failure, "%s: %s\n", path, strerror(code));
    } else {
        say(Say::failure, "%s: cannot %s: %s\n", path, reading ? "read" : "write", strerror(code));
    }
    fatal_exit();
}

void open_target(char) {
    if (!posix_dev_open()) posix_device_failed("Open target device");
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

// The file services write through the same descriptor, so one fsync makes
// both their sectors and the device's durable.
// Chains of removed entries are freed here, behind a barrier of their own.
bool flush_target() { return tfile_release_pending_frees() && posix_dev_flush(); }

void close_target() {
    tfile_release_pending_frees();
    // The descriptor stays open for the file services, and holds the lock
    // that keeps a second run off the target.
}
