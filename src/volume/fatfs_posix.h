// File services of the POSIX build on the target's FAT volume: what they
// offer beyond the tfile_* procedures of platform.h.
#ifndef VORLAKEN_FATFS_POSIX_H
#define VORLAKEN_FATFS_POSIX_H

#include "platform.h"

// The attribute byte of a file or directory in the root directory; false
// when there is no such entry.
bool tfile_get_attr(const char* path, uint8_t* attr);

// Directory entry attribute bits.
constexpr uint8_t FAT_ATTR_READ_ONLY = 0x01;
constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
constexpr uint8_t FAT_ATTR_VOLUME = 0x08;
constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;
// Read-only, hidden, system and volume together mark a long-name entry.
constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;

#endif
