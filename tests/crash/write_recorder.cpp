// The POSIX build with every change to the target written to a log, for the
// crash-point tests (tests/crash). Linked with --wrap so that every sector
// transfer of the sector device and of the file services passes through
// here; reads pass straight through.
//   VORLAKEN_WRITE_LOG=F  append one record per write and per flush to F
//
// Log records, little-endian:
//   'W' u32 sector  u32 count  count * 512 bytes   sectors written (volume-relative)
//   'F'                                            a flush: everything before it is durable
// A record is appended only after the write it describes has succeeded, and
// the log is written with write(2) straight away, so a process that is
// killed leaves a log that ends with its last completed write.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../support/posix_dev_real.h"


namespace {

int log_fd = -2;  // -2: not opened yet, -1: no log wanted

int log_file() {
    if (log_fd == -2) {
        const char* path = getenv("VORLAKEN_WRITE_LOG");
        log_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    return log_fd;
}

// Writes all of len bytes, or stops the process: a log with a hole would
// describe states that never existed.
void put(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = write(log_fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(99);
        p += n;
        len -= size_t(n);
    }
}

void record_write(uint32_t sector, uint32_t count, const void* data) {
    if (log_file() < 0) return;
    int saved = errno;
    uint8_t head[9] = {'W'};
    for (int i = 0; i < 4; ++i) {
        head[1 + i] = uint8_t(sector >> (8 * i));
        head[5 + i] = uint8_t(count >> (8 * i));
    }
    put(head, sizeof head);
    put(data, size_t(count) * SECTOR_SIZE);
    errno = saved;
}

void record_flush() {
    if (log_file() < 0) return;
    int saved = errno;
    put("F", 1);
    errno = saved;
}

}  // namespace

extern "C" {
bool __wrap__Z14posix_dev_readjPv(uint32_t sector, void* buf) { return __real__Z14posix_dev_readjPv(sector, buf); }
bool __wrap__Z18posix_dev_read_runjjPv(uint32_t sector, uint32_t count, void* buf) {
    return __real__Z18posix_dev_read_runjjPv(sector, count, buf);
}
bool __wrap__Z15posix_dev_writejPKv(uint32_t sector, const void* buf) {
    bool ok = __real__Z15posix_dev_writejPKv(sector, buf);
    if (ok) record_write(sector, 1, buf);
    return ok;
}
bool __wrap__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf) {
    bool ok = __real__Z19posix_dev_write_runjjPKv(sector, count, buf);
    if (ok && count > 0) record_write(sector, count, buf);
    return ok;
}
bool __wrap__Z15posix_dev_flushv() {
    bool ok = __real__Z15posix_dev_flushv();
    if (ok) record_flush();
    return ok;
}
}
