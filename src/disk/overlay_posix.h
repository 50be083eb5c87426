// The dry run of the POSIX build: an in-memory overlay over the target, so
// that a whole install runs with every check, placement and message real
// while nothing reaches the target, which is opened read-only.
//
// Sectors outside the data area (boot sector, FATs, a fixed root directory)
// and every sector written alone (directory sectors, also those of a FAT32
// root, and the FSInfo sector) are kept in memory: reads see what was
// written. Runs of file data in the data area are discarded and then read
// as zeros: only the file's content is lost, which no check reads back,
// and memory stays small however large the application is.
#ifndef VORLAKEN_OVERLAY_POSIX_H
#define VORLAKEN_OVERLAY_POSIX_H

#include "base.h"

// The overlay holds no descriptor and reads nothing: the device
// (device_posix.cpp) owns the target's descriptor, reads through it and
// lays what the overlay holds over what it read; writes it hands here.
// posix_dev_begin_dry_run puts the overlay on.

// True while the overlay is on.
extern bool posix_overlay_on;

// Puts the overlay on, over a volume whose sector 0 is boot_sector (null or
// unusable: nothing counts as file data).
void posix_overlay_begin(const uint8_t* boot_sector);

// Takes the overlay away again: what it kept is dropped.
void posix_overlay_end();

// Lays the overlay over count sectors from sector, as read from the target
// into buf: kept sectors replace theirs, discarded ones read as zeros.
void posix_overlay_apply(uint32_t sector, uint32_t count, uint8_t* buf);

// Takes a write of count sectors from sector (already checked against the
// target's size).
void posix_overlay_keep(uint32_t sector, uint32_t count, const uint8_t* buf);

// Sectors kept in memory, and sectors written and discarded.
uint32_t posix_overlay_kept_sectors();
uint64_t posix_overlay_discarded_sectors();

#endif
