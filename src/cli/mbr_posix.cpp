/*
 * Checks and prepares the disk around a PATH@N target in the POSIX build. check_boot_mbr_target
 * refuses --mbr where it cannot work: a whole volume, a target posix_find_mount reports mounted, a
 * GPT disk, or a device that begins inside a backing file. warn_about_boot_path only prints
 * warnings and never stops the install. write_boot_mbr runs after the install, reads sector 0
 * again, checks that the partition table still matches the target, and then writes the boot code
 * and active flags. Every refusal or device error ends the program through fatal_exit.
 */
#include "cli/mbr_posix.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "disk/device_posix.h"
#include "disk/gpt.h"
#include "disk/mbr.h"

namespace {


// Prints the message with the path filled in and ends the program; [[noreturn]] lets the checks
// below go on without an else.
[[noreturn]] void refuse_boot_mbr(const char* format, const char* path) {
    say(Say::failure, format, path);
    fatal_exit();
}

}  // namespace

void check_boot_mbr_target(const PosixTarget* target) {
    char disk[PATH_MAX];
    int number = 0;
    // A whole-device target that posix_partition_of recognises as one partition gets a message
    // naming the disk and number to use instead, such as partition 2 of the disk becoming DISK@2.
    if (target->partition == 0 && target->block_device && posix_partition_of(target->path, disk, sizeof disk, &number)) {
        // A partition's own device: the disk's name is known, and so is
        // the partition's number on it.
        say(Say::failure, "--mbr writes the MBR of a partitioned disk, and %s is partition %d of %s: name it as %s@%d\n",
            target->path, number, disk, disk, number);
        fatal_exit();
    }
    // Any other whole-volume target has no partition entry to mark, so it gets the general
    // refusal.
    if (target->partition == 0)
        refuse_boot_mbr("--mbr writes the MBR of a partitioned disk: name the partition as %s@N\n", target->path);
    // Sector 0 of the disk is written too.
    MountSeen seen;
    if (posix_find_mount(target->path, 0, SECTOR_SIZE, false, &seen)) {
        posix_say_mounted(Say::failure, target->path, target->path, seen, "unmount it first");
        fatal_exit();
    }
    if (target->gpt)
        refuse_boot_mbr("--mbr is for MBR disks; %s has a GPT: it needs a GPT-aware boot MBR and the partition's "
                        "legacy-BIOS-bootable attribute\n",
                        target->path);
    // A nonzero device_start means this device begins inside a larger image, so its sector 0 is
    // not the image's sector 0.
    if (target->device_start != 0) {
        say(Say::failure, "--mbr would write sector 0 of %s, but a BIOS reads the MBR from its backing file, in which %s starts "
                          "at sector %lu\n",
                          target->path, target->path, (unsigned long)target->device_start);
        fatal_exit();
    }
}

void warn_about_boot_path(const PosixTarget* target) {
    // With no partition, there is no entry whose code or active flag could be missing.
    if (target->partition == 0) return;
    const char* path = target->path;
    int number = target->partition;
    // The GPT branch returns early so it never suggests --mbr, which check_boot_mbr_target refuses
    // on GPT disks.
    if (target->gpt) {
        if (!target->mbr_has_code)
            fprintf(stderr, "vorlaken: warning: the protective MBR of %s holds no boot code; a BIOS needs a GPT-aware one to "
                            "start partition %d\n", path, number);
        if (!target->bootable)
            fprintf(stderr, "vorlaken: warning: partition %d of %s lacks the legacy-BIOS-bootable attribute, so a GPT-aware "
                            "MBR will not start it\n", number, path);
        return;
    }
    if (!target->mbr_has_code)
        fprintf(stderr, "vorlaken: warning: the MBR of %s holds no boot code, so a BIOS will not start partition %d "
                        "(--mbr writes one)\n", path, number);
    if (!target->bootable)
        fprintf(stderr, "vorlaken: warning: partition %d of %s is not marked active, so an MBR will not start it "
                        "(--mbr marks it)\n", number, path);
}

// Our boot code into the disk's sector 0, partition N alone active. The
// sector is read afresh: everything but the code and the status bytes stays
// as the disk has it.
void write_boot_mbr(const PosixTarget* target) {
    posix_set_target(target->path, 0, 0);
    uint8_t sector[SECTOR_SIZE];
    if (!posix_dev_read(0, sector)) posix_device_failed("ReadFile on target device");
    // Partition numbers start at 1 and entries at 0, so partition 2 uses entry 1. The entry's
    // first_lba is relative to the device, so device_start is added before it is compared with
    // first_sector.
    MbrPartition* entry = partition_entry(sector, target->partition - 1);
    // The table the install was checked against must still be there.
    if (is_gpt_protective_mbr(sector) || !has_boot_signature(sector) || entry->type == 0 ||
        entry->first_lba.get() + target->device_start != target->first_sector) {
        say(Say::failure, "%s: the partition table changed during the install; MBR not written\n", target->path);
        fatal_exit();
    }
    memcpy(sector, builtin_mbr, MBR_CODE_LENGTH);
    // Every status byte is cleared first, so a partition that was active before loses the flag.
    for (int i = 0; i < MBR_PARTITION_COUNT; ++i) partition_entry(sector, i)->status = 0;
    entry->status = MBR_ACTIVE;
    say(Say::progress, "writing boot MBR, partition %d active...\n", target->partition);
    if (!posix_dev_write(0, sector)) posix_device_failed("WriteFile on target device");
    // The flush is what makes the sector durable when this function returns.
    if (!posix_dev_flush()) posix_device_failed("WriteFile on target device");
}
