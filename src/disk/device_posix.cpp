// Sector device of the POSIX build: pread/pwrite on an image file or a block
// device, at the byte offset where the volume starts.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // sync_file_range
#endif
#include "disk/device_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk/overlay_posix.h"
#include "platform.h"

uint32_t posix_dev_read_count;
uint32_t posix_dev_write_count;

namespace {

const char* target_path = nullptr;
uint64_t target_offset = 0;
uint64_t target_length = 0;  // 0: up to the end of the file or device
int target_fd = -1;
bool read_only = false;

// The other name of the target, held for the whole run: the backing file
// of a loop device, or a loop device backed by an image file.
int alias_fd = -1;

// Reads the first line of a small sysfs file into buf; false when absent.
bool read_sys_line(const char* path, char* buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = read(fd, buf, cap - 1);
    close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    char* end = strchr(buf, '\n');
    if (end) *end = '\0';
    return true;
}

// A loop device's backing file, for the whole device or a partition of it
// (its parent's); false for any other device.
bool loop_backing_file(dev_t dev, char* out, size_t cap) {
    char path[96];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(dev), minor(dev));
    if (read_sys_line(path, out, cap)) return true;
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../loop/backing_file", major(dev), minor(dev));
    return read_sys_line(path, out, cap);
}

// One disk may be reached by two names: an image file and a loop device
// over it. A run keeps the other name too, so that a second run under
// either stops. False with errno EBUSY when another run holds it.
bool hold_other_name(const struct stat& st) {
    if (S_ISBLK(st.st_mode)) {
        char backing[PATH_MAX];
        if (!loop_backing_file(st.st_rdev, backing, sizeof backing)) return true;
        int fd = open(backing, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;  // gone or unreadable: nobody else can lock it
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            errno = EBUSY;
            return false;
        }
        alias_fd = fd;
        return true;
    }
    // An image file: every loop device whose backing file it is, found by
    // device and inode, is opened exclusively.
    DIR* dir = opendir("/sys/block");
    if (!dir) return true;
    bool ok = true;
    while (struct dirent* d = readdir(dir)) {
        if (strncmp(d->d_name, "loop", 4) != 0) continue;
        char path[PATH_MAX], backing[PATH_MAX];
        snprintf(path, sizeof path, "/sys/block/%.200s/loop/backing_file", d->d_name);
        struct stat b;
        if (!read_sys_line(path, backing, sizeof backing) || stat(backing, &b) != 0) continue;
        if (b.st_dev != st.st_dev || b.st_ino != st.st_ino) continue;
        snprintf(path, sizeof path, "/dev/%.200s", d->d_name);
        int fd = open(path, O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EBUSY) ok = false;
            continue;
        }
        // Held until the process ends, like the target itself; each loop
        // device over the file keeps its own descriptor.
        alias_fd = fd;
    }
    closedir(dir);
    if (!ok) errno = EBUSY;
    return ok;
}

bool ensure_open() {
    if (target_fd >= 0) return true;
    if (!target_path) {
        errno = ENODEV;
        return false;
    }
    // One writer at a time on a target, and no reader while it writes. The
    // file or device node gets an advisory lock (shared for a run that
    // only reads); a writer also opens a block device exclusively, which
    // the kernel refuses while the device is mounted. Both are given back
    // when the process ends, however it ends.
    struct stat st;
    int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (!read_only && stat(target_path, &st) == 0 && S_ISBLK(st.st_mode)) flags |= O_EXCL;
    int fd = open(target_path, flags);
    if (fd < 0) return false;
    // Under the overlay (a dry run, --info) the target is only read, and
    // without a lock: it may be looked at while another program holds it.
    if (posix_overlay_on) {
        target_fd = fd;
        return true;
    }
    if (flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    // A writer keeps the disk's other name too; a reader's shared lock on
    // the name it was given is enough.
    struct stat held;
    if (!read_only && alias_fd < 0 && fstat(fd, &held) == 0 && !hold_other_name(held)) {
        close(fd);
        errno = EBUSY;
        return false;
    }
    target_fd = fd;
    return true;
}

bool in_range(uint32_t sector) {
    if (target_length == 0) return true;
    return (uint64_t(sector) + 1) * SECTOR_SIZE <= target_length;
}

}  // namespace

void posix_set_target(const char* path, uint64_t volume_offset, uint64_t volume_length) {
    if (target_fd >= 0) {
        close(target_fd);
        target_fd = -1;
    }
    target_path = path;
    target_offset = volume_offset;
    target_length = volume_length;
}

void posix_dev_read_only() { read_only = true; }

bool posix_dev_is_read_only() { return read_only; }

const char* posix_dev_path() { return target_path; }

int posix_dev_fd() { return target_fd; }

uint64_t posix_dev_volume_offset() { return target_offset; }

bool posix_dev_open() { return ensure_open(); }

