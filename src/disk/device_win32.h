// The Windows sector device's one question to the system that tests answer
// themselves: where the volume's partition starts.
#ifndef VORLAKEN_DEVICE_WIN32_H
#define VORLAKEN_DEVICE_WIN32_H

#include <windows.h>

#include "base.h"

// The first 512-byte sector of the partition behind the open volume on its
// disk, from IOCTL_DISK_GET_PARTITION_INFO_EX. False when the volume has no
// such partition (a floppy, an image file) or its start cannot be counted
// in 32 bits of 512-byte sectors.
bool win32_partition_start(HANDLE volume, uint32_t* first_sector);

#endif
