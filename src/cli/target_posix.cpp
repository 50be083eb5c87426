#include "cli/target_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli/frontend.h"
#include "install/install.h"
#include "platform.h"
#include "disk/device_posix.h"
#include "fat/fat.h"
#include "disk/mbr.h"
#include "disk/gpt.h"

const char host_path_separators[] = "/";

namespace {

[[noreturn]] void refuse(const char* format, const char* what) {
    say(Say::failure, format, what);
    fatal_exit();
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// A sector 0 that carries a FAT boot sector's parameter block.
bool looks_like_fat_boot_sector(const uint8_t* sector) {
    const BiosParamBlock* bpb = bpb_of(sector);
    uint16_t bps = bpb->bytes_per_sector.get();
    uint8_t spc = bpb->sectors_per_cluster;
    bool bps_ok = bps == 512 || bps == 1024 || bps == 2048 || bps == 4096;
    return bps_ok && spc != 0 && (spc & (spc - 1)) == 0 && bpb->fat_count != 0 && bpb->reserved_sectors.get() != 0;
}

// A sector 0 whose parameter block gives a sector size at all: zeros,
// random bytes, other file systems and the like have none.
bool has_sector_size(const uint8_t* sector) {
    uint16_t bps = bpb_of(sector)->bytes_per_sector.get();
    return bps == 512 || bps == 1024 || bps == 2048 || bps == 4096;
}

// A sector 0 that carries a partition table with at least one partition.
bool looks_like_partition_table(const uint8_t* sector) {
    if (!has_boot_signature(sector)) return false;
    bool any = false;
    for (int i = 0; i < MBR_PARTITION_COUNT; ++i) {
        const MbrPartition* p = partition_entry(sector, i);
        if (p->status != 0x00 && p->status != MBR_ACTIVE) return false;
        if (p->type != 0 && p->sector_count.get() != 0) any = true;
    }
    return any;
}

bool read_first_sector(const char* path, uint8_t* sector) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = pread(fd, sector, SECTOR_SIZE, 0);
    close(fd);
    return got == ssize_t(SECTOR_SIZE);
}

// Reads a small sysfs text file into buf; false when it is not there.
bool read_text(const char* path, char* buf, size_t cap) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    size_t got = fread(buf, 1, cap - 1, f);
    fclose(f);
    buf[got] = '\0';
    while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == ' ')) buf[--got] = '\0';
    return true;
}

// The sysfs directory of a block device, or of the whole disk when it is a
// partition.
bool disk_sysfs_dir(dev_t dev, char* dir, size_t cap) {
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    char resolved[PATH_MAX];
    if (!realpath(link, resolved)) return false;
    char probe[PATH_MAX + 16];
    snprintf(probe, sizeof probe, "%s/partition", resolved);
    if (access(probe, F_OK) == 0) {
        char* slash = strrchr(resolved, '/');
        if (slash) *slash = '\0';
    }
    snprintf(dir, cap, "%s", resolved);
    return true;
}

// The target could not be opened: says why, with a hint where one helps.
[[noreturn]] void open_failed(const char*) {
    posix_device_failed("Open target device");
}

// Opens the target for the run and keeps every other run off it; a second
// run stops here, before it has written anything.
void hold_target(const char* arg, const char* name) {
    if (posix_dev_open()) return;
    if (errno == EWOULDBLOCK || errno == EBUSY) {
        // The kernel opens no disk exclusively while a part of it is
        // mounted, and a writer needs it so.
        MountSeen seen;
        if (posix_find_mount(arg, 0, 0, true, &seen)) {
            say(Say::failure, "%s: %s, on the same disk, is mounted on %s, and the kernel lets no program write a "
                              "disk while a part of it is mounted; unmount it first\n",
                name, seen.source, seen.point);
            fatal_exit();
        }
        refuse("%s is in use by another program\n", arg);
    }
    open_failed(arg);
}

