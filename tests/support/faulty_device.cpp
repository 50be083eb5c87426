// A failing device under the POSIX build, for the whole-program tests of what
// the install and the restore leave behind when the disk fails. Linked with
// --wrap so that every sector transfer of the sector device and of the file
// services passes through here.
//   VORLAKEN_FAIL_READ=N   the Nth sector read fails (1-based)
//   VORLAKEN_FAIL_WRITE=N  the Nth sector write fails
//   VORLAKEN_FAIL_FLUSH=N  the Nth flush fails
//   VORLAKEN_FAIL_STICKY=1 every transfer after the first failure fails too
//   VORLAKEN_COUNT_FILE=F  write "reads writes flushes" to F at exit
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

#include "posix_dev_real.h"


namespace {

struct Counter {
    const char* env;
    unsigned long fail_at = 0;
    unsigned long count = 0;
};
Counter reads{"VORLAKEN_FAIL_READ"}, writes{"VORLAKEN_FAIL_WRITE"}, flushes{"VORLAKEN_FAIL_FLUSH"};
bool sticky = false;
bool failed = false;
const char* count_file = nullptr;

void write_counts() {
    if (!count_file) return;
    if (FILE* f = fopen(count_file, "w")) {
        fprintf(f, "%lu %lu %lu\n", reads.count, writes.count, flushes.count);
        fclose(f);
    }
}

struct Setup {
    Setup() {
        for (Counter* c : {&reads, &writes, &flushes})
            if (const char* v = getenv(c->env)) c->fail_at = strtoul(v, nullptr, 10);
        sticky = getenv("VORLAKEN_FAIL_STICKY") != nullptr;
        count_file = getenv("VORLAKEN_COUNT_FILE");
        atexit(write_counts);
    }
} setup;

bool should_fail(Counter& c) {
    ++c.count;
    if ((c.fail_at != 0 && c.count == c.fail_at) || (sticky && failed)) {
        failed = true;
        errno = EIO;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {
bool __wrap__Z14posix_dev_readjPv(uint32_t sector, void* buf) {
    if (should_fail(reads)) return false;
    return __real__Z14posix_dev_readjPv(sector, buf);
}
bool __wrap__Z15posix_dev_writejPKv(uint32_t sector, const void* buf) {
    if (should_fail(writes)) return false;
    return __real__Z15posix_dev_writejPKv(sector, buf);
}
// A run of sectors counts as one transfer.
bool __wrap__Z18posix_dev_read_runjjPv(uint32_t sector, uint32_t count, void* buf) {
    if (should_fail(reads)) return false;
    return __real__Z18posix_dev_read_runjjPv(sector, count, buf);
}
bool __wrap__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf) {
    if (should_fail(writes)) return false;
    return __real__Z19posix_dev_write_runjjPKv(sector, count, buf);
}
bool __wrap__Z15posix_dev_flushv() {
    if (should_fail(flushes)) return false;
    return __real__Z15posix_dev_flushv();
}
}
