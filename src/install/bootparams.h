// The boot parameter block through which the installer tells the disk loader
// where the boot image file lies and where the application goes.
#ifndef VORLAKEN_BOOTPARAMS_H
#define VORLAKEN_BOOTPARAMS_H

#include "base.h"
#include "loader_layout.h"

struct BootParams {
    le32 image_start_sector;     // 480: first sector of the boot image file, from the start of the drive
    le16 disk_buffer_segment;    // 484: the application's disk buffer, address / 16
    le16 disk_buffer_sectors;    // 486: its size in whole sectors
    uint8_t bios_drive;          // 488: BIOS drive to read; FFh = the boot drive
    uint8_t chs_head;            // 489: the loader's scratch, never written here
    le16 boot_data_segment;      // 490: DS at the hand-off
    le16 boot_code_segment;      // 492: the application is entered at this:0000
    uint8_t header_section[16];  // 494: the header's section entry, present bit clear
};
static_assert(sizeof(BootParams) == 30, "BootParams layout");
static_assert(offsetof(BootParams, disk_buffer_segment) == 4, "disk_buffer_segment");
static_assert(offsetof(BootParams, bios_drive) == 8, "bios_drive");
static_assert(offsetof(BootParams, boot_data_segment) == 10, "boot_data_segment");
static_assert(offsetof(BootParams, header_section) == 14, "header_section");

// The record and the loader build agree on where every field lies.
static_assert(sizeof(BootParams) == BOOT_PARAMS_LENGTH, "BootParams length");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, image_start_sector) == IMAGE_START_SECTOR_OFFSET, "image_start_sector");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, disk_buffer_segment) == DISK_BUFFER_SEGMENT_OFFSET, "disk_buffer_segment");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, disk_buffer_sectors) == DISK_BUFFER_SECTORS_OFFSET, "disk_buffer_sectors");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, bios_drive) == BIOS_DRIVE_OFFSET, "bios_drive");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, chs_head) == CHS_HEAD_OFFSET, "chs_head");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, boot_data_segment) == BOOT_DATA_SEGMENT_OFFSET, "boot_data_segment");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, boot_code_segment) == BOOT_CODE_SEGMENT_OFFSET, "boot_code_segment");
static_assert(BOOT_PARAMS_OFFSET + offsetof(BootParams, header_section) == HEADER_SECTION_OFFSET, "header_section");

inline BootParams* boot_params_of(uint8_t* boot_sector) {
    return reinterpret_cast<BootParams*>(boot_sector + BOOT_PARAMS_OFFSET);
}

#endif
