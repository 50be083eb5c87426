// src/files: the file services on the target (the tfile_* procedures of
// platform.h) for each platform: the POSIX build's own FAT writer in its
// parts (fatfs_journal: sector access and the undo journal; fatfs_table: the
// FAT and its allocator; fatfs_names and fatfs_dir: the root directory;
// fatfs_posix: file data and handles) and the Windows build's on the Win32
// API. They use src/fat and the POSIX device of src/disk; the DOS build has
// its own in dos/.
//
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
