// DOSMETER: the guest-side measurements of the DOS benchmark
// (tests/bench/dos_bench.py), timed by the PIT inside the guest, which at a
// fixed cycle count advances with the emulated instructions.
//
//   DOSMETER /T PROGRAM.EXE [arguments]   times the program's run, and
//       up to its first write of sector 0
//   DOSMETER /L LOGFILE PROGRAM.EXE [...] counts its absolute-sector
//       requests and file reads and writes, and writes the requests to
//       LOGFILE (8 bytes each: kind, 0, sector count, first sector);
//       untimed, since the hooks cost guest time themselves
//   DOSMETER /C SOURCE DEST               times a plain copy loop in pieces
//       of 32 KiB, what COPY does, written as guest code
//   DOSMETER /W D: NAME.EXT REPEAT        times REPEAT contiguity walks over
//       the file's clusters, as the install's placement check makes them,
//       and REPEAT times the same FAT reads alone
//   DOSMETER /D KIB                       times the digest the install takes
//       of KIB KiB of the boot image file as it writes it (digest_written,
//       in pieces of 32 KiB); the read-back takes the same once more
//
// Each prints one line starting with "@@": the figures, and the child's
// exit status. Built with the DOS build's runtime; /W links the FAT walk
// and /D the read-back's digest (the rest of the read-back is left out: its
// platform calls below do nothing).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fat/fat.h"
#include "fat/rootdir.h"
#include "install/verify.h"
#include "platform.h"
#include "runtime/dosint.h"
#include "../dos/run_child.h"

extern "C" {
void meter_install();
void meter_install_timing();
void meter_remove();
uint32_t meter_clock();
void meter_clock_start();
void meter_clock_stop();
extern uint32_t meter_counts[6];
extern uint16_t meter_logged;
extern uint32_t meter_sector0_clock;
extern uint8_t meter_log[];
}

