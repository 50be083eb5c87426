// What a target is in the POSIX build: a FAT volume image or block device
// ("PATH"), or partition N of an MBR-partitioned disk image or device
// ("PATH@N").
#ifndef VORLAKEN_TARGET_POSIX_H
#define VORLAKEN_TARGET_POSIX_H

#include "base.h"

struct PosixTarget {
    const char* path;        // the file or device to open
    uint64_t volume_offset;  // byte offset of the FAT volume in it
    uint64_t volume_length;  // its length in bytes; 0 up to the end
    int partition;           // 1..4, or 0 for a whole volume
    bool block_device;       // asked about before an install
};

// The nominal drive letter of the POSIX target in paths on the volume
// ("A:\BOOTSECT.QVT"); it names nothing on the host.
constexpr char POSIX_TARGET_LETTER = 'A';

// Parses and checks the target argument: refuses (message, status 1) a
// target that does not exist, is neither a file nor a block device, is
// mounted, or names a partition that is not there. Reads nothing but the
// partition table; arg must outlive the run.
void select_posix_target(char* arg, PosixTarget* target);

// True when the filesystem at path, or one of its partitions, is mounted.
bool posix_target_mounted(const char* path);

#endif
