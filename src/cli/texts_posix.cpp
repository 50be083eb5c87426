/*
 * Gives the POSIX build its own wording for some of the core's messages through a fixed table of
 * pairs, each a core format string and its POSIX text. posix_text looks a core format up by exact
 * string equality and returns the paired text, or null so that the caller keeps the core's
 * wording. The table and its count are the only state; both are constant and shared through the
 * header. A key must match the core's format character for character, trailing newline included,
 * so a core text that is reworded stops matching and falls back without any error.
 */
#include "cli/texts_posix.h"

#include <string.h>

// Only messages whose words move are here: one that merely starts with a
// capital letter ("Unable to ...", "Not enough space ...") keeps its words,
// and posix_vsay lowers that letter. A core text that changes must change
// here too, or the core's wording is printed (with the same facts).
const PosixText posix_texts[] = {
    // The application image (src/install/appimage.cpp).
    {"Application file is not a regular file, file name: %s\n", "%s: application file is not a regular file\n"},
    {"Application file invalid, file name: %s\n", "%s: application file invalid\n"},
    {"Application file header invalid, file name: %s\n", "%s: application file header invalid\n"},
    {"Application header too large, file name: %s\n", "%s: application header too large\n"},
    {"Application file truncated, file name: %s\n", "%s: application file truncated\n"},
    {"Application section table invalid, file name: %s\n", "%s: application section table invalid\n"},
    {"Application file too large, file name: %s\n", "%s: application file too large\n"},
    {"Application header entry does not match the header block, file name: %s\n",
     "%s: application header entry does not match the header block\n"},
    {"Old image file. Rebuild with current version of Quvantel-32\n",
     "old image file; rebuild with current version of Quvantel-32\n"},
    {"No boot code, boot data, or header found in file %s", "%s: no boot code, boot data, or header found"},
    {"No disk buffer found, add LOCATE DISKBUFFER to your config file",
     "no disk buffer found; add LOCATE DISKBUFFER to your config file"},

    // A result of the install (src/cli/result.cpp).
    {"QVA file not contiguous. Delete all files on target drive and try again",
     "QVA file not contiguous; delete all files on target drive and try again"},

    // An alternate disk loader (src/install/loader_image.cpp).
    {"Disk loader is not a regular file, file name: %s\n", "%s: disk loader is not a regular file\n"},
    {"Disk loader file truncated, file name: %s\n", "%s: disk loader file truncated\n"},
    {"Disk loader too small, file name: %s\n", "%s: disk loader too small\n"},

    // Files on the target (src/install/boot_files.cpp, src/fat/rootdir.cpp).
    {"Unable to find file %s on target drive\n", "%s: unable to find file on target drive\n"},
    {"Unable to tell which clusters of %s no other file reaches (a directory tree too deep or damaged): removing it "
     "frees none of them\n",
     "%s: unable to tell which of its clusters no other file reaches (a directory tree too deep or damaged): removing "
     "it frees none of them\n"},
    {"Old boot image file %s does not own all its clusters (some are free or belong to another file): removing it "
     "frees only its own\n",
     "%s: old boot image file does not own all its clusters (some are free or belong to another file): removing it "
     "frees only its own\n"},
    {"Unable to delete old boot image file %s\n", "%s: unable to delete old boot image file\n"},
    {"Unable to delete %s\n", "%s: unable to delete\n"},
    {"Unable to remove %s without freeing clusters of other files; check the drive (chkdsk /f, scandisk or fsck.fat "
     "-a) first, boot sector not changed\n",
     "%s: unable to remove it without freeing clusters of other files, boot sector not changed; check the drive "
     "(chkdsk /f, scandisk or fsck.fat -a) first\n"},
    {"Removing %s, left behind by an interrupted run\n", "%s: removing it, left behind by an interrupted run\n"},
    {"Sector 0 loads %s, left behind by an interrupted run: it is kept as %s\n",
     "%s: sector 0 loads it, left behind by an interrupted run: it is kept as %s\n"},
    {"Unable to make the rename of %s durable on the target, boot sector not changed\n",
     "%s: unable to make its rename durable on the target, boot sector not changed\n"},
    {"Unable to make the removal of %s durable on the target, boot sector not changed\n",
     "%s: unable to make its removal durable on the target, boot sector not changed\n"},

    // The install and --remove (src/install/install.cpp, restore.cpp).
    {"Error writing boot image file %s\n", "%s: error writing boot image file\n"},
    {"Unable to save the boot sector to %s, boot sector not changed\n",
     "%s: unable to save the boot sector there, boot sector not changed\n"},
    {"Application name too long for the target drive: %s\n", "%s: application name too long for the target drive\n"},
    {"The boot image file %s no longer holds the clusters sector 0 would load, boot sector not changed\n",
     "%s: the boot image file no longer holds the clusters sector 0 would load, boot sector not changed\n"},
    {"The boot sector loads the new boot image file under its temporary name %s\n",
     "%s: the boot sector loads the new boot image file under this temporary name\n"},
    {"Saved boot sector file %s is damaged (not 512 bytes long), boot sector not changed\n",
     "%s: saved boot sector file is damaged (not 512 bytes long), boot sector not changed\n"},
    {"Saved boot sector file %s does not belong to this volume (another volume's or no boot sector), boot sector not "
     "changed\n",
     "%s: saved boot sector file does not belong to this volume (another volume's or no boot sector), boot sector not "
     "changed\n"},
};

// Computed at compile time: the byte size of the whole array divided by the size of one entry. For
// example, 3 entries of 16 bytes give 48 / 16 = 3, so an entry added to the table is counted
// without this line changing.
const size_t posix_text_count = sizeof posix_texts / sizeof posix_texts[0];

// A linear search on every lookup, so the cost grows with the table's length. If two entries
// shared a core key, the first would win. core_format must be a valid string, since strcmp reads
// it.
const char* posix_text(const char* core_format) {
    // Whole strings are compared, not prefixes. "Unable to delete %s\n" therefore matches only its
    // own entry and never "Unable to delete old boot image file %s\n". A key written without the
    // trailing "\n" matches only a core call that also leaves it out.
    for (size_t i = 0; i < posix_text_count; ++i)
        if (strcmp(posix_texts[i].core, core_format) == 0) return posix_texts[i].posix;
    // Null when no entry matches: a core message that only needs its first letter lowered, or any
    // format this table does not hold.
    return nullptr;
}
