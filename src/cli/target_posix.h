// What a target is in the POSIX build: a FAT volume image or block device
// ("PATH"), or partition N of an MBR-partitioned disk image or device
// ("PATH@N").
#ifndef VORLAKEN_TARGET_POSIX_H
#define VORLAKEN_TARGET_POSIX_H

#include <limits.h>

#include "base.h"
#include "platform.h"

struct PosixTarget {
    const char* path;        // the file or device to open
    uint64_t volume_offset;  // byte offset of the FAT volume in it
    uint64_t volume_length;  // its length in bytes; 0 up to the end
    int partition;           // 1..4 (MBR) or 1..128 (GPT), or 0 for a whole volume
    bool block_device;       // asked about before an install
    // What is known of the disk around the volume. For PATH@N all of it;
    // for a partition's own block device only the start.
    bool start_known;        // the partition's real start is in first_sector
    uint32_t first_sector;   // where the volume starts on its disk
    uint32_t device_start;   // where PATH itself starts on that disk (a loop
                             // device's offset, in sectors), for PATH@N
    bool gpt;                // PATH@N names a partition of a GUID partition table
    bool mbr_has_code;       // bytes 0..439 of the disk's sector 0 hold boot code
    bool bootable;           // MBR: the partition is marked active; GPT: it has
                             // the legacy-BIOS-bootable attribute
};

// Bytes 0..439 of a disk's sector 0: the MBR's boot code, in front of the
// disk signature and the partition table.
constexpr uint32_t MBR_CODE_LENGTH = 440;

// The nominal drive letter of the POSIX target in paths on the volume
// ("A:\BOOTSECT.QVT"); it names nothing on the host.
constexpr char POSIX_TARGET_LETTER = 'A';

// True when bytes 0..439 of a disk's sector 0 hold code: anything but one
// byte value repeated (a fresh partitioning tool leaves zeros there).
bool mbr_holds_code(const uint8_t* sector0);

// What the run does with the target.
enum class TargetUse {
    write,    // an install or --remove
    read,     // --dry-run: read-only, shared lock
    inspect,  // --info: read-only, shared lock, a mounted target is shown with a warning
};

// Parses and checks the target argument: refuses (message, status 1) a
// target that does not exist or cannot be opened, is neither a file nor a
// block device, is mounted (for PATH@N: partition N itself; unless
// inspected, which warns), is shorter than its FAT volume, holds no FAT volume (unless
// inspected), or names a partition that is not there. Reads nothing but
// sector 0 and the partition table (MBR, or GPT behind a protective MBR);
// arg must outlive the run. Tells the sector device the partition's real
// start when known.
void select_posix_target(char* arg, PosixTarget* target, TargetUse use = TargetUse::write);

// Prints (to out) what the kernel tells of the block device at path, for
// the question before it is written: "SanDisk Cruzer Blade, removable,
// 14.3 GiB" and the like; *removable tells whether the kernel calls the
// device's disk removable.
void describe_block_device(const char* path, uint64_t bytes, char* out, size_t cap, bool* removable);

// Where a block device's sector 0 lies on the disk that a BIOS reads, as
// the sysfs tree under sysfs_root ("/sys") tells it for device major:minor.
struct BlockStart {
    bool partition;        // a partition: start_sector is its start on its disk
    uint64_t start_sector;
    uint64_t loop_offset;  // bytes the (whole) loop device skips of its backing file
};
// False when sysfs has no such device. The device starts at sector
// start_sector + loop_offset / 512 of the disk, which is known to differ
// from 0 only when partition is true or loop_offset is not 0.
bool sysfs_block_start(const char* sysfs_root, unsigned major, unsigned minor, BlockStart* out);

// For a block device that is a partition: its disk's device node (as
// /dev/NAME, into disk of cap bytes) and its number there.
bool posix_partition_of(const char* path, char* disk, size_t cap, int* number);

// A mount that /proc/self/mountinfo shows: what, where, of which type.
struct MountSeen {
    char source[PATH_MAX];
    char point[PATH_MAX];
    char type[64];
    bool fuse;  // a FUSE file system, seen through the source it names
};
// True, with the first one in *seen, when something is mounted from bytes
// [offset, offset + length) of the file or block device at path (length 0:
// to its end), or with whole_disk from anywhere on the disk or image it
// lies on. A mount through a block device is seen by where the device lies
// (a partition, a loop device over an image and its offset); a FUSE mount
// only when its source names path's file or device.
bool posix_find_mount(const char* path, uint64_t offset, uint64_t length, bool whole_disk, MountSeen* seen);

// "NAME is mounted on POINT[ as SOURCE]: what_to_do", as a failure or a
// warning.
void posix_say_mounted(Say kind, const char* name, const char* path, const MountSeen& seen, const char* what_to_do);

// Finds the application image file of name: as given when that names an
// existing file; else, adding ".qvb" or ".QVB" to a name without extension,
// where given and then in the program's own directory (program_path). True with its path in out (APP_PATH_SIZE bytes); false with
// the paths tried, joined by ", ", in tried (cap bytes).
bool resolve_app_posix(char* out, const char* name, const char* program_path, char* tried, size_t cap);

// Size in bytes of the file or device at path; 0 when it cannot be had.
uint64_t posix_target_size(const char* path);

#endif
