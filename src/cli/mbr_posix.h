// The disk around a PATH@N target in the POSIX build: warnings about what
// would keep a BIOS from reaching the volume, and --mbr, which gives an MBR
// disk boot code of our own and marks the partition active.
#ifndef VORLAKEN_MBR_POSIX_H
#define VORLAKEN_MBR_POSIX_H

#include "cli/target_posix.h"

// The boot MBR's code (loader/mbr.asm), MBR_CODE_LENGTH bytes.
extern const uint8_t builtin_mbr[];
extern const uint32_t builtin_mbr_length;

// Removes every "--mbr" from argv[1..*argc-1]; true when there was one.
bool take_boot_mbr_option(int* argc, char** argv);

// Carries out the command like carry_out_command, on the target that
// select_posix_target chose.
// - An install on PATH@N first warns (standard error) when the disk's MBR
//   holds no boot code, or the partition is not marked active (MBR) or lacks
//   the legacy-BIOS-bootable attribute (GPT), and goes on.
// - With boot_mbr, only an install on a partition of an MBR disk is taken.
//   Once it has succeeded, bytes 0..439 of the disk's sector 0 get our boot
//   code and partition N alone is marked active; the disk signature and the
//   partition table stay. The sector is durable before the command returns.
int carry_out_posix_command(int n, char** args, const PosixTarget* target, bool boot_mbr, bool ask_first);

#endif