namespace {

// One sector of the target itself, under the overlay when it is on.
bool read_beneath(uint32_t sector, void* buf) {
    if (!ensure_open()) return false;
    if (!in_range(sector)) {
        errno = ENXIO;
        return false;
    }
    ++posix_dev_read_count;
    off_t pos = off_t(target_offset + uint64_t(sector) * SECTOR_SIZE);
    ssize_t got = pread(target_fd, buf, SECTOR_SIZE, pos);
    if (got == ssize_t(SECTOR_SIZE)) return true;
    if (got >= 0) errno = ENXIO;  // past the end of the image
    return false;
}

}  // namespace

bool posix_dev_read_beneath(uint32_t sector, void* buf) { return read_beneath(sector, buf); }

bool posix_dev_read(uint32_t sector, void* buf) {
    if (!read_beneath(sector, buf)) return false;
    if (posix_overlay_on) posix_overlay_apply(sector, 1, static_cast<uint8_t*>(buf));
    return true;
}

bool posix_dev_write(uint32_t sector, const void* buf) {
    if (!in_range(sector)) {
        errno = ENXIO;
        return false;
    }
    if (posix_overlay_on) {
        posix_overlay_keep(sector, 1, static_cast<const uint8_t*>(buf));
        return true;
    }
    if (!ensure_open()) return false;
    ++posix_dev_write_count;
    off_t pos = off_t(target_offset + uint64_t(sector) * SECTOR_SIZE);
    ssize_t put = pwrite(target_fd, buf, SECTOR_SIZE, pos);
    if (put == ssize_t(SECTOR_SIZE)) return true;
    if (put >= 0) errno = ENOSPC;
    return false;
}

namespace {

// Full transfers of len bytes at pos; pread/pwrite may move less at once.
bool transfer_run(uint32_t sector, uint32_t count, uint8_t* rbuf, const uint8_t* wbuf) {
    if (!ensure_open()) return false;
    if (count == 0) return true;
    if (!in_range(sector + count - 1) || sector + count - 1 < sector) {
        errno = ENXIO;
        return false;
    }
    uint64_t len = uint64_t(count) * SECTOR_SIZE;
    uint64_t pos = target_offset + uint64_t(sector) * SECTOR_SIZE;
    uint64_t done = 0;
    while (done < len) {
        ssize_t n = rbuf ? pread(target_fd, rbuf + done, size_t(len - done), off_t(pos + done))
                         : pwrite(target_fd, wbuf + done, size_t(len - done), off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = rbuf ? ENXIO : ENOSPC;
            return false;
        }
        done += uint64_t(n);
    }
    return true;
}

}  // namespace

bool posix_dev_read_run(uint32_t sector, uint32_t count, void* buf) {
    posix_dev_read_count += count;
    if (!transfer_run(sector, count, static_cast<uint8_t*>(buf), nullptr)) return false;
    if (posix_overlay_on) posix_overlay_apply(sector, count, static_cast<uint8_t*>(buf));
    return true;
}

bool posix_dev_write_run(uint32_t sector, uint32_t count, const void* buf) {
    if (posix_overlay_on) {
        if (count == 0) return true;
        if (!in_range(sector + count - 1) || sector + count - 1 < sector) {
            errno = ENXIO;
            return false;
        }
        posix_overlay_keep(sector, count, static_cast<const uint8_t*>(buf));
        return true;
    }
    posix_dev_write_count += count;
    return transfer_run(sector, count, nullptr, static_cast<const uint8_t*>(buf));
}

void posix_dev_start_writeback() {
    if (posix_overlay_on) return;  // a dry run writes nothing back
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    // Once refused (a file system or device without it), not asked again.
    static bool refused = false;
    if (target_fd < 0 || refused) return;
    int saved = errno;
    if (sync_file_range(target_fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) refused = true;
    errno = saved;
#endif
}

bool posix_dev_flush() {
    if (posix_overlay_on) return true;
    if (target_fd < 0) return true;
    // fdatasync: what a later read of the sectors needs reaches the medium
    // (on an image file the data and the blocks that hold it, even where
    // the writes filled a hole), but not the image file's times, which no
    // boot and no later run reads. On a block device it is the same as
    // fsync; on an image file it spares a journal commit per barrier.
    return fdatasync(target_fd) == 0;
}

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

void posix_dev_begin_dry_run(const char* path, uint64_t volume_offset, uint64_t volume_length) {
    posix_overlay_end();
    posix_set_target(path, volume_offset, volume_length);
    read_only = true;
    posix_overlay_on = true;  // opened without a lock, as the overlay reads
    if (!ensure_open()) posix_device_failed("Open target device");
    uint8_t boot[SECTOR_SIZE];
    posix_overlay_begin(read_beneath(0, boot) ? boot : nullptr);
}

void posix_dev_end_dry_run() { posix_overlay_end(); }
