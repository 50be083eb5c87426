// The narrow platform layer under the core. Each build links its own
// implementation of these procedures (chosen in CMake, never at run time):
//   POSIX   src/disk/*_posix.cpp, src/files/fatfs_*.cpp, src/files/free_space_posix.cpp
//   Windows src/disk/device_win32.cpp, src/files/files_win32.cpp
//   DOS     dos/
// The application image file and an alternate loader are host files and are
// read through the C library's stdio in every build; files on the target
// drive go through the tfile_* services below.
#ifndef VORLAKEN_PLATFORM_H
#define VORLAKEN_PLATFORM_H

#include "base.h"

// ---- Raw sector device of the target volume -------------------------------
// Sector numbers are relative to the start of the volume; a transfer is one
// 512-byte sector unless it says otherwise. A failure never returns: the device prints its own
// message and ends the process with status 1.

// Opens the volume behind drive_letter (upper case).
void open_target(char drive_letter);
// Reads sector into buf (512 bytes).
void read_sector(uint32_t sector, void* buf);
// Reads count (at least 1) adjacent sectors from first into buf
// (count * 512 bytes), in as few transfers as the device allows.
void read_sectors(uint32_t first, uint32_t count, void* buf);
// Writes buf (512 bytes) to sector.
void write_sector(uint32_t sector, const void* buf);
// Closes the device; its outcome is not examined.
void close_target();

// The sectors in front of the volume on its disk, for image_start_sector and
// the BIOS parameter block of the new boot sector. hidden_sectors is what the
// volume's own BIOS parameter block says; a build that knows where the
// partition really starts returns that start (and says so once when the two
// differ), every other build returns hidden_sectors unchanged.
uint32_t volume_hidden_sectors(uint32_t hidden_sectors);

// Makes every change made so far on the target durable on the medium: the
// files written through the file services and the sectors written through
// the device. Called before a write that depends on earlier ones (before
// sector 0 points at the boot image file) and after sector 0. False when the
// medium reports that it could not.
bool flush_target();

// ---- Reading back from the medium ------------------------------------------
// The install's last step reads what it wrote from the medium itself, past
// every cache the build can pass (POSIX: a second descriptor with O_DIRECT,
// or the page cache dropped; Windows: a second handle without buffering;
// DOS: the absolute-sector services, which a disk cache may still answer).

// Opens the way to the medium; false when there is no medium to read back
// (a dry run), and the read-back is left out.
bool open_medium_reader();
// Reads count (at least 1) adjacent sectors from first from the medium into
// buf (count * 512 bytes, any alignment). False when the medium does not
// give them; never ends the process.
bool read_medium(uint32_t first, uint32_t count, void* buf);
void close_medium_reader();
// The part of a block of memory (bytes long) that read_medium fills best,
// in one request: its start, and in *usable its length, a whole number of
// sectors (POSIX and Windows: from an aligned address; DOS: within one
// 64 KiB page of physical memory).
uint8_t* medium_read_area(uint8_t* block, uint32_t bytes, uint32_t* usable);

// ---- File services on the target drive -------------------------------------
// Paths have the form "X:\NAME.EXT": the root directory of the drive whose
// letter stands first. Nothing is cached across calls: once a file is closed,
// its directory entry and its clusters are on the volume.

struct TFile;  // defined by each platform

