// Sector device of the DOS build: DOS's absolute disk services on the
// logical drive. Which service carries a transfer depends on the DOS
// version: function 7305h from 7.10 (FAT32 drives need it), INT 25h/26h
// with a request packet from 4.0, and their register form before, which
// reaches only the first 65,535 sectors.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos_platform.h"
#include "platform.h"
#include "runtime/dosint.h"
#include "fat/fat.h"
#include "disk/hidden_sectors.h"

namespace {

// 0 for A, 1 for B, 2 for C, ...
uint8_t target_drive;
// Major * 100 + minor, taken when the device is opened.
unsigned dos_version;

// The version from which each service is used.
constexpr unsigned EXTENDED_ACCESS_VERSION = 710;  // INT 21h 7305h, volume locks
constexpr unsigned PACKET_FORM_VERSION = 400;      // INT 25h/26h with CX = FFFFh

// The request packet of 7305h and of the packet form of INT 25h/26h.
struct DiskIoPacket {
    le32 first_sector;     // 0
    le16 sector_count;     // 4
    le16 buffer_offset;    // 6
    le16 buffer_segment;   // 8
};
static_assert(sizeof(DiskIoPacket) == 10, "DiskIoPacket layout");

// 7305h's SI: bit 0 selects a write; bits 13 and 14 say the sectors hold
// ordinary file data.
constexpr uint16_t EXTENDED_READ = 0x6000;
constexpr uint16_t EXTENDED_WRITE = 0x6001;
// Lock permission bit 2: the lock a format takes, asked for around writes.
constexpr uint16_t LOCK_FOR_WRITE = 4;
// The register form takes a 16-bit sector number, FFFFh excluded.
constexpr uint32_t REGISTER_FORM_LAST_SECTOR = 0xFFFE;
// The most sectors one request carries: 64 KiB, what one DMA transfer of
// the floppy controller can reach, and what a 16-bit byte count holds.
constexpr uint32_t MAX_REQUEST_SECTORS = 0x10000u / SECTOR_SIZE;

char drive_letter_of_target() { return char('A' + target_drive); }

// Where DOS says the target's partition starts, asked at open.
PartitionStart partition_start;

// The device parameters of INT 21h 440Dh, CX = 0860h (get device
// parameters); 4860h gives the same for a FAT32 drive with the BPB's FAT32
// part behind. Only the fields up to the hidden sectors are read; DOS may
// fill more, hence the room.
struct DeviceParams {
    uint8_t special_functions;  // 0: bit 0 set asks for the BPB of the medium in the drive
    uint8_t device_type;        // 1
    le16 device_attributes;     // 2
    le16 cylinders;             // 4
    uint8_t media_type;         // 6
    le16 bytes_per_sector;      // 7: the BPB as DOS uses it
    uint8_t sectors_per_cluster;  // 9
    le16 reserved_sectors;      // 10
    uint8_t fat_count;          // 12
    le16 root_entries;          // 13
    le16 total_sectors_16;      // 15
    uint8_t media;              // 17
    le16 fat_size_16;           // 18
    le16 sectors_per_track;     // 20
    le16 heads;                 // 22
    le32 hidden_sectors;        // 24: sectors in front of the volume on its disk
    uint8_t rest[128];          // 28: the rest of the BPB and what follows
};
static_assert(offsetof(DeviceParams, hidden_sectors) == 24, "DeviceParams layout");

// Generic IOCTL for block devices came with DOS 3.20.
constexpr unsigned DEVICE_PARAMS_VERSION = 320;
constexpr uint8_t BPB_OF_MEDIUM = 0x01;

// The hidden sectors DOS uses for the drive: for a hard disk DOS takes them
// from the partition table when it builds the drive, not from the boot
// sector. False when DOS does not say.
bool dos_partition_start(uint32_t* first_sector) {
    if (dos_version < DEVICE_PARAMS_VERSION) return false;
    static const uint16_t categories[] = {0x0860, 0x4860};  // FAT12/16, FAT32 (DOS 7.10 on)
    for (uint16_t cx : categories) {
        if (cx == 0x4860 && dos_version < EXTENDED_ACCESS_VERSION) break;
        DeviceParams params;
        memset(&params, 0, sizeof params);
        params.special_functions = BPB_OF_MEDIUM;
        DosRegs r = dos_regs(0x440D);
        r.bx = uint16_t(target_drive + 1);
        r.cx = cx;
        r.dx = near_offset(&params);
        dos_int21(&r);
        if (!(r.flags & CARRY_FLAG)) {
            *first_sector = params.hidden_sectors.get();
            return true;
        }
    }
    return false;
}

// The volume lock only applies to hard disks; A and B are never locked.
bool lockable() { return target_drive > 1; }

void fill_packet(DiskIoPacket* packet, uint32_t sector, uint32_t count, const void* buf) {
    packet->first_sector.set(sector);
    packet->sector_count.set(uint16_t(count));
    packet->buffer_offset.set(near_offset(buf));
    packet->buffer_segment.set(data_segment());
}

[[noreturn]] void need_dos_4() {
    printf("need at least DOS version 4 to access partitions > 32MB\n");
    fatal_exit();
}

// Whether the target volume has more sectors than the register form of
// INT 25h/26h can number. DOS refuses that form outright on such a volume,
// whatever the sector, so a refused transfer is reported as what it is.
bool too_large_for_register_form() {
    DosRegs r = dos_regs(0x3600);  // free space: AX sectors per cluster, DX clusters
    r.dx = uint16_t(target_drive + 1);
    dos_int21(&r);
    if ((r.ax & 0xFFFF) == 0xFFFF) return false;  // no such drive
    return uint32_t(r.ax & 0xFFFF) * uint32_t(r.dx & 0xFFFF) > REGISTER_FORM_LAST_SECTOR;
}

// A transfer that DOS refused: nothing is retried, and the program stops
// before anything else is written. Locks taken for the transfer and at
// open are given back first, so the volume does not stay locked.
[[noreturn]] void transfer_failed(const char* what, uint32_t sector, const DosRegs& r, bool locked_for_write) {
    if (locked_for_write) unlock_volume();
    if (dos_version >= EXTENDED_ACCESS_VERSION) unlock_volume();
    printf("Sector %s failed on drive %c:, sector %lu, DOS error %04Xh\n", what, drive_letter_of_target(),
           (unsigned long)sector, unsigned(r.ax & 0xFFFF));
    fatal_exit();
}

}  // namespace