// Refuses a target whose bytes [offset, offset + length) of path (length
// 0: to its end) are mounted, named as name; --info only warns.
void refuse_if_mounted(const char* name, const char* path, uint64_t offset, uint64_t length, TargetUse use) {
    MountSeen seen;
    if (!posix_find_mount(path, offset, length, false, &seen)) return;
    if (use == TargetUse::inspect) {
        posix_say_mounted(Say::warning, name, path, seen, "what is shown may be stale");
        return;
    }
    posix_say_mounted(Say::failure, name, path, seen, "unmount it first");
    fatal_exit();
}

}  // namespace

uint64_t posix_target_size(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    return end < 0 ? 0 : uint64_t(end);
}

namespace {

// Where a run of bytes lies: on a block device's whole disk, or in a file
// (a disk image, also when the kernel shows it through a loop device).
struct Place {
    bool in_file;
    dev_t disk;           // the whole disk, when not in_file
    dev_t file_dev;       // the file's device and inode, when in_file
    ino_t file_ino;
    uint64_t start;       // byte offset on the disk or in the file
    uint64_t end;         // one past the last byte; UINT64_MAX when unknown
};

bool read_sysfs_number(const char* dir, const char* name, uint64_t* value) {
    char path[PATH_MAX + 32], text[32];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (!read_text(path, text, sizeof text)) return false;
    char* end = nullptr;
    unsigned long long n = strtoull(text, &end, 10);
    if (end == text || *end != '\0') return false;
    *value = n;
    return true;
}

// The place of block device dev as a whole, from sysfs.
bool block_place(dev_t dev, Place* place) {
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    if (!realpath(link, dir)) return false;
    uint64_t sectors = 0, start = 0;
    bool sized = read_sysfs_number(dir, "size", &sectors);
    char disk_dir[PATH_MAX];
    snprintf(disk_dir, sizeof disk_dir, "%s", dir);
    if (read_sysfs_number(dir, "start", &start)) {
        char* slash = strrchr(disk_dir, '/');
        if (slash) *slash = '\0';
    }
    place->in_file = false;
    place->start = start * SECTOR_SIZE;
    place->end = sized ? place->start + sectors * SECTOR_SIZE : UINT64_MAX;
    char text[64];
    unsigned maj = 0, min = 0;
    char dev_file[PATH_MAX + 8];
    snprintf(dev_file, sizeof dev_file, "%s/dev", disk_dir);
    if (!read_text(dev_file, text, sizeof text) || sscanf(text, "%u:%u", &maj, &min) != 2) return false;
    place->disk = makedev(maj, min);
    // A loop device shows (part of) its backing file.
    char backing_file[PATH_MAX + 24], backing[PATH_MAX];
    snprintf(backing_file, sizeof backing_file, "%s/loop/backing_file", disk_dir);
    struct stat st;
    if (read_text(backing_file, backing, sizeof backing) && stat(backing, &st) == 0) {
        uint64_t offset = 0;
        read_sysfs_number(disk_dir, "loop/offset", &offset);
        place->in_file = true;
        place->file_dev = st.st_dev;
        place->file_ino = st.st_ino;
        place->start += offset;
        if (place->end != UINT64_MAX) place->end += offset;
    }
    return true;
}

bool same_disk(const Place& a, const Place& b) {
    if (a.in_file != b.in_file) return false;
    return a.in_file ? a.file_dev == b.file_dev && a.file_ino == b.file_ino : a.disk == b.disk;
}

bool overlap(const Place& a, const Place& b) { return a.start < b.end && b.start < a.end; }

// Undoes mountinfo's octal escapes (\040 for a blank) in place.
void unescape(char* s) {
    char* out = s;
    for (const char* p = s; *p; ++out) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            *out = char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 4;
        } else {
            *out = *p++;
        }
    }
    *out = '\0';
}

// Splits a mountinfo line into its blank-separated fields (at most cap).
int split_fields(char* line, char** fields, int cap) {
    int n = 0;
    for (char* p = strtok(line, " \n"); p && n < cap; p = strtok(nullptr, " \n")) fields[n++] = p;
    return n;
}

}  // namespace