namespace {

constexpr uint32_t COPY_PIECE = 32768;

[[noreturn]] void usage() {
    printf("usage: DOSMETER /T PROGRAM.EXE [args] | /L LOGFILE PROGRAM.EXE [args] | /C SOURCE DEST | "
           "/W D: NAME.EXT REPEAT | /D KIB\n");
    exit(255);
}

int timed_run(int argc, char** argv) {
    meter_clock_start();
    uint32_t start = meter_clock();
    int status = run_child_from("DOSMETER", 2, argc, argv, meter_install_timing, meter_remove);
    uint32_t clocks = meter_clock() - start;
    meter_clock_stop();
    uint32_t to_sector0 = meter_sector0_clock ? meter_sector0_clock - start : 0;
    printf("@@TIME clocks=%lu sector0=%lu status=%d\n", (unsigned long)clocks, (unsigned long)to_sector0, status);
    return status;
}

int counted_run(int argc, char** argv) {
    if (argc < 4) usage();
    int status = run_child_from("DOSMETER", 3, argc, argv, meter_install, meter_remove);
    printf("@@COUNT abs_reads=%lu abs_writes=%lu file_reads=%lu file_writes=%lu read_bytes=%lu written_bytes=%lu "
           "logged=%u status=%d\n",
           (unsigned long)meter_counts[0], (unsigned long)meter_counts[1], (unsigned long)meter_counts[2],
           (unsigned long)meter_counts[3], (unsigned long)meter_counts[4], (unsigned long)meter_counts[5],
           unsigned(meter_logged), status);
    FILE* log = fopen(argv[2], "wb");
    if (!log || fwrite(meter_log, 8, meter_logged, log) != meter_logged || fclose(log) != 0) {
        printf("DOSMETER: cannot write %s\n", argv[2]);
        return 255;
    }
    return status;
}

// INT 21h with a handle and a buffer; the carry flag gives -1.
long dos_transfer(uint16_t ax, uint16_t handle, void* buf, uint16_t count) {
    DosRegs r = dos_regs(ax);
    r.bx = handle;
    r.cx = count;
    r.dx = near_offset(buf);
    dos_int21(&r);
    return (r.flags & CARRY_FLAG) ? -1 : long(r.ax & 0xFFFF);
}

int copy_loop(int argc, char** argv) {
    if (argc != 4) usage();
    uint8_t* buf = static_cast<uint8_t*>(malloc(COPY_PIECE));
    if (!buf) {
        printf("DOSMETER: no room for the copy buffer\n");
        return 255;
    }
    meter_clock_start();
    uint32_t start = meter_clock();
    DosRegs r = dos_regs(0x3D00);  // open for reading
    r.dx = near_offset(argv[2]);
    dos_int21(&r);
    uint16_t in = uint16_t(r.ax);
    bool failed = r.flags & CARRY_FLAG;
    r = dos_regs(0x3C00);  // create
    r.dx = near_offset(argv[3]);
    dos_int21(&r);
    uint16_t out = uint16_t(r.ax);
    failed |= r.flags & CARRY_FLAG;
    uint32_t bytes = 0;
    while (!failed) {
        long n = dos_transfer(0x3F00, in, buf, uint16_t(COPY_PIECE));
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        failed = dos_transfer(0x4000, out, buf, uint16_t(n)) != n;
        bytes += uint32_t(n);
    }
    dos_transfer(0x3E00, in, nullptr, 0);
    dos_transfer(0x3E00, out, nullptr, 0);
    uint32_t clocks = meter_clock() - start;
    meter_clock_stop();
    printf("@@COPY clocks=%lu bytes=%lu status=%d\n", (unsigned long)clocks, (unsigned long)bytes, failed ? 1 : 0);
    return failed ? 1 : 0;
}

uint8_t walk_drive;  // 0 for A
uint32_t walk_requests;

bool read_run(uint32_t first, uint32_t count, void* buf) {
    ++walk_requests;
    struct {
        le32 first;
        le16 count;
        le16 offset, segment;
    } packet;
    packet.first.set(first);
    packet.count.set(uint16_t(count));
    packet.offset.set(near_offset(buf));
    packet.segment.set(data_segment());
    DosRegs r = dos_regs(0x7305);
    r.bx = near_offset(&packet);
    r.cx = 0xFFFF;
    if (dos_version_number >= 710) {
        r.dx = uint16_t(walk_drive + 1);
        r.si = 0x6000;
        dos_int21(&r);
    } else {
        r.ax = walk_drive;
        dos_int25(&r);
    }
    return !(r.flags & CARRY_FLAG);
}

// The first cluster and size of the root directory entry named key (on
// FAT32: in the root's first cluster); false when there is none.
bool find_entry(const char* key, uint32_t* first, uint32_t* size) {
    const uint8_t* boot = boot_sector_buffer;
    const BiosParamBlock* bpb = bpb_of(boot);
    uint32_t fats = uint32_t(bpb->fat_count) * fat_size_sectors(boot);
    uint32_t sector = bpb->reserved_sectors.get() + fats, count = root_dir_sectors(boot);
    if (volume_fat_kind == FatKind::FAT32) {
        sector += (bpb->root_cluster.get() - 2) * bpb->sectors_per_cluster;
        count = bpb->sectors_per_cluster;
    }
    for (uint32_t s = 0; s < count; ++s) {
        if (!read_run(sector + s, 1, sector_buffer)) return false;
        for (uint32_t e = 0; e < SECTOR_SIZE; e += 32) {
            const uint8_t* entry = sector_buffer + e;
            if (entry[0] == 0) return false;
            if (memcmp(entry, key, 11) != 0) continue;
            *first = uint32_t(rd16(entry + 20)) << 16 | rd16(entry + 26);
            *size = rd32(entry + 28);
            return true;
        }
    }
    return false;
}

int walk(int argc, char** argv) {
    if (argc != 5) usage();
    walk_drive = uint8_t((argv[2][0] & ~0x20) - 'A');
    char key[12];
    memset(key, ' ', 11);
    const char* dot = strchr(argv[3], '.');
    size_t base = dot ? size_t(dot - argv[3]) : strlen(argv[3]);
    memcpy(key, argv[3], base < 8 ? base : 8);
    if (dot) memcpy(key + 8, dot + 1, strlen(dot + 1) < 3 ? strlen(dot + 1) : 3);
    unsigned repeat = 0;
    if (sscanf(argv[4], "%u", &repeat) != 1) usage();
    if (!read_run(0, 1, boot_sector_buffer)) return 1;
    volume_fat_kind = fat_kind(boot_sector_buffer);
    uint32_t first, size;
    if (!find_entry(key, &first, &size)) {
        printf("DOSMETER: no %s on %c:\n", argv[3], argv[2][0]);
        return 1;
    }
    uint32_t cluster_bytes = uint32_t(bpb_of(boot_sector_buffer)->sectors_per_cluster) * SECTOR_SIZE;
    uint32_t expected = (size + cluster_bytes - 1) / cluster_bytes;
    uint32_t clusters = data_cluster_count(boot_sector_buffer);
    uint32_t fat_start = active_fat_start(boot_sector_buffer), fat_sectors = fat_size_sectors(boot_sector_buffer);

    // The walk as count_contiguous_clusters makes it.
    meter_clock_start();
    walk_requests = 0;
    uint32_t start = meter_clock();
    uint32_t run_length = 0;
    for (unsigned i = 0; i < repeat; ++i) {
        FatRun run;
        begin_fat_run(run, fat_start, fat_sectors, first, expected);
        fat_run_byte(run, 0);
        run_length = 1 + fat_run_linked_count(run, first, clusters + 1);
    }
    uint32_t walk_clocks = meter_clock() - start;
    uint32_t requests = walk_requests;

    // Its reads alone: the same requests, in the same order, into the
    // walk's own buffer (idle between walks; the heap keeps its room for
    // the copy loop's 32 KiB).
    uint8_t* scratch = fat_run_buffer;
    start = meter_clock();
    for (unsigned i = 0; i < repeat; ++i) {
        FatRun run;
        begin_fat_run(run, fat_start, fat_sectors, first, expected);
        fat_run_byte(run, 0);
        for (uint32_t s = run.ahead_first; s <= run.ahead_last; s += FAT_RUN_SECTORS) {
            uint32_t n = run.ahead_last - s + 1 < FAT_RUN_SECTORS ? run.ahead_last - s + 1 : FAT_RUN_SECTORS;
            read_run(fat_start + s, n, scratch);
        }
    }
    uint32_t read_clocks = meter_clock() - start;
    meter_clock_stop();
    printf("@@WALK clocks=%lu read_clocks=%lu repeat=%lu clusters=%lu requests=%lu kind=%u\n",
           (unsigned long)walk_clocks, (unsigned long)read_clocks, (unsigned long)repeat, (unsigned long)run_length,
           (unsigned long)(requests / (repeat ? repeat : 1)), unsigned(volume_fat_kind));
    return 0;
}

int digest(int argc, char** argv) {
    unsigned kib = 0;
    if (argc != 3 || sscanf(argv[2], "%u", &kib) != 1) usage();
    uint8_t* buf = static_cast<uint8_t*>(malloc(COPY_PIECE));
    if (!buf) {
        printf("DOSMETER: no room for the buffer\n");
        return 255;
    }
    for (uint32_t i = 0; i < COPY_PIECE; ++i) buf[i] = uint8_t(i * 7 + (i >> 9));
    uint32_t bytes = uint32_t(kib) * 1024u;
    meter_clock_start();
    uint32_t start = meter_clock();
    begin_written_digest(bytes);
    for (uint32_t done = 0; done < bytes; done += COPY_PIECE)
        digest_written(buf, bytes - done < COPY_PIECE ? bytes - done : COPY_PIECE);
    uint32_t clocks = meter_clock() - start;
    meter_clock_stop();
    printf("@@DIGEST clocks=%lu bytes=%lu\n", (unsigned long)clocks, (unsigned long)bytes);
    return 0;
}

}  // namespace

