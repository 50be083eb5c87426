// What a volume boots, read back through the sector device: the loader's
// boot sector and its boot parameters, the file anywhere on the volume that
// holds image_start_sector, the application header in it as the loader will
// read it, and the saved boot sector file. Reads only.
#ifndef VORLAKEN_INSPECT_H
#define VORLAKEN_INSPECT_H

#include "base.h"
#include "install/appimage.h"
#include "install/boot_geometry.h"

// Problems that keep the volume from booting what its boot sector says.
enum DriveProblem : uint32_t {
    DRIVE_NO_FAT = 1u << 0,          // sector 0 holds no usable FAT volume
    DRIVE_NO_LOADER = 1u << 1,       // sector 0 is not the loader's boot sector
    DRIVE_NO_IMAGE = 1u << 2,        // no file holds the boot image from image_start_sector on
    DRIVE_TRUNCATED = 1u << 3,       // the file is shorter than the boot image
    DRIVE_NOT_CONTIGUOUS = 1u << 4,  // its leading run does not hold the boot image
    DRIVE_BAD_HEADER = 1u << 5,      // no valid application header where the loader reads it
    DRIVE_STALE = 1u << 6,           // the file holds another loader or application than sector 0 names
    DRIVE_DISKETTE_GEOMETRY = 1u << 7,  // a diskette volume whose parameter block has another geometry than its format
};

// What is off on a volume that boots nonetheless.
enum DriveWarning : uint32_t {
    DRIVE_RENAMED = 1u << 0,          // the boot image file is in the root, but no .QVA file
    DRIVE_NOT_IN_ROOT = 1u << 1,      // the boot image file lies in a subdirectory
    DRIVE_NO_SAVED = 1u << 2,         // no BOOTSECT.QVT
    DRIVE_BAD_SAVED = 1u << 3,        // BOOTSECT.QVT not 512 bytes, or not this volume's boot sector
    DRIVE_HARD_DISK_ID = 1u << 4,     // a hard disk's BIOS drive number on a floppy volume
    DRIVE_FLOPPY_ID = 1u << 5,        // a floppy's BIOS drive number on a hard-disk volume
    DRIVE_NEEDS_EXTENSIONS = 1u << 6, // the boot image ends beyond CHS reach: only a BIOS with the disk extensions boots it
};

// The directory levels the inspection searches below the root, and the
// room for the path of a file it reports: long names where they fit, and
// room for a short name ("NAME.EXT" and a backslash) on every level.
constexpr int INSPECT_MAX_DEPTH = 16;
constexpr size_t INSPECT_PATH_SIZE = 512;
static_assert(INSPECT_PATH_SIZE >= (INSPECT_MAX_DEPTH + 1) * 13, "short names on every level");

// The temporary files of interrupted runs that the inspection names, at
// most, and the room for one name ("000hhhh.TMP" and the NUL).
constexpr int INSPECT_MAX_LEFTOVERS = 8;
constexpr size_t LEFTOVER_NAME_SIZE = 13;

// One file as the inspection saw it.
struct FileFacts {
    bool found;
    bool in_root;            // in the root directory
    // "NAME.EXT", or "DIR\NAME.EXT" below the root; the long names (of
    // ASCII characters) where the volume has them and they fit.
    char name[INSPECT_PATH_SIZE];
    uint32_t size;           // bytes, from the directory entry
    uint32_t first_cluster;
    uint32_t start_sector;   // of its first cluster, from the start of the drive
    uint32_t run_bytes;      // bytes in its leading run of consecutive clusters
};

struct SectionFacts {
    uint8_t kind;  // resolved kind (KIND_*), KIND_INVALID when unresolvable
    bool present;  // its data are in the boot image (the header's always are)
    uint32_t file_size;
    uint32_t mem_size;
    uint32_t address;
};

struct DriveFacts {
    uint32_t problems;       // DriveProblem bits
    uint32_t warnings;       // DriveWarning bits
    uint32_t hidden_sectors;
    uint8_t media;           // the parameter block's media descriptor
    bool hard_disk_volume;   // the volume is a hard disk's (or a partition's), not a floppy's
    uint16_t sectors_per_track;  // the parameter block's CHS geometry
    uint16_t heads;
    DisketteFormat diskette;     // the format whose geometry it lacks (DRIVE_DISKETTE_GEOMETRY)
    bool builtin_loader;     // sector 0's code is the built-in loader's
    char loader_banner[72];  // the banner line of the loader's start message
    // The boot parameters in sector 0.
    uint32_t image_start_sector;
    uint16_t disk_buffer_segment;
    uint16_t disk_buffer_sectors;
    uint8_t bios_drive;
    uint16_t boot_data_segment;
    uint16_t boot_code_segment;
    // The file at image_start_sector, and (when it holds no boot image) a
    // *.QVA file elsewhere, preferably in the root directory; other_same
    // tells whether that one holds the image sector 0 names.
    FileFacts image;
    FileFacts other_qva;
    bool other_same;
    // The boot image as the loader reads it from image_start_sector on.
    uint32_t loader_sectors;   // sectors of the loader in front of the header
    uint32_t boot_image_size;  // bytes: loader sectors, header, present sections
    int section_count;
    SectionFacts sections[MAX_SECTIONS];
    FileFacts saved;  // BOOTSECT.QVT
    // The temporary files in the root directory that an interrupted run of
    // this program (with the built-in loader) left behind, and that the next
    // install removes: the names of the first INSPECT_MAX_LEFTOVERS, and how
    // many there are. The file that sector 0 loads is never one.
    char leftovers[INSPECT_MAX_LEFTOVERS][LEFTOVER_NAME_SIZE];
    int leftover_count;
};

// Fills facts from the open target. volume_start is the sector of its disk
// at which the volume really starts (what hidden_sectors should say), or
// -1 when that is not known and hidden_sectors is to be believed: files are
// placed on the disk from there, as the loader will find them.
// volume_fat_kind and boot_sector_buffer are set as by an install; nothing
// is written.
void inspect_drive(DriveFacts* facts, int64_t volume_start);

#endif
