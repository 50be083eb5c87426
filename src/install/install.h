// src/install: the install and restore as named stages, the application
// image, the loader image, the old-image clean-up and the read-back. It is
// the core that every build compiles (the DOS build with g++ -m16, so it is
// freestanding) and reaches the outside only through platform.h and src/fat;
// the front ends in src/cli call it.
//
// The install and restore procedures and the clean-up of old boot images.
#ifndef VORLAKEN_INSTALL_H
#define VORLAKEN_INSTALL_H

#include "base.h"
#include "install/result_code.h"
#include "platform.h"
#include "fat/rootdir.h"

// Attributes of the saved boot sector file and the boot image file:
// read-only, system, archive.
constexpr uint8_t BOOT_FILE_ATTRIBUTES = FAT_ATTR_READ_ONLY | FAT_ATTR_SYSTEM | FAT_ATTR_ARCHIVE;
// Boot image files are searched for with read-only and system in the mask:
// hidden files and directories are never found.
constexpr uint8_t BOOT_IMAGE_SEARCH_MASK = FAT_ATTR_READ_ONLY | FAT_ATTR_SYSTEM;

// Consecutive clusters first .. first + count - 1 (count 0: none).
struct ClusterRun {
    uint32_t first;
    uint32_t count;
};

// Room for a path on the target drive ("X:\" and a long file name).
constexpr size_t TARGET_PATH_SIZE = 260;

// Makes the target drive boot the application at app_path. Returns 0, -6
// when the new boot image file does not lie in one run of clusters (the
// file is deleted again and the device closed), or -7 for sectors other
// than 512 bytes; every other failure ends the process with a message.
ResultCode install_image(char drive_letter, uint8_t bios_drive, const char* app_path, uint32_t delete_old_first);

// Writes the saved boot sector back to sector 0 and deletes the boot image
// files. Returns 0, or -4 when there is no saved boot sector file, found
// before the device is opened.
ResultCode restore_boot_sector(char drive_letter);

// Deletes every *.QVA file in the root directory of the drive that the
// search mask finds, through remove_root_file, and makes the deletions
// durable. False (after a message) when one cannot be deleted.
bool delete_old_images(char drive_letter, const ClusterRun& keep);

// Opens the temporary boot image file at path, just created, for writing;
// from now on a stop removes it. Ends the process when it cannot.
TFile* open_temp_image(const char* path);

struct ApplicationImage;
// The memory an install copies its sections through: a whole number of
// sectors, as large as the largest present section up to the platform's
// copy_piece_limit, taken once per install (data null when no section has
// bytes). Ends the process with "Out of memory" when even 1 KiB is missing.
struct CopyBuffer {
    uint8_t* data;
    uint32_t size;
    uint32_t filled;  // bytes at its start that wait to be written (whole sectors)
};
CopyBuffer take_copy_buffer(const struct ApplicationImage* image);
// Copies count bytes at offset of the application image file to the new
// file through copy, zero-filled up to a whole sector. What does not fill
// the buffer waits in it, behind what waits already, until the buffer is
// full or finish_copy: sections smaller than the buffer go out together,
// in a few long writes instead of one each.
void copy_section(struct ApplicationImage* image, TFile* dest, const char* dest_path, CopyBuffer* copy,
                  uint32_t offset, uint32_t count);
// Writes what waits in copy.
void finish_copy(TFile* dest, const char* dest_path, CopyBuffer* copy);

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

// Texts of an interruption, before and after sector 0 was written, and
// after the original boot sector went back in place of the loader.
extern const char interrupted_before_boot_sector[];
extern const char interrupted_after_boot_sector[];
extern const char interrupted_with_original_back[];

// What sector 0 holds now, for what a stop says the drive boots: as before
// the run, the original boot sector put back (or, when that is unknown, one
// that boots nothing), or the loader of this run.
enum class Sector0Now : uint8_t { AS_BEFORE, ORIGINAL_BACK, NOTHING_BOOTS, NEW_LOADER };
extern Sector0Now sector0_now;
// True once this run has saved the drive's boot sector as BOOTSECT.QVT: the
// file stays whatever happens next, as the drive's own copy.
extern bool boot_sector_saved_now;

// ---- The saved boot sector file ------------------------------------------------
// FOREIGN: a sound sector that does not describe this volume
// (saved_sector_belongs), never written back.
enum class SavedSector { SOUND, MISSING, UNSOUND, FOREIGN };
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
// *first_cluster (when asked for) is the file's first cluster.
bool loaded_image_is_held(const uint8_t* loader_sector, uint32_t* first_cluster = nullptr);

// ---- What the volume holds before the install trusts it (boot_files.cpp) ----------
// True when the chain from first holds exactly the clusters a file of size
// bytes needs, every link a data cluster in use, ending there, and none of
// them in keep: a sound chain, as the file's size describes it.
bool chain_is_own(uint32_t first, uint32_t size, const ClusterRun& keep);

