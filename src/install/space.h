// The room check that comes before anything is written to the target drive.
#ifndef VORLAKEN_SPACE_H
#define VORLAKEN_SPACE_H

#include "base.h"

// Stops the install, before anything is written, when the boot image file
// of boot_image_size bytes (and the saved boot sector file, when it is still
// to be written) cannot fit on the drive even with every old boot image file
// deleted: prints how much is needed and how much is free, in KB, and ends
// the process with status 1. Needs sector 0 of the volume in the boot sector
// buffer, its geometry checked; sets volume_fat_kind.
void check_target_space(char drive_letter, uint32_t boot_image_size);
// Says, in one line, how much of the volume clusters that no file owns hold
// and how to free them; nothing when there are none. Walks the directory
// tree, so it is for refusals only.
void explain_lost_clusters();
// Names, one line each, the temporary files (000hhhh.TMP) in the root
// directory that hold room: those the install did not take back as its own.
void explain_temp_files(char drive_letter);
// Set once explain_lost_clusters or explain_temp_files has named where the
// room went: the POSIX build then says no more than that.
extern bool room_explained;
// Frees the lost chains that an interrupted run of this program left: a
// chain of allocated clusters that no entry of the whole directory tree
// reaches, whose head no cluster links to, whose every other cluster has
// exactly that one link to it, which ends in an end mark or where it links
// to a free cluster or to another file's (what a stop while such a chain
// was freed leaves), and whose head's first
// sector is the loader's second sector (the first thing an install writes
// into a new file). Also frees what a stop while a boot image or temporary
// file of ours was freed or grew left (once an earlier step of this run has
// removed its live entry): the lost clusters of the run that its deleted
// root entry names (first cluster, size), in pieces that
// each end the chain or link to the run's next cluster (free, or another
// file's by now), none linked into from outside its piece. Nothing else is
// freed. Only in a build whose file services can free a chain
// (tfile_can_free_chains); says what it frees, and makes it durable. Sets
// volume_fat_kind.
void reclaim_lost_chains();
// True when the root directory will have the entries that the rename to
// final_path ("X:\NAME.QVA") takes, a long name included, once the old boot
// image files are gone: the rename comes after sector 0 points at the new
// file, where it must not fail for want of room; more_entries are taken by
// other files before. Always true on FAT32, whose root directory grows.
bool root_has_room_for_name(const char* final_path, uint32_t more_entries);

#endif
