// The boot parameter block through which the installer tells the disk loader
// where the boot image file lies and where the application goes.
#ifndef VORLAKEN_BOOTPARAMS_H
#define VORLAKEN_BOOTPARAMS_H

#include "base.h"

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

// Where the boot sector keeps the volume's BIOS parameter block and the
// boot parameters.
constexpr uint32_t BPB_AREA_START = 11;
constexpr uint32_t BPB_AREA_END = 90;  // exclusive: the loader's code starts here
constexpr uint32_t BOOT_PARAMS_AT = 480;

inline BootParams* boot_params_of(uint8_t* boot_sector) {
    return reinterpret_cast<BootParams*>(boot_sector + BOOT_PARAMS_AT);
}

#endif