// ---- Ownership from the whole tree (ownership.cpp) -------------------------------
// What chain_share finds of the chain of a root directory file.
constexpr size_t OTHER_PATH_SIZE = 64;
struct ChainShare {
    uint32_t chain;     // clusters of the chain walked, from its first on
    uint32_t own;       // of them, from the first on, those that no other entry reaches
    bool complete;      // the walk came to the chain's end (an end mark, a link to no data cluster, a loop)
    bool known;         // the whole tree was walked (else own is 0)
    bool shared;        // another entry reaches one of the chain's clusters
    uint32_t others;    // how many entries do
    char other[OTHER_PATH_SIZE];  // the first of them, as a path from the root ("SUB/PHOTO.JPG")
};
// Walks the chain from first (up to a cluster of keep), then every other
// chain of the whole directory tree: every entry's in every directory and
// the FAT32 root's; only the entry in root slot skip_slot, the file's own,
// is passed over. Reads through the device in buffers of its own;
// boot_sector_buffer and volume_fat_kind describe the volume.
void chain_share(uint32_t first, uint32_t skip_slot, const ClusterRun& keep, ChainShare* out);
// Finds the root directory file that the file services call name (its long
// or its short name, in any case; no directory part): its slot in the root
// directory and its short entry. False when there is none.
bool find_root_file(const char* name, uint32_t* slot, DirEntry* entry);
// Deletes the root directory file name (as the search gave it) and frees
// exactly the clusters of its chain that no other entry of the tree
// reaches, none of keep's; says so when another entry reaches some (and,
// for an old boot image file whose chain does not match its size, that it
// frees only its own). Where the file services free the whole chain with
// the entry, a chain that another entry reaches stops it: false after a
// message, nothing changed.
bool remove_root_file(char drive_letter, const char* name, const ClusterRun& keep, bool old_image);
// Before anything is written, on a build whose file services free a whole
// chain with its entry: stops the run (with the message of
// remove_root_file) when a file that it would delete, an old boot image
// file or a leftover of this program, shares clusters with another entry.
void refuse_shared_deletions(char drive_letter);
// Removes the old boot image files whose chains are not sound
// (chain_is_own) or that another entry reaches, before the install writes
// its files, so that no file it writes takes clusters they name. False, after a
// message, when the file services cannot do that.
bool drop_unsound_old_images(char drive_letter, const ClusterRun& keep);
// True when key, an 11-byte directory name, is "000hhhh TMP" (h a digit
// or A..F): the name this program's temporary files take.
bool temp_file_key(const char* key);
// True when a temporary file of size bytes whose first sector is head is
// one this program wrote: a saved boot sector on its way is one sector that
// ends in the boot signature, a boot image file starts with the loader's
// second sector (loader_second_sector, null for a loader of one sector).
bool temp_file_is_ours(const uint8_t* head, uint32_t size, const uint8_t* loader_second_sector);
// Removes the temporary files in the root directory that an interrupted
// run of this program left behind (000hhhh.TMP whose content is a boot
// image file or a saved boot sector); never one whose first cluster is
// keep_cluster. Every other file stays.
void reclaim_leftovers(char drive_letter, uint32_t keep_cluster);
// When sector 0 loads a temporary file of this program whose first cluster
// is loaded_cluster (a run stopped after sector 0, before the rename), gives
// it the name of a boot image file, "X:\000hhhh.QVA", so that from now on
// it is an old boot image like any other: counted as room, and deleted once
// sector 0 no longer loads it. Ends the process when it cannot.
void adopt_loaded_leftover(char drive_letter, uint32_t loaded_cluster);
// True when saved (a saved boot sector) ends in the boot signature and
// describes the same volume as sector0: the same sector and cluster size,
// reserved sectors, FATs and their size, root entries, total sectors and
// (FAT32) root cluster. The hidden sectors may differ.
bool saved_sector_belongs(const uint8_t* saved, const uint8_t* sector0);
// A boot sector that boots nothing, with the BIOS parameter block of
// volume_sector: it hands the boot to the BIOS's next device (INT 18h).
// Written where sector 0 must stop loading a boot image file and the
// original boot sector is unknown.
void make_neutral_boot_sector(uint8_t* out, const uint8_t* volume_sector);
// True when the volume has a run of free clusters for needed_bytes once the
// old boot image files (those whose chains are their own) are deleted.
bool run_fits_without_old_images(uint32_t needed_bytes);
// What holds final_path already when it is not an old boot image file that
// the install deletes (a directory, a hidden file, the volume label); null
// when the name is free for the new file.
const char* final_name_taken(const char* final_path);
// True when exactly one root directory entry starts in the run of a file
// of size bytes from first_cluster, a plain file of that size, and its
// clusters follow each other for the whole size.
bool file_holds_run(uint32_t first_cluster, uint32_t size);

// The characters that separate directories in a host path of this build.
extern const char host_path_separators[];

// The final name of the boot image file: "X:\" and the base name of
// app_path with ".QVA". False when it does not fit in cap bytes.
bool boot_image_name(char drive_letter, const char* app_path, char* out, size_t cap);

#endif
