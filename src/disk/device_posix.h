// src/disk: the sector devices of each platform (POSIX image files and block
// devices, the Windows raw volume), the POSIX dry-run overlay and medium
// reader, the MBR and GPT partition tables, and where a partition really
// starts. They implement the sector device of platform.h and may use
// src/fat; nothing in src/install or src/cli is used from here. In the POSIX
// build the device (this file) owns the target's one descriptor; the sector
// device (sector_device_posix.cpp), the overlay and the medium reader use it.
//
// The POSIX target: an image file or a block device, and where in it the FAT
// volume lies. Both the sector device and the file services on the target
// read and write through posix_dev_read/posix_dev_write, so that what the
// placement check reads is exactly what the file services wrote.
#ifndef VORLAKEN_DEVICE_POSIX_H
#define VORLAKEN_DEVICE_POSIX_H

#include "base.h"

// Names the target for the rest of the run: path of the image or device, the
// byte offset of the volume inside it and its length in bytes (0: to the end).
// Nothing is opened yet.
void posix_set_target(const char* path, uint64_t volume_offset, uint64_t volume_length);

// The partition's real start on its disk, in sectors, when the target is a
// partition (PATH@N, or a partition's own block device); whole images and
// devices never call it, so their volumes keep the hidden sectors that their
// BIOS parameter block gives.
void posix_set_partition_start(uint32_t first_sector);

// The run only reads the target (--info, --dry-run): from now on it is
// opened read-only, needs read access only, and shares its lock with other
// readers. Call before the target is first opened.
void posix_dev_read_only();
bool posix_dev_is_read_only();

// Opens the target if it is not open yet (for reading and writing, unless
// posix_dev_read_only was called), and keeps writing runs off it to the end
// of the process: a file or device is locked (flock: exclusive for a
// writer, shared for a reader; EWOULDBLOCK while another run holds it the
// other way), and a writer opens a block device exclusively too (EBUSY while
// another writer has it, or it is mounted). False (errno set) when it
// cannot be opened.
bool posix_dev_open();

// One 512-byte sector of the volume. False on an I/O error, a short transfer
// or a sector beyond the volume's end; errno tells why.
bool posix_dev_read(uint32_t sector, void* buf);
bool posix_dev_write(uint32_t sector, const void* buf);

// count consecutive sectors from sector on, in one transfer: the file
// services move file data in long runs. Same failures as above.
bool posix_dev_read_run(uint32_t sector, uint32_t count, void* buf);
bool posix_dev_write_run(uint32_t sector, uint32_t count, const void* buf);

// Sector transfers done so far, for the benchmarks and tests.
extern uint32_t posix_dev_read_count;
extern uint32_t posix_dev_write_count;

// Prints "<target>: <what failed>: <strerror of errno>" and ends the
// process: the report of every device failure. operation is "read",
// "write" or "open".
[[noreturn]] void posix_device_failed(const char* operation);

// Set once the volume's sector 0 has been written in this run: an
// interruption from then on leaves the new boot sector in place.
extern bool posix_boot_sector_written;

// The path of the target, as the user named it (null before
// posix_set_target).
const char* posix_dev_path();

// The descriptor of the open target (-1 while it is not open), and the
// byte offset of the volume in it: what the medium reader reads beside.
int posix_dev_fd();
uint64_t posix_dev_volume_offset();

// The dry run: the target is opened read-only (without a lock, so that it
// may be looked at while another program holds it) and the overlay
// (overlay_posix.h) keeps every write in memory from now on. Ends the
// process when the target cannot be opened.
void posix_dev_begin_dry_run(const char* path, uint64_t volume_offset, uint64_t volume_length);
// Takes the overlay away again: what it kept is dropped (for tests).
void posix_dev_end_dry_run();
// One sector of the target itself, beneath the overlay; false when it
// cannot be read.
bool posix_dev_read_beneath(uint32_t sector, void* buf);

// Makes every write so far durable (fdatasync); false on failure.
bool posix_dev_flush();

// Asks the system to start writing back what was written so far, without
// waiting for it: no barrier, only less for the next barrier to wait for.
// Does nothing where the system has no such request or the target refuses
// it.
void posix_dev_start_writeback();

#endif
