// File services of the POSIX build on the target's FAT volume: what they
// offer beyond the tfile_* procedures of platform.h.
#ifndef VORLAKEN_FATFS_POSIX_H
#define VORLAKEN_FATFS_POSIX_H

#include "platform.h"
#include "fat/rootdir.h"  // the FAT_ATTR_* bits

// The attribute byte of a file or directory in the root directory; false
// when there is no such entry.
bool tfile_get_attr(const char* path, uint8_t* attr);

// The short directory entry of a file or directory in the root directory,
// found by its long or its short name; false when there is none.
bool tfile_get_entry(const char* path, DirEntry* entry);

// Frees the chains of the entries removed since the last call, once a
// barrier has made their removals durable (flush_target and close_target
// call it). False when the medium or the volume failed.
bool tfile_release_pending_frees();

#endif