// Creates a new empty file with a unique name "X:\000hhhh.TMP" in the root
// directory of drive_letter and writes its full path (NUL-terminated) to
// path_out, which has room for cap bytes. False when it cannot.
bool tfile_create_temp(char drive_letter, char* path_out, size_t cap);
// Opens an existing file for reading; null when it cannot.
TFile* tfile_open_read(const char* path);
// Creates (or truncates) a file and opens it for writing, like fopen "wb";
// null when it cannot.
TFile* tfile_open_write(const char* path);
// Reads up to n bytes at the current position; returns the count read.
uint32_t tfile_read(TFile* f, void* buf, uint32_t n);
// Writes n bytes at the current position, extending the file as needed.
// False when not every byte could be written (a full disk, a device error).
bool tfile_write(TFile* f, const void* buf, uint32_t n);
// Moves the position to pos from the start of the file.
bool tfile_seek(TFile* f, uint32_t pos);
// Tells that the new, still empty file f will grow to size bytes: a build
// whose allocator can places its first cluster where a run of clusters for
// all of it is free, so that writing its head first costs no contiguity.
// The POSIX services give its entry that size from its first write on (the
// entry names the run that the file's clusters are linked into), and make
// it end at its data at close when it was not written that far.
void tfile_expect_size(TFile* f, uint32_t size);
// Closes the file; false when what was written could not be committed.
bool tfile_close(TFile* f);
// Renames a file within the root directory; false when it cannot (for
// instance because the new name exists).
bool tfile_rename(const char* from, const char* to);
// True when this build's rename takes a free directory entry for the new
// name before it lets go of the old one (DOS): in a full root directory it
// fails, or loses the file.
bool tfile_rename_needs_free_entry();
// Deletes a file; false when it cannot. Where this program writes the FAT
// itself, the entry's removal reaches the medium before its clusters are
// freed: they are freed at the next flush_target (or close_target), which
// keeps one barrier between the two for every deletion before it.
bool tfile_remove(const char* path);
// Removes a file's directory entry and frees only the first free_count
// clusters of its chain (0: none), for an entry whose chain is not wholly
// its own; the rest stays allocated. False when it cannot (a build whose
// file system frees the whole chain with the entry, or an I/O error).
bool tfile_remove_entry(const char* path, uint32_t free_count);
// True where tfile_remove_entry can remove an entry alone (a build with a
// FAT writer of its own); false where the file system frees the whole chain
// with the entry.
bool tfile_can_remove_entry_alone();
// Frees the chain of count clusters from first, which no directory entry
// reaches (the caller found it lost, and ours): its last cluster ends the
// chain or links to a free cluster (what is left of a chain whose freeing
// was cut short). False when it cannot, and always in a build whose file
// services can free clusters only with an entry (tfile_can_free_chains
// false).
bool tfile_free_chain(uint32_t first, uint32_t count);
bool tfile_can_free_chains();
// Sets a file's attributes (0x01 read-only, 0x02 hidden, 0x04 system,
// 0x20 archive; 0 for none).
bool tfile_set_attr(const char* path, uint8_t attr);
// Finds the first directory entry that matches a wildcard pattern
// ("X:\*.QVA") under a DOS search attribute mask: of hidden, system and
// directory, an entry is found only when each one it has is in the mask.
// Writes the found name (no directory part) to name_out; false when nothing
// matches.
bool tfile_find_first(const char* pattern, uint8_t mask, char* name_out, size_t cap);

// ---- Free space of the target drive -----------------------------------------

// The free clusters of the drive's volume and the bytes in one of them, as
// the drive's own file system counts them; false when it cannot tell.
bool target_free_space(char drive_letter, uint32_t* free_clusters, uint32_t* cluster_bytes);
// Called when the retry with the old boot image files gone still finds no
// run of clusters that holds the boot image file of needed_bytes: a build
// that can tell more about the free space says it here, in one line.
void explain_no_contiguous_run(char drive_letter, uint32_t needed_bytes);

// ---- Messages ---------------------------------------------------------------
// Every text the core prints goes through say, with what kind of text it
// is; each build prints the kinds its own way.
//   Windows, DOS (src/cli/say_stdout.cpp): every kind to stdout as it
//     stands, line ends and all.
//   POSIX (src/cli/messages_posix.cpp): progress to stdout at once;
//     warnings and failures to stderr as "vorlaken: warning: TEXT" and
//     "vorlaken: TEXT", one line each; files on the target are named as
//     "image: NAME" instead of "X:\NAME".
enum class Say : uint8_t {
    progress,  // what the run is doing
    warning,   // something off that the run goes on past
    failure,   // why the run stops (or a line of detail on it)
};
void say(Say kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A failure that the Windows and DOS builds report through perror(text):
// the text, ": " and the current error number's text, on stderr. The POSIX
// build names what it concerns instead (about: a host file or a path on
// the target; null for none) and gives the cause, or when that is null the
// text with the current error number's text.
void say_error(const char* text, const char* about, const char* cause);

// ---- Progress ----------------------------------------------------------------
// Called once before the sections are copied and by the section copy after
// every piece it has written: done of the boot image file's total bytes
// are on their way. A build that shows
// progress (POSIX: src/cli/progress_posix.cpp) draws it; the others
// (src/install/progress_none.cpp) do nothing.
void show_copy_progress(uint32_t done, uint32_t total);

// ---- Host files --------------------------------------------------------------
// True when path names something that exists but is not a regular file (a
// directory, a FIFO, a device), which is never read as an application or a
// loader; false for a regular file and for a path that is not there.
bool host_path_is_special(const char* path);

// ---- Interruption ------------------------------------------------------------
// From hold_interruptions on, an interruption by the user or the system
// (Ctrl-C, a request to terminate) no longer ends the process at once: it
// waits until the core asks for it through pending_interruption, at a point
// where a half-done change can be taken back. pending_interruption gives the
// exit status the interruption asks for, 0 while there is none. Builds
// where the system ends the process by itself make both do nothing.
void hold_interruptions();
int pending_interruption();

// ---- Memory ------------------------------------------------------------
// Called once the application header block is in the boot image file: from
// then on only its first keep bytes (the fixed part and the section table)
// are read. A build short of memory gives the rest back; returns the block,
// which may have moved. Ends the process when it cannot.
uint8_t* shrink_header(uint8_t* header, uint32_t keep);
// The largest piece, in bytes and a whole number of sectors, in which the
// install copies a section into the boot image file: larger pieces mean
// fewer, longer writes, at the price of memory held during the copy.
uint32_t copy_piece_limit();

#endif
