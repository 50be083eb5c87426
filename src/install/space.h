// The room check that comes before anything is written to the target drive.
#ifndef VORLAKEN_SPACE_H
#define VORLAKEN_SPACE_H

#include "base.h"

// Stops the install, before anything is written, when the boot image file
// of boot_image_size bytes (and the saved boot sector file, when it is still
// to be written) cannot fit on the drive even with every old boot image file
// deleted: prints how much is needed and how much is free, in KB, and ends
// the process with status 1. Needs sector 0 of the volume in the boot sector
// buffer, its geometry checked; sets volume_fat_kind.
void check_target_space(char drive_letter, uint32_t boot_image_size);
// Says, in one line, how much of the volume clusters that no file owns hold
// and how to free them; nothing when there are none. Walks the directory
// tree, so it is for refusals only.
void explain_lost_clusters();

#endif