bool posix_find_mount(const char* path, uint64_t offset, uint64_t length, bool whole_disk, MountSeen* seen) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    Place target;
    if (S_ISBLK(st.st_mode)) {
        if (!block_place(st.st_rdev, &target)) return false;
    } else {
        target = {true, 0, st.st_dev, st.st_ino, 0, UINT64_MAX};
    }
    target.start += offset;
    if (length) target.end = target.start + length;
    FILE* mounts = fopen("/proc/self/mountinfo", "r");
    if (!mounts) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, mounts)) {
        // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        char* f[32];
        int n = split_fields(line, f, 32);
        int dash = 6;
        while (dash < n && strcmp(f[dash], "-") != 0) ++dash;
        if (dash + 2 >= n) continue;
        char* point = f[4];
        char* type = f[dash + 1];
        char* source = f[dash + 2];
        unescape(point);
        unescape(source);
        unsigned maj = 0, min = 0;
        if (sscanf(f[2], "%u:%u", &maj, &min) != 2) continue;
        Place mounted;
        // fuse, fuse.NAME, and fuseblk (a FUSE file system on a block
        // device, whose own device number is not that device's).
        bool fuse = strncmp(type, "fuse", 4) == 0 && strcmp(type, "fusectl") != 0;
        struct stat src;
        if (fuse) {
            // A FUSE file system shows its source only where it names it
            // (its fsname): seen when that is the target's file or device.
            if (source[0] != '/' || stat(source, &src) != 0) continue;
            if (S_ISBLK(src.st_mode)) {
                if (!block_place(src.st_rdev, &mounted)) continue;
            } else if (S_ISREG(src.st_mode)) {
                mounted = {true, 0, src.st_dev, src.st_ino, 0, UINT64_MAX};
            } else {
                continue;
            }
        } else if (maj == 0 || !block_place(makedev(maj, min), &mounted)) {
            continue;  // no block device under it (proc, tmpfs, nfs, ...)
        }
        if (!same_disk(target, mounted) || (!whole_disk && !overlap(target, mounted))) continue;
        snprintf(seen->source, sizeof seen->source, "%s", source);
        snprintf(seen->point, sizeof seen->point, "%s", point);
        snprintf(seen->type, sizeof seen->type, "%s", type);
        seen->fuse = fuse;
        found = true;
    }
    fclose(mounts);
    return found;
}

bool posix_partition_of(const char* path, char* disk, size_t cap, int* number) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    if (!realpath(link, dir)) return false;
    uint64_t n = 0;
    if (!read_sysfs_number(dir, "partition", &n) || n == 0 || n > 9999) return false;
    char* slash = strrchr(dir, '/');
    if (!slash) return false;
    *slash = '\0';
    slash = strrchr(dir, '/');
    if (!slash) return false;
    snprintf(disk, cap, "/dev/%s", slash + 1);
    *number = int(n);
    return true;
}

void posix_say_mounted(Say kind, const char* name, const char* path, const MountSeen& seen, const char* what_to_do) {
    struct stat a, b;
    bool itself = strcmp(seen.source, path) == 0 ||
                  (stat(seen.source, &a) == 0 && stat(path, &b) == 0 && S_ISBLK(a.st_mode) && a.st_rdev == b.st_rdev);
    if (seen.fuse)
        say(kind, "%s is mounted on %s by a FUSE file system (%s): %s\n", name, seen.point, seen.type, what_to_do);
    else if (itself)
        say(kind, "%s is mounted on %s: %s\n", name, seen.point, what_to_do);
    else
        say(kind, "%s is mounted on %s as %s: %s\n", name, seen.point, seen.source, what_to_do);
}

bool mbr_holds_code(const uint8_t* sector0) {
    for (uint32_t i = 1; i < MBR_CODE_LENGTH; ++i)
        if (sector0[i] != sector0[0]) return true;
    return false;
}

