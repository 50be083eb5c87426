// The POSIX build with its sector transfers counted by phase of the install,
// for the benchmarks. Linked with --wrap around the sector device, the
// placement check and posix_dev_*, so that each transfer is booked to the
// phase it happens in:
//   placement  everything inside locate_contiguous_file
//   boot       read_sector(s) and write_sector outside it (sector 0)
//   files      every other transfer: the file services on the volume
// VORLAKEN_PHASE_FILE=F writes one line per phase to F at exit:
//   "<phase> <sectors read> <reads> <sectors written> <writes> <flushes>"
// where a read or write is one call and a run of k sectors counts k sectors,
// and then "peak <KiB>": the process's peak resident size (VmHWM). Unlike
// the maximum resident size that a parent learns through wait4, it starts
// afresh at exec and so does not include the parent's own memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "posix_dev_real.h"

extern "C" {
void __real__Z11read_sectorjPv(uint32_t sector, void* buf);
void __real__Z12read_sectorsjjPv(uint32_t first, uint32_t count, void* buf);
void __real__Z12write_sectorjPKv(uint32_t sector, const void* buf);
int32_t __real__Z22locate_contiguous_filePKcPKhj(const char* path, const uint8_t* boot_sector, uint32_t size);
}

namespace {

enum Phase { FILES, PLACEMENT, BOOT, PHASES };
const char* const phase_names[PHASES] = {"files", "placement", "boot"};

struct Counts {
    unsigned long sectors_read, reads, sectors_written, writes, flushes;
} counts[PHASES];

Phase phase = FILES;
const char* phase_file = nullptr;

// VmHWM of /proc/self/status in KiB; 0 when it cannot be read.
unsigned long peak_kib() {
    unsigned long kib = 0;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "VmHWM:", 6) == 0) kib = strtoul(line + 6, nullptr, 10);
        fclose(f);
    }
    return kib;
}

void write_counts() {
    if (!phase_file) return;
    if (FILE* f = fopen(phase_file, "w")) {
        for (int p = 0; p < PHASES; ++p)
            fprintf(f, "%s %lu %lu %lu %lu %lu\n", phase_names[p], counts[p].sectors_read, counts[p].reads,
                    counts[p].sectors_written, counts[p].writes, counts[p].flushes);
        fprintf(f, "peak %lu\n", peak_kib());
        fclose(f);
    }
}

struct Setup {
    Setup() {
        phase_file = getenv("VORLAKEN_PHASE_FILE");
        atexit(write_counts);
    }
} setup;

// Books the transfers of one call to `p`, unless a phase that encloses it
// (the placement check) is already running.
struct InPhase {
    Phase saved;
    explicit InPhase(Phase p) : saved(phase) {
        if (phase == FILES) phase = p;
    }
    ~InPhase() { phase = saved; }
};

}  // namespace

extern "C" {
bool __wrap__Z14posix_dev_readjPv(uint32_t sector, void* buf) {
    ++counts[phase].reads;
    ++counts[phase].sectors_read;
    return __real__Z14posix_dev_readjPv(sector, buf);
}
bool __wrap__Z15posix_dev_writejPKv(uint32_t sector, const void* buf) {
    ++counts[phase].writes;
    ++counts[phase].sectors_written;
    return __real__Z15posix_dev_writejPKv(sector, buf);
}
bool __wrap__Z18posix_dev_read_runjjPv(uint32_t sector, uint32_t count, void* buf) {
    ++counts[phase].reads;
    counts[phase].sectors_read += count;
    return __real__Z18posix_dev_read_runjjPv(sector, count, buf);
}
bool __wrap__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf) {
    ++counts[phase].writes;
    counts[phase].sectors_written += count;
    return __real__Z19posix_dev_write_runjjPKv(sector, count, buf);
}
bool __wrap__Z15posix_dev_flushv() {
    ++counts[phase].flushes;
    return __real__Z15posix_dev_flushv();
}
void __wrap__Z11read_sectorjPv(uint32_t sector, void* buf) {
    InPhase in(BOOT);
    __real__Z11read_sectorjPv(sector, buf);
}
void __wrap__Z12read_sectorsjjPv(uint32_t first, uint32_t count, void* buf) {
    InPhase in(BOOT);
    __real__Z12read_sectorsjjPv(first, count, buf);
}
void __wrap__Z12write_sectorjPKv(uint32_t sector, const void* buf) {
    InPhase in(BOOT);
    __real__Z12write_sectorjPKv(sector, buf);
}
int32_t __wrap__Z22locate_contiguous_filePKcPKhj(const char* path, const uint8_t* boot_sector, uint32_t size) {
    InPhase in(PLACEMENT);
    return __real__Z22locate_contiguous_filePKcPKhj(path, boot_sector, size);
}
}
