// The sector journal of the POSIX file services (see fatfs_journal.h).
#include "volume/fatfs_journal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "volume/device_posix.h"

namespace fatfs {
namespace {

// A kept sector: its key, and where its old content is in the pool; a sector
// that was all zeros (the FAT sectors of free clusters, which a large
// allocation changes by the hundred) keeps no copy, so the journal stays
// small however large the file grows.
struct JournalEntry {
    uint32_t key;   // a volume sector, or JOURNAL_FAT | sector within the FAT
    uint32_t data;  // index into the pool, or JOURNAL_ZERO
};
constexpr uint32_t JOURNAL_FAT = 0x80000000u;
constexpr uint32_t JOURNAL_ZERO = 0xFFFFFFFFu;

struct Journal {
    JournalEntry* entries;
    uint32_t count, capacity;
    uint8_t (*pool)[SECTOR_SIZE];
    uint32_t pool_count, pool_capacity;
    // Where FAT-relative sectors go back to: the copies that are written.
    uint32_t fat_start, first_copy, copy_count, fat_size;
} journal;

bool all_zero(const uint8_t* p) {
    for (uint32_t i = 0; i < SECTOR_SIZE; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool is_kept(uint32_t key) {
    for (uint32_t i = journal.count; i-- > 0;)
        if (journal.entries[i].key == key) return true;
    return false;
}

// Keeps old as the content of key.
void keep(uint32_t key, const uint8_t* old) {
    bool zero = all_zero(old);
    void* entries = journal.entries;
    void* pool = journal.pool;
    bool ok = grow(&entries, &journal.capacity, journal.count, sizeof(JournalEntry));
    journal.entries = static_cast<JournalEntry*>(entries);
    if (ok && !zero) {
        ok = grow(&pool, &journal.pool_capacity, journal.pool_count, SECTOR_SIZE);
        journal.pool = static_cast<uint8_t(*)[SECTOR_SIZE]>(pool);
    }
    if (!ok) {
        errno = ENOMEM;
        io_failed("WriteFile on target device");
    }
    JournalEntry& e = journal.entries[journal.count++];
    e.key = key;
    e.data = zero ? JOURNAL_ZERO : journal.pool_count;
    if (!zero) memcpy(journal.pool[journal.pool_count++], old, SECTOR_SIZE);
}

}  // namespace

void journal_begin() { journal.count = journal.pool_count = 0; }

void journal_set_fat(uint32_t fat_start, uint32_t first_copy, uint32_t copy_count, uint32_t fat_size) {
    journal.fat_start = fat_start;
    journal.first_copy = first_copy;
    journal.copy_count = copy_count;
    journal.fat_size = fat_size;
}

void journal_keep_fat(uint32_t fat_sector, const uint8_t* old) { keep(JOURNAL_FAT | fat_sector, old); }

[[noreturn]] void io_failed(const char* operation) {
    int code = errno;
    // Put back what this call changed; a device that keeps failing cannot
    // be helped, and the message below still names the first failure.
    static const uint8_t zeros[SECTOR_SIZE] = {};
    for (uint32_t i = journal.count; i-- > 0;) {
        const JournalEntry& e = journal.entries[i];
        const uint8_t* old = e.data == JOURNAL_ZERO ? zeros : journal.pool[e.data];
        if (e.key & JOURNAL_FAT) {
            for (uint32_t k = 0; k < journal.copy_count; ++k)
                posix_dev_write(journal.fat_start + (journal.first_copy + k) * journal.fat_size + (e.key & ~JOURNAL_FAT), old);
        } else {
            posix_dev_write(e.key, old);
        }
    }
    journal.count = journal.pool_count = 0;
    errno = code;
    posix_device_failed(operation);
}

void dev_read(uint32_t sector, void* buf) {
    if (!posix_dev_read(sector, buf)) io_failed("ReadFile on target device");
}

void dev_read_run(uint32_t sector, uint32_t count, void* buf) {
    if (!posix_dev_read_run(sector, count, buf)) io_failed("ReadFile on target device");
}

void dev_write_data(uint32_t sector, const void* buf) {
    if (!posix_dev_write(sector, buf)) io_failed("WriteFile on target device");
}

void dev_write_data_run(uint32_t sector, uint32_t count, const void* buf) {
    if (!posix_dev_write_run(sector, count, buf)) io_failed("WriteFile on target device");
}

void dev_write_meta_known(uint32_t sector, const void* old, const void* buf) {
    if (!is_kept(sector)) keep(sector, static_cast<const uint8_t*>(old));
    if (!posix_dev_write(sector, buf)) io_failed("WriteFile on target device");
}

void dev_write_fat_run(uint32_t fat_sector, uint32_t count, const void* buf) {
    for (uint32_t k = 0; k < journal.copy_count; ++k) {
        uint32_t at = journal.fat_start + (journal.first_copy + k) * journal.fat_size + fat_sector;
        bool ok = count == 1 ? posix_dev_write(at, buf) : posix_dev_write_run(at, count, buf);
        if (!ok) io_failed("WriteFile on target device");
    }
}

bool grow(void** array, uint32_t* capacity, uint32_t count, size_t size) {
    if (count < *capacity) return true;
    uint32_t grown = *capacity ? *capacity * 2 : 64;
    void* p = realloc(*array, size_t(grown) * size);
    if (!p) return false;
    *array = p;
    *capacity = grown;
    return true;
}

}  // namespace fatfs
