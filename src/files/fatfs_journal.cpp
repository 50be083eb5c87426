// The sector journal of the POSIX file services (see fatfs_journal.h).
#include "files/fatfs_journal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "disk/device_posix.h"

namespace fatfs {
namespace {

// A kept sector: its key, and where its old content is in the pool. Two
// kinds of FAT sector keep no copy, because their content follows from
// their number: all zeros (free clusters, which an allocation changes by
// the hundred) and the middle of a chain of consecutive clusters (each entry
// names the next cluster, as in a file that is freed). Consecutive sectors
// of one kind share an entry, so the journal grows with the number of runs
// of clusters a call changes, not with their size.
struct JournalEntry {
    uint32_t key;    // a volume sector, or JOURNAL_FAT | sector within the FAT
    uint32_t data;   // index into the pool, or JOURNAL_ZERO or JOURNAL_CHAIN
    uint32_t count;  // sectors from key on (1 for a copy in the pool)
};
constexpr uint32_t JOURNAL_FAT = 0x80000000u;
constexpr uint32_t JOURNAL_ZERO = 0xFFFFFFFFu;
constexpr uint32_t JOURNAL_CHAIN = 0xFFFFFFFEu;

struct Journal {
    JournalEntry* entries;
    uint32_t count, capacity;
    uint8_t (*pool)[SECTOR_SIZE];
    uint32_t pool_count, pool_capacity;
    // Where FAT-relative sectors go back to: the copies that are written.
    uint32_t fat_start, first_copy, copy_count, fat_size;
    uint32_t entry_bytes;  // 2 or 4; 0 for 12-bit entries, kept as copies
} journal;

bool all_zero(const uint8_t* p) {
    for (uint32_t i = 0; i < SECTOR_SIZE; ++i)
        if (p[i] != 0) return false;
    return true;
}

bool is_kept(uint32_t key) {
    for (uint32_t i = journal.count; i-- > 0;) {
        const JournalEntry& e = journal.entries[i];
        if (key >= e.key && key - e.key < e.count) return true;
    }
    return false;
}

// FAT entry i of FAT sector (key without JOURNAL_FAT) in the middle of a
// chain: the number of the cluster after it.
uint32_t chain_value(uint32_t key, uint32_t i) { return (key & ~JOURNAL_FAT) * (SECTOR_SIZE / journal.entry_bytes) + i + 1; }

// Whether old is the FAT sector key in the middle of a chain of
// consecutive clusters.
bool is_chain(uint32_t key, const uint8_t* old) {
    if (!(key & JOURNAL_FAT) || journal.entry_bytes == 0) return false;
    for (uint32_t i = 0; i < SECTOR_SIZE / journal.entry_bytes; ++i) {
        const uint8_t* p = old + i * journal.entry_bytes;
        uint32_t value = journal.entry_bytes == 2 ? rd16(p) : rd32(p);
        if (value != chain_value(key, i)) return false;
    }
    return true;
}

// The old content of sector key + n of entry e.
const uint8_t* old_content(const JournalEntry& e, uint32_t n, uint8_t* buf) {
    if (e.data == JOURNAL_ZERO) {
        memset(buf, 0, SECTOR_SIZE);
    } else if (e.data == JOURNAL_CHAIN) {
        for (uint32_t i = 0; i < SECTOR_SIZE / journal.entry_bytes; ++i) {
            uint8_t* p = buf + i * journal.entry_bytes;
            if (journal.entry_bytes == 2)
                wr16(p, uint16_t(chain_value(e.key + n, i)));
            else
                wr32(p, chain_value(e.key + n, i));
        }
    } else {
        return journal.pool[e.data];
    }
    return buf;
}

// Keeps old as the content of key.
void keep(uint32_t key, const uint8_t* old) {
    uint32_t kind = all_zero(old) ? JOURNAL_ZERO : is_chain(key, old) ? JOURNAL_CHAIN : 0;
    bool zero = kind != 0;  // no copy
    if (zero && journal.count != 0) {
        JournalEntry& last = journal.entries[journal.count - 1];
        if (last.data == kind && key - last.key == last.count && (key & JOURNAL_FAT) == (last.key & JOURNAL_FAT)) {
            ++last.count;
            return;
        }
    }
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
    e.data = zero ? kind : journal.pool_count;
    e.count = 1;
    if (!zero) memcpy(journal.pool[journal.pool_count++], old, SECTOR_SIZE);
}

}  // namespace

void journal_begin() { journal.count = journal.pool_count = 0; }

void journal_set_fat(uint32_t fat_start, uint32_t first_copy, uint32_t copy_count, uint32_t fat_size,
                     uint32_t entry_bytes) {
    journal.entry_bytes = entry_bytes;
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
    for (uint32_t i = journal.count; i-- > 0;) {
        const JournalEntry& e = journal.entries[i];
        for (uint32_t n = 0; n < e.count; ++n) {
            uint8_t buf[SECTOR_SIZE];
            const uint8_t* old = old_content(e, n, buf);
            uint32_t key = e.key + n;
            if (key & JOURNAL_FAT) {
                for (uint32_t k = 0; k < journal.copy_count; ++k)
                    posix_dev_write(journal.fat_start + (journal.first_copy + k) * journal.fat_size + (key & ~JOURNAL_FAT), old);
            } else {
                posix_dev_write(key, old);
            }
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