void lock_volume(uint16_t permissions) {
    if (!lockable()) return;
    DosRegs r = dos_regs(0x440D);
    r.bx = uint16_t(target_drive + 1);  // BH = 0: lock level 0
    r.cx = 0x084A;                      // disk category, lock logical volume
    r.dx = permissions;
    dos_int21(&r);
}

void unlock_volume() {
    if (!lockable()) return;
    DosRegs r = dos_regs(0x440D);
    r.bx = uint16_t(target_drive + 1);
    r.cx = 0x086A;  // disk category, unlock logical volume
    dos_int21(&r);
}

void open_target(char drive_letter) {
    target_drive = uint8_t(drive_letter - 'A');
    dos_version = dos_version_number;
    if (dos_version >= EXTENDED_ACCESS_VERSION) lock_volume(0);
    partition_start.known = dos_partition_start(&partition_start.first_sector);
}

void close_target() {
    if (dos_version >= EXTENDED_ACCESS_VERSION) unlock_volume();
}

// Like every message of this build, the warning goes to standard output.
uint32_t volume_hidden_sectors(uint32_t hidden_sectors) {
    return hidden_sectors_to_use(&partition_start, hidden_sectors, stdout);
}

// DOS function 0Dh (disk reset) writes every buffer DOS holds back to its
// disk; the files were committed as they were closed. Called between
// open_target and close_target, so on 7.10 inside the volume lock. It
// reports nothing.
bool flush_target() {
    DosRegs r = dos_regs(0x0D00);
    dos_int21(&r);
    return true;
}