namespace {

// A sysfs number file ("2048\n"); false when it is not there or holds no
// number.
bool read_number(const char* path, uint64_t* value) {
    char text[32];
    if (!read_text(path, text, sizeof text)) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0) return false;
    *value = n;
    return true;
}

}  // namespace

bool sysfs_block_start(const char* sysfs_root, unsigned major_number, unsigned minor_number, BlockStart* out) {
    char link[PATH_MAX], dir[PATH_MAX], file[PATH_MAX + 16];
    snprintf(link, sizeof link, "%s/dev/block/%u:%u", sysfs_root, major_number, minor_number);
    if (!realpath(link, dir)) return false;
    out->partition = false;
    out->start_sector = 0;
    out->loop_offset = 0;
    // A partition's directory lies in its disk's, beside a file "partition".
    snprintf(file, sizeof file, "%s/partition", dir);
    if (access(file, F_OK) == 0) {
        snprintf(file, sizeof file, "%s/start", dir);
        if (!read_number(file, &out->start_sector)) return false;
        out->partition = true;
        char* slash = strrchr(dir, '/');
        if (slash) *slash = '\0';
    }
    // A loop device may map its backing file from an offset on: a disk
    // image whose partition it shows as a volume of its own.
    snprintf(file, sizeof file, "%s/loop/offset", dir);
    if (!read_number(file, &out->loop_offset)) out->loop_offset = 0;
    return true;
}

namespace {

// The start of a block device on the disk a BIOS would boot, in sectors,
// into *start: true for a partition's own device and a loop device with an
// offset, false for a whole disk (or when sysfs does not say). Refuses a
// start the loader cannot reach.
bool block_device_start(const char* arg, dev_t dev, uint64_t* start) {
    BlockStart found;
    if (!sysfs_block_start("/sys", major(dev), minor(dev), &found)) return false;
    if (!found.partition && found.loop_offset == 0) return false;
    if (found.loop_offset % SECTOR_SIZE != 0) {
        say(Say::failure, "%s: starts %llu bytes into its loop device's backing file, not at a sector boundary, where "
                          "the loader cannot read it\n",
                          arg, (unsigned long long)found.loop_offset);
        fatal_exit();
    }
    *start = found.start_sector + found.loop_offset / SECTOR_SIZE;
    return true;
}

struct DiskFile {
    int fd;
};

bool read_disk_sector(void* context, uint64_t lba, uint8_t* buf) {
    int fd = static_cast<DiskFile*>(context)->fd;
    return pread(fd, buf, SECTOR_SIZE, off_t(lba * SECTOR_SIZE)) == ssize_t(SECTOR_SIZE);
}

// Partition number of a GPT disk: its place and its legacy-BIOS-bootable
// attribute, or a refusal.
void select_gpt_partition(const char* arg, PosixTarget* target) {
    if (target->partition > int(GPT_MAX_PARTITION)) {
        say(Say::failure, "%s@%d: partition number must be 1 to %u\n", arg, target->partition, unsigned(GPT_MAX_PARTITION));
        fatal_exit();
    }
    DiskFile disk = {open(arg, O_RDONLY | O_CLOEXEC)};
    if (disk.fd < 0) open_failed(arg);
    GptPartition found;
    GptResult result = read_gpt_partition(read_disk_sector, &disk, posix_target_size(arg) / SECTOR_SIZE,
                                           uint32_t(target->partition), &found);
    close(disk.fd);
    if (result == GptResult::no_partition) {
        say(Say::failure, "%s: partition %d does not exist\n", arg, target->partition);
        fatal_exit();
    }
    if (result == GptResult::outside_disk) {
        say(Say::failure, "%s: partition %d lies outside the disk\n", arg, target->partition);
        fatal_exit();
    }
    if (result != GptResult::ok) {
        say(Say::failure, "%s: the GPT cannot be used: %s\n", arg, gpt_result_text(result));
        fatal_exit();
    }
    // Hidden sectors and the loader's sector numbers are 32 bits wide.
    if (found.first_lba > 0xFFFFFFFFull) {
        say(Say::failure, "%s: partition %d starts beyond the first 2 TiB, where the loader cannot read\n", arg,
                          target->partition);
        fatal_exit();
    }
    target->gpt = true;
    target->first_sector = uint32_t(found.first_lba);
    target->volume_length = found.sector_count * SECTOR_SIZE;
    target->bootable = (found.attributes & GPT_LEGACY_BIOS_BOOTABLE) != 0;
}

// Partition number of an MBR disk (primary partitions only).
void select_mbr_partition(const char* arg, const uint8_t* sector, PosixTarget* target) {
    if (target->partition > 4) {
        say(Say::failure, "%s@%d: partition number must be 1 to 4\n", arg, target->partition);
        fatal_exit();
    }
    if (!has_boot_signature(sector) || looks_like_fat_boot_sector(sector))
        refuse("%s: has no partition table\n", arg);
    const MbrPartition* p = partition_entry(sector, target->partition - 1);
    if (p->type == 0 || p->sector_count.get() == 0) {
        say(Say::failure, "%s: partition %d does not exist\n", arg, target->partition);
        fatal_exit();
    }
    if (is_extended(p->type)) {
        say(Say::failure, "%s: partition %d is an extended partition, not a FAT volume\n", arg, target->partition);
        fatal_exit();
    }
    uint64_t length = uint64_t(p->sector_count.get()) * SECTOR_SIZE;
    if (p->first_lba.get() == 0 || uint64_t(p->first_lba.get()) * SECTOR_SIZE + length > posix_target_size(arg)) {
        say(Say::failure, "%s: partition %d lies outside the disk\n", arg, target->partition);
        fatal_exit();
    }
    target->first_sector = p->first_lba.get();
    target->volume_length = length;
    target->bootable = p->status == MBR_ACTIVE;
}

}  // namespace

