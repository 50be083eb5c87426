// What kind of BIOS drive a volume boots from, and what the BIOS's CHS
// reads reach there: shared by the install (which refuses or warns before
// it writes) and --info (which reports the same on an installed drive).
// Pure functions of the boot sector's fields; nothing is read here.
#ifndef VORLAKEN_BOOT_GEOMETRY_H
#define VORLAKEN_BOOT_GEOMETRY_H

#include "base.h"

// The BIOS numbers diskette drives from 00h and hard disks from 80h; FFh
// lets the loader take the drive the BIOS booted from.
constexpr uint8_t FIRST_HARD_DISK = 0x80;
constexpr uint8_t BOOT_DRIVE = 0xFF;
// The media descriptor of every hard-disk volume; diskettes have F0h, F9h..
constexpr uint8_t MEDIA_HARD_DISK = 0xF8;

// A hard disk's volume (or a partition's), by its media descriptor and the
// sectors in front of it.
bool is_hard_disk_volume(uint8_t media, uint32_t hidden_sectors);

// A BIOS drive number of the other kind than the volume: hard_disk for 80h
// and up on a diskette volume, diskette for 00h..7Fh on a hard-disk volume.
enum class DriveNumberMismatch : uint8_t { none, hard_disk, diskette };
DriveNumberMismatch drive_number_mismatch(uint8_t bios_drive, bool hard_disk_volume);

// The loader reads the volume as a diskette: by CHS with the parameter
// block's geometry, which it does not ask the BIOS for.
bool boots_as_diskette(uint8_t bios_drive, bool hard_disk_volume);

// A standard diskette format: its size and the geometry every drive that
// reads it uses.
struct DisketteFormat {
    uint16_t kib;
    uint8_t sectors_per_track;
    uint8_t heads;
};
// The standard format of a volume of total_sectors; null for any other size.
const DisketteFormat* diskette_format(uint32_t total_sectors);

// The format whose geometry the parameter block of boot (a volume that
// boots as a diskette) should give and does not; null when it gives it, or
// the volume has no standard diskette size.
const DisketteFormat* wrong_diskette_geometry(const uint8_t* boot, uint8_t bios_drive, bool hard_disk_volume);

// The geometry most BIOSes report for a disk through INT 13h 08h.
constexpr uint32_t BIOS_HEADS = 255;
constexpr uint32_t BIOS_SECTORS_PER_TRACK = 63;

// True when CHS addresses sector (from the start of the disk) with that
// geometry: a track index within 16 bits (the loader divides by sectors per
// track in 16 bits) and a cylinder within INT 13h's ten.
bool chs_reaches(uint32_t sector, uint32_t sectors_per_track, uint32_t heads);

// True when a hard disk's boot image that ends at last_sector cannot be read
// by CHS with the parameter block's geometry or with 255 x 63: it boots
// only on a BIOS with the disk extensions.
bool needs_disk_extensions(uint32_t last_sector, uint32_t sectors_per_track, uint32_t heads);

#endif
