// The POSIX file services' access to the volume's sectors, with an undo
// journal: each public call starts a journal, every directory, FSInfo and
// FAT sector keeps its old content before the call first overwrites it, and
// a failing transfer puts the kept sectors back, newest first, before it
// ends the process. File data needs no journal: it only ever goes to
// clusters that the FAT does not yet link to the file, or to the file's own.
#ifndef VORLAKEN_FATFS_JOURNAL_H
#define VORLAKEN_FATFS_JOURNAL_H

#include "base.h"

namespace fatfs {

// Starts the journal of a call; nothing is kept yet.
void journal_begin();
// Where FAT-relative sectors go back to: the FAT copies that are written,
// first_copy .. first_copy + copy_count - 1, each fat_size sectors long from
// fat_start; entry_bytes is the size of a FAT entry (2 or 4; 0 for 12 bits).
void journal_set_fat(uint32_t fat_start, uint32_t first_copy, uint32_t copy_count, uint32_t fat_size,
                     uint32_t entry_bytes);

// Keeps old (512 bytes) as what sector fat_sector of the FAT held before the
// call; the caller keeps each sector once.
void journal_keep_fat(uint32_t fat_sector, const uint8_t* old);

// Puts back what this call changed and ends the process with the device
// failure report of operation.
[[noreturn]] void io_failed(const char* operation);

// Transfers that end the process (after the undo) when they fail.
void dev_read(uint32_t sector, void* buf);
void dev_read_run(uint32_t sector, uint32_t count, void* buf);
// File data: no journal.
void dev_write_data(uint32_t sector, const void* buf);
void dev_write_data_run(uint32_t sector, uint32_t count, const void* buf);
// A directory or FSInfo sector whose content before the write is old:
// journalled first (old is kept unless the call kept the sector already).
void dev_write_meta_known(uint32_t sector, const void* old, const void* buf);
// count consecutive sectors of every written FAT copy from FAT-relative
// sector on, after journal_keep_fat of each.
void dev_write_fat_run(uint32_t fat_sector, uint32_t count, const void* buf);

// Grows an array of element size bytes to hold one more; false when the
// memory cannot be had.
bool grow(void** array, uint32_t* capacity, uint32_t count, size_t size);

}  // namespace fatfs

#endif