void select_posix_target(char* arg, PosixTarget* target, TargetUse use) {
    if (use != TargetUse::write) posix_dev_read_only();
    target->path = arg;
    target->volume_offset = 0;
    target->volume_length = 0;
    target->partition = 0;
    target->start_known = false;
    target->first_sector = 0;
    target->device_start = 0;
    target->gpt = false;
    target->mbr_has_code = false;
    target->bootable = false;

    struct stat st;
    char* at = strrchr(arg, '@');
    if (stat(arg, &st) != 0 && at && at[1] >= '0' && at[1] <= '9') {
        char* end = nullptr;
        long number = strtol(at + 1, &end, 10);
        if (*end != '\0') refuse("%s: No such file or directory\n", arg);
        // The number's range depends on the kind of partition table.
        if (number < 1 || number > 9999) refuse("%s: partition number must be 1 to 4 (MBR) or 1 to 128 (GPT)\n", arg);
        *at = '\0';
        target->partition = int(number);
    }
    if (stat(arg, &st) != 0) {
        say(Say::failure, "%s: %s\n", arg, strerror(errno));
        fatal_exit();
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) refuse("%s is neither an image file nor a block device\n", arg);
    target->block_device = S_ISBLK(st.st_mode);
    // The name the device errors give from here on.
    posix_set_target(arg, 0, 0);
    // A whole volume: any mount of it. PATH@N: a mount of that partition;
    // one of another partition on the disk is checked once N is known.
    if (!target->partition) refuse_if_mounted(arg, arg, 0, 0, use);

    uint8_t sector[SECTOR_SIZE];
    // Opened before its size is asked: a target that cannot be read says why.
    int probe = open(arg, O_RDONLY | O_CLOEXEC);
    if (probe < 0) open_failed(arg);
    close(probe);
    if (posix_target_size(arg) < SECTOR_SIZE) refuse("%s is too small to hold a boot sector\n", arg);
    if (!read_first_sector(arg, sector)) open_failed(arg);
    if (target->partition == 0) {
        if (!looks_like_fat_boot_sector(sector) && is_gpt_protective_mbr(sector))
            refuse("%1$s: holds a GPT partition table, not a FAT volume; name a partition as %1$s@N\n", arg);
        if (!looks_like_fat_boot_sector(sector) && looks_like_partition_table(sector))
            refuse("%1$s: holds a partition table, not a FAT volume; name a partition as %1$s@N\n", arg);
        // A partition's own block device: the kernel knows where it starts
        // (a start the loader cannot reach is refused first).
        uint64_t start = 0;
        bool start_known = target->block_device && block_device_start(arg, st.st_rdev, &start);
        // --info says this among its facts.
        if (use != TargetUse::inspect && !has_sector_size(sector)) refuse("%s holds no FAT volume\n", arg);
        // An image cut short is refused before anything is written to it,
        // not when the install first reads past its end. (A volume of
        // other sectors than 512 bytes is refused for that by the install.)
        const BiosParamBlock* bpb = bpb_of(sector);
        if (use != TargetUse::inspect && !target->block_device && looks_like_fat_boot_sector(sector) &&
            bpb->bytes_per_sector.get() == SECTOR_SIZE) {
            uint64_t total = bpb->total_sectors_16.get() ? bpb->total_sectors_16.get() : bpb->total_sectors_32.get();
            uint64_t claimed = total * SECTOR_SIZE;
            uint64_t size = posix_target_size(arg);
            if (claimed > size) {
                say(Say::failure, "%s is shorter than the FAT volume it holds (%llu of %llu bytes)\n", arg,
                    (unsigned long long)size, (unsigned long long)claimed);
                fatal_exit();
            }
        }
        if (start_known) {
            if (start > 0xFFFFFFFFull) {
                say(Say::failure, "%s: starts beyond the first 2 TiB of its disk, where the loader cannot read\n", arg);
                fatal_exit();
            }
            target->start_known = true;
            target->first_sector = uint32_t(start);
            posix_set_partition_start(target->first_sector);
        }
        posix_set_target(target->path, 0, 0);
        hold_target(arg, arg);
        return;
    }
    if (!looks_like_fat_boot_sector(sector) && is_gpt_protective_mbr(sector))
        select_gpt_partition(arg, target);
    else
        select_mbr_partition(arg, sector, target);
    target->start_known = true;
    target->mbr_has_code = mbr_holds_code(sector);
    target->volume_offset = uint64_t(target->first_sector) * SECTOR_SIZE;
    // A partition of a loop device with an offset: the disk a BIOS boots is
    // the backing file, where the loop device starts further on.
    uint64_t device_start = 0;
    if (target->block_device && block_device_start(arg, st.st_rdev, &device_start)) {
        if (device_start + target->first_sector > 0xFFFFFFFFull) {
            say(Say::failure, "%s: partition %d starts beyond the first 2 TiB, where the loader cannot read\n",
                              arg, target->partition);
            fatal_exit();
        }
        target->device_start = uint32_t(device_start);
        target->first_sector += target->device_start;
    }
    // Only this partition's sectors are written (and with --mbr, sector 0):
    // a mount of another partition of the disk is no reason to refuse.
    char name[PATH_MAX + 16];
    snprintf(name, sizeof name, "%s@%d", arg, target->partition);
    refuse_if_mounted(name, arg, target->volume_offset, target->volume_length, use);
    posix_set_partition_start(target->first_sector);
    posix_set_target(target->path, target->volume_offset, target->volume_length);
    hold_target(arg, name);
}