namespace {

// count adjacent sectors (1 to MAX_REQUEST_SECTORS) between buf and the
// volume in one request, through the service this DOS version offers; buf
// must not cross a 64 KiB boundary. A write through the extended function
// takes the nested lock for formatting around the call. A failure ends the
// process, unless it is only reported (report_only: false comes back
// instead).
bool transfer(uint32_t sector, uint32_t count, const void* buf, bool write, bool report_only = false) {
    const char* what = write ? "write" : "read";
    DiskIoPacket packet;
    DosRegs r = dos_regs(0);
    if (dos_version >= EXTENDED_ACCESS_VERSION) {
        fill_packet(&packet, sector, count, buf);
        if (write) lock_volume(LOCK_FOR_WRITE);
        r.ax = 0x7305;
        r.cx = 0xFFFF;
        r.dx = uint16_t(target_drive + 1);
        r.si = write ? EXTENDED_WRITE : EXTENDED_READ;
        r.bx = near_offset(&packet);
        dos_int21(&r);
        if ((r.flags & CARRY_FLAG) && report_only) return false;
        if (r.flags & CARRY_FLAG) transfer_failed(what, sector, r, write);
        if (write) unlock_volume();
        return true;
    }
    if (dos_version >= PACKET_FORM_VERSION) {
        fill_packet(&packet, sector, count, buf);
        r.ax = target_drive;
        r.cx = 0xFFFF;
        r.bx = near_offset(&packet);
    } else {
        if (sector > REGISTER_FORM_LAST_SECTOR || count - 1 > REGISTER_FORM_LAST_SECTOR - sector) need_dos_4();
        r.ax = target_drive;
        r.cx = uint16_t(count);
        r.dx = uint16_t(sector);
        r.bx = near_offset(buf);
    }
    if (write)
        dos_int26(&r);
    else
        dos_int25(&r);
    if ((r.flags & CARRY_FLAG) && report_only) return false;
    if (dos_version < PACKET_FORM_VERSION && (r.flags & CARRY_FLAG) && too_large_for_register_form()) need_dos_4();
    if (r.flags & CARRY_FLAG) transfer_failed(what, sector, r, false);
    return true;
}

// Reads count sectors from first into buf in requests of up to 64 KiB,
// each into the part of buf up to its next 64 KiB boundary; a sector that
// would cross a boundary goes through sector_buffer, which lies where a
// transfer may reach. False when a request fails and report_only is set.
bool read_run(uint32_t first, uint32_t count, void* buf, bool report_only) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (count != 0) {
        uint32_t linear = uint32_t(data_segment()) * 16u + near_offset(out);
        uint32_t n = (0x10000u - (linear & 0xFFFFu)) / SECTOR_SIZE;  // whole sectors before the boundary
        if (n > count) n = count;
        if (n > MAX_REQUEST_SECTORS) n = MAX_REQUEST_SECTORS;
        if (n == 0) {
            if (!transfer(first, 1, sector_buffer, false, report_only)) return false;
            memcpy(out, sector_buffer, SECTOR_SIZE);
            n = 1;
        } else if (!transfer(first, n, out, false, report_only)) {
            return false;
        }
        first += n;
        count -= n;
        out += n * SECTOR_SIZE;
    }
    return true;
}

}  // namespace

void read_sector(uint32_t sector, void* buf) { transfer(sector, 1, buf, false); }

void read_sectors(uint32_t first, uint32_t count, void* buf) { read_run(first, count, buf, false); }

void write_sector(uint32_t sector, const void* buf) { transfer(sector, 1, buf, true); }

// The absolute-sector services are as far as a DOS program reaches: a disk
// cache (SMARTDRV) may still answer them. Disk reset (flush_target) has
// written its buffers back before.
bool open_medium_reader() { return true; }

bool read_medium(uint32_t first, uint32_t count, void* buf) { return read_run(first, count, buf, true); }

void close_medium_reader() {}

// The larger of the block's two parts on either side of a 64 KiB boundary
// of physical memory (a block crosses at most one): a read into it is one
// request, where read_run splits a read across the boundary into three.
uint8_t* medium_read_area(uint8_t* block, uint32_t bytes, uint32_t* usable) {
    uint32_t start = uint32_t(data_segment()) * 16u + near_offset(block);
    uint32_t boundary = (start | 0xFFFFu) + 1;  // the next one above start
    uint32_t below = boundary - start;
    if (below >= bytes) {
        *usable = bytes / SECTOR_SIZE * SECTOR_SIZE;
        return block;
    }
    uint32_t before = below / SECTOR_SIZE * SECTOR_SIZE;
    uint32_t after = (bytes - below) / SECTOR_SIZE * SECTOR_SIZE;
    if (before >= after) {
        *usable = before;
        return block + (below - before);
    }
    *usable = after;
    return block + below;
}

void* alloc_dma_safe(uint32_t size) {
    void* block = malloc(size);
    if (!block) {
        printf("out of heap space");
        fatal_exit();
    }
    uint32_t start = uint32_t(data_segment()) * 16u + near_offset(block);
    // A block that ends right at a boundary counts as crossing it.
    if ((start >> 16) == ((start + size) >> 16)) return block;
    // Keep this block while the next one is taken, so that the next one
    // lies elsewhere; then give it back.
    void* other = alloc_dma_safe(size);
    free(block);
    return other;
}
