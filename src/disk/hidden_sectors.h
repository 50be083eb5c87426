// The sectors in front of a volume on its disk: what the volume's boot
// sector says against where the platform found the partition to start.
// Shared by every build's volume_hidden_sectors (platform.h).
#ifndef VORLAKEN_HIDDEN_SECTORS_H
#define VORLAKEN_HIDDEN_SECTORS_H

#include <stdio.h>

#include "base.h"

// Where the target's partition starts, as the platform found it, for one run.
struct PartitionStart {
    bool known;             // the platform could tell
    uint32_t first_sector;  // the partition's first 512-byte sector on its disk
    bool warned;            // the warning below has been given in this run
};

// The hidden sectors for image_start_sector and the new sector 0's BIOS
// parameter block: the partition's start where it is known, else
// from_boot_sector, what the volume's own boot sector says. The first time
// in a run that the two differ, writes one warning line to out, starting
// with lead (each build's own way of saying "warning").
uint32_t hidden_sectors_to_use(PartitionStart* start, uint32_t from_boot_sector, FILE* out,
                               const char* lead = "Warning: ");

#endif