namespace {

bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// out = dir + name + ext; false when it does not fit.
bool join(char* out, const char* dir, size_t dir_length, const char* name, const char* ext) {
    size_t n = strlen(name), e = strlen(ext);
    if (dir_length + n + e >= APP_PATH_SIZE) return false;
    memcpy(out, dir, dir_length);
    memcpy(out + dir_length, name, n);
    memcpy(out + dir_length + n, ext, e + 1);
    return true;
}

// Notes a path tried in tried (", " between them), as far as it fits.
void note_tried(char* tried, size_t cap, const char* path) {
    size_t used = strlen(tried);
    snprintf(tried + used, cap - used, "%s%s", used ? ", " : "", path);
}

// Tries dir + name, adding ".qvb" or ".QVB" when the name has no extension.
// True when the file exists; out then holds its path.
bool candidate(char* out, const char* dir, size_t dir_length, const char* name, char* tried, size_t cap) {
    size_t length = strlen(name);
    const char* dot = strrchr(name, '.');
    bool needs_ext = !dot || size_t(dot - name) + 4 < length;
    const char* const with_ext[] = {".qvb", ".QVB"};
    const char* const as_is[] = {""};
    const char* const* exts = needs_ext ? with_ext : as_is;
    size_t count = needs_ext ? 2 : 1;
    for (size_t i = 0; i < count; ++i) {
        if (!join(out, dir, dir_length, name, exts[i])) {
            say(Say::failure, "%s: application file name too long\n", name);
            fatal_exit();
        }
        if (file_exists(out)) return true;
        note_tried(tried, cap, out);
    }
    return false;
}

}  // namespace

