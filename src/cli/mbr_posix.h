// The disk around a PATH@N target in the POSIX build: warnings about what
// would keep a BIOS from reaching the volume, and --mbr, which gives an MBR
// disk boot code of our own and marks the partition active.
#ifndef VORLAKEN_MBR_POSIX_H
#define VORLAKEN_MBR_POSIX_H

#include "cli/target_posix.h"

// The boot MBR's code (loader/mbr.asm), MBR_CODE_LENGTH bytes.
extern const uint8_t builtin_mbr[];
extern const uint32_t builtin_mbr_length;

// Refuses (message, status 1) --mbr on a target whose MBR it cannot write:
// a whole volume, or a partition of a GPT disk.
void check_boot_mbr_target(const PosixTarget* target);

// Before an install on PATH@N: warns (standard error) when the disk's MBR
// holds no boot code, or the partition is not marked active (MBR) or lacks
// the legacy-BIOS-bootable attribute (GPT). Says nothing for a whole volume.
void warn_about_boot_path(const PosixTarget* target);

// After a successful install with --mbr: bytes 0..439 of the disk's sector 0
// get our boot code and partition N alone is marked active; the disk
// signature and the partition table stay. The sector is durable when this
// returns.
void write_boot_mbr(const PosixTarget* target);

#endif
