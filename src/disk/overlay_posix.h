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

// True once posix_overlay_begin has run: posix_dev_* then go here.
extern bool posix_overlay_on;

// Puts the overlay over the volume at volume_offset (length volume_length,
// 0: to the end) of path, opened read-only. Ends the process when the
// target cannot be opened.
void posix_overlay_begin(const char* path, uint64_t volume_offset, uint64_t volume_length);

// Takes the overlay away again (for tests): what it kept is dropped.
void posix_overlay_end();

// The posix_dev_* procedures while the overlay is on (same contracts).
bool posix_overlay_read(uint32_t sector, uint32_t count, void* buf);
bool posix_overlay_write(uint32_t sector, uint32_t count, const void* buf);

// Sectors kept in memory, and sectors written and discarded.
uint32_t posix_overlay_kept_sectors();
uint64_t posix_overlay_discarded_sectors();

// Reads a sector of the target itself, under the overlay; false when it
// cannot.
bool posix_overlay_read_target(uint32_t sector, void* buf);

#endif
