/*
 * Classifies a volume as diskette or hard disk, checks a BIOS drive number against that kind,
 * finds a diskette's standard geometry by its size, and tests whether CHS reads reach a sector.
 * wrong_diskette_geometry combines boots_as_diskette, diskette_format and the parameter block's
 * fields. needs_disk_extensions runs chs_reaches twice.
 */
#include "install/boot_geometry.h"

#include "fat/fat.h"

namespace {

// The formats of 5.25" and 3.5" diskettes, by size; a volume of one of these
// sizes is read with this geometry by every diskette drive that takes it.
constexpr DisketteFormat DISKETTE_FORMATS[] = {
    {160, 8, 1}, {180, 9, 1}, {320, 8, 2}, {360, 9, 2}, {720, 9, 2}, {1200, 15, 2}, {1440, 18, 2}, {2880, 36, 2},
};

// A CHS cylinder number has ten bits; the loader's track index sixteen.
constexpr uint32_t LAST_CYLINDER = 1023;
constexpr uint32_t LAST_TRACK_INDEX = 0xFFFF;

}  // namespace

bool is_hard_disk_volume(uint8_t media, uint32_t hidden_sectors) {
    return media == MEDIA_HARD_DISK || hidden_sectors != 0;
}

DriveNumberMismatch drive_number_mismatch(uint8_t bios_drive, bool hard_disk_volume) {
    if (bios_drive == BOOT_DRIVE) return DriveNumberMismatch::none;
    if (bios_drive >= FIRST_HARD_DISK && !hard_disk_volume) return DriveNumberMismatch::hard_disk;
    if (bios_drive < FIRST_HARD_DISK && hard_disk_volume) return DriveNumberMismatch::diskette;
    return DriveNumberMismatch::none;
}

bool boots_as_diskette(uint8_t bios_drive, bool hard_disk_volume) {
    // With FFh the loader reads whatever drive the BIOS booted from, so the volume's own kind
    // decides.
    if (bios_drive == BOOT_DRIVE) return !hard_disk_volume;
    return bios_drive < FIRST_HARD_DISK;
}

const DisketteFormat* diskette_format(uint32_t total_sectors) {
    // Sizes are matched in 512-byte sectors, so the 1440 KiB format matches 2880 sectors.
    for (const DisketteFormat& format : DISKETTE_FORMATS)
        if (uint32_t(format.kib) * 2 == total_sectors) return &format;
    return nullptr;
}

const DisketteFormat* wrong_diskette_geometry(const uint8_t* boot, uint8_t bios_drive, bool hard_disk_volume) {
    if (!boots_as_diskette(bios_drive, hard_disk_volume)) return nullptr;
    const BiosParamBlock* bpb = bpb_of(boot);
    // A zero 16-bit count means the count is in the 32-bit field.
    uint32_t total = bpb->total_sectors_16.get() != 0 ? bpb->total_sectors_16.get() : bpb->total_sectors_32.get();
    const DisketteFormat* format = diskette_format(total);
    if (!format) return nullptr;
    if (bpb->sectors_per_track.get() == format->sectors_per_track && bpb->head_count.get() == format->heads)
        return nullptr;
    return format;
}

bool chs_reaches(uint32_t sector, uint32_t sectors_per_track, uint32_t heads) {
    // A zero geometry addresses nothing, and returning here also keeps both divisions below from
    // dividing by zero.
    if (sectors_per_track == 0 || heads == 0) return false;
    uint32_t track = sector / sectors_per_track;
    // Both limits matter: sector 8,000,000 at 63 sectors per track is track 126,984, over 16 bits,
    // though its cylinder 497 fits.
    return track <= LAST_TRACK_INDEX && track / heads <= LAST_CYLINDER;
}

bool needs_disk_extensions(uint32_t last_sector, uint32_t sectors_per_track, uint32_t heads) {
    // Extensions are needed unless both geometries reach the image's last sector.
    return !chs_reaches(last_sector, sectors_per_track, heads) ||
           !chs_reaches(last_sector, BIOS_SECTORS_PER_TRACK, BIOS_HEADS);
}