// What the read-back calls beyond the digest; /D never reaches them.
void fatal_exit() { exit(1); }
void say(Say, const char*, ...) {}
bool read_medium(uint32_t, uint32_t, void*) { return false; }
bool open_medium_reader() { return false; }
void close_medium_reader() {}
uint8_t* medium_read_area(uint8_t* block, uint32_t bytes, uint32_t* usable) {
    *usable = bytes;
    return block;
}
bool flush_target() { return true; }
void write_sector(uint32_t, const void*) {}
void make_name_key(const char*, char* key) { memset(key, ' ', 11); }
void walk_root_directory(bool (*)(const DirEntry*, void*), void*) {}
uint32_t copy_piece_limit() { return COPY_PIECE; }

// The FAT walk reads through these.
void read_sector(uint32_t sector, void* buf) { read_run(sector, 1, buf); }
void read_sectors(uint32_t first, uint32_t count, void* buf) { read_run(first, count, buf); }

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') usage();
    switch (argv[1][1] & ~0x20) {
    case 'T': return argc < 3 ? (usage(), 255) : timed_run(argc, argv);
    case 'L': return counted_run(argc, argv);
    case 'C': return copy_loop(argc, argv);
    case 'W': return walk(argc, argv);
    case 'D': return digest(argc, argv);
    default: usage();
    }
}