bool resolve_app_posix(char* out, const char* name, const char* program_path, char* tried, size_t cap) {
    tried[0] = '\0';
    // A path that names an existing file is used as given, extension or not.
    if (file_exists(name)) {
        if (!join(out, "", 0, name, "")) {
            say(Say::failure, "%s: application file name too long\n", name);
            fatal_exit();
        }
        return true;
    }
    if (candidate(out, "", 0, name, tried, cap)) return true;
    // Not found where given: the program's own directory, with the file name.
    const char* slash = strrchr(name, '/');
    const char* file_part = slash ? slash + 1 : name;
    const char* program_slash = strrchr(program_path, '/');
    size_t dir_length = program_slash ? size_t(program_slash - program_path) + 1 : 0;
    return candidate(out, program_path, dir_length, file_part, tried, cap);
}

namespace {

// "1.4 MiB" and the like.
void format_size(uint64_t bytes, char* out, size_t cap) {
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0)
        snprintf(out, cap, "%llu bytes", (unsigned long long)bytes);
    else
        snprintf(out, cap, "%.1f %s", value, units[unit]);
}

// Appends text to out (cap bytes), ", " before it unless out is empty.
void append(char* out, size_t cap, const char* text) {
    size_t used = strlen(out);
    if (*text) snprintf(out + used, cap - used, "%s%s", used ? ", " : "", text);
}

}  // namespace

void describe_block_device(const char* path, uint64_t bytes, char* out, size_t cap, bool* removable) {
    out[0] = '\0';
    *removable = false;
    struct stat st;
    char dir[PATH_MAX];
    if (stat(path, &st) == 0 && S_ISBLK(st.st_mode) && disk_sysfs_dir(st.st_rdev, dir, sizeof dir)) {
        char file[PATH_MAX + 32], vendor[64] = "", model[64] = "", text[PATH_MAX];
        snprintf(file, sizeof file, "%s/device/vendor", dir);
        read_text(file, vendor, sizeof vendor);
        snprintf(file, sizeof file, "%s/device/model", dir);
        read_text(file, model, sizeof model);
        char name[140];
        snprintf(name, sizeof name, "%s%s%s", vendor, vendor[0] && model[0] ? " " : "", model);
        snprintf(file, sizeof file, "%s/loop/backing_file", dir);
        if (!name[0] && read_text(file, text, sizeof text)) snprintf(name, sizeof name, "loop device of %.100s", text);
        append(out, cap, name);
        snprintf(file, sizeof file, "%s/removable", dir);
        if (read_text(file, text, sizeof text) && strcmp(text, "1") == 0) *removable = true;
        append(out, cap, *removable ? "removable" : "not removable");
    }
    char size[32];
    format_size(bytes, size, sizeof size);
    append(out, cap, size);
}
