// The install and restore procedures and the clean-up of old boot images.
#ifndef VORLAKEN_INSTALL_H
#define VORLAKEN_INSTALL_H

#include "base.h"
#include "cli/result.h"
#include "platform.h"
#include "volume/rootdir.h"

// Attributes of the saved boot sector file and the boot image file:
// read-only, system, archive.
constexpr uint8_t BOOT_FILE_ATTRIBUTES = FAT_ATTR_READ_ONLY | FAT_ATTR_SYSTEM | FAT_ATTR_ARCHIVE;
// Boot image files are searched for with read-only and system in the mask:
// hidden files and directories are never found.
constexpr uint8_t BOOT_IMAGE_SEARCH_MASK = FAT_ATTR_READ_ONLY | FAT_ATTR_SYSTEM;

// Room for a path on the target drive ("X:\" and a long file name).
constexpr size_t TARGET_PATH_SIZE = 260;

// Makes the target drive boot the application at app_path. Returns 0, -6
// when the new boot image file does not lie in one run of clusters (the
// file is deleted again and the device closed), or -7 for sectors other
// than 512 bytes; every other failure ends the process with a message.
ResultCode install_image(char drive_letter, uint8_t bios_drive, const char* app_path, uint32_t delete_old_first);

// Writes the saved boot sector back to sector 0 and deletes the boot image
// files. Returns 0, or -4 when there is no saved boot sector file.
ResultCode restore_boot_sector(char drive_letter);

// Deletes every *.QVA file in the root directory of the drive that the
// search mask finds. False (after a message) when one cannot be deleted.
bool delete_old_images(char drive_letter);

// Creates the temporary boot image file in the root directory and opens it
// for writing; its full path goes to path (TARGET_PATH_SIZE bytes).
TFile* create_temp_image(char drive_letter, char* path);

struct ApplicationImage;
// The memory an install copies its sections through: a whole number of
// sectors, as large as the largest present section up to the platform's
// copy_piece_limit, taken once per install (data null when no section has
// bytes). Ends the process with "Out of memory" when even 1 KiB is missing.
struct CopyBuffer {
    uint8_t* data;
    uint32_t size;
};
CopyBuffer take_copy_buffer(const struct ApplicationImage* image);
// Copies count bytes at offset of the application image file to the new
// file through copy, zero-filled up to a whole sector.
void copy_section(struct ApplicationImage* image, TFile* dest, const char* dest_path, const CopyBuffer* copy,
                  uint32_t offset, uint32_t count);

// ---- What a stop leaves behind (leftover.cpp) ----------------------------------
// The file at path (open as open_file, or null when closed) is new on the
// target and nothing points at it yet: a failure (fatal_exit) or an
// interruption removes it. Replaces any earlier one.
void track_leftover(const char* path, TFile* open_file);
// The tracked file has been closed.
void leftover_closed();
// The tracked file stays, whatever happens from now on.
void keep_leftover();
// Removes the tracked file now, if there is one (best effort).
void discard_leftover();
// When an interruption is pending: removes the tracked file, prints outcome
// on standard error and ends the process with the status it asks for.
void stop_if_interrupted(const char* outcome);

// Texts of an interruption, before and after sector 0 was written.
extern const char interrupted_before_boot_sector[];
extern const char interrupted_after_boot_sector[];

// ---- The saved boot sector file ------------------------------------------------
enum class SavedSector { SOUND, MISSING, UNSOUND };
// Reads "X:\BOOTSECT.QVT" into sector (512 bytes). It is SOUND only when it
// holds exactly one sector: a shorter or longer file is a damaged one
// (UNSOUND), never a boot sector to write back.
SavedSector read_saved_sector(const char* path, uint8_t* sector);

// True when the boot image that loader_sector (a boot sector of the loader)
// loads from its image_start_sector is a root-directory file: one that
// starts there and whose clusters run on consecutively for its whole
// length. False when no file holds those clusters any more, so that the
// file system may hand them to the next file written. Reads through the
// sector device; boot_sector_buffer and volume_fat_kind describe the volume.
bool loaded_image_is_held(const uint8_t* loader_sector);

// The characters that separate directories in a host path of this build.
extern const char host_path_separators[];

// The final name of the boot image file: "X:\" and the base name of
// app_path with ".QVA". False when it does not fit in cap bytes.
bool boot_image_name(char drive_letter, const char* app_path, char* out, size_t cap);

#endif
