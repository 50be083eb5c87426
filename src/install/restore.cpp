#include <stdio.h>
#include <string.h>

#include "install/install.h"
#include "volume/fat.h"

bool delete_old_images(char drive_letter) {
    char pattern[] = "X:\\*.QVA";
    pattern[0] = drive_letter;
    char name[TARGET_PATH_SIZE];
    char path[TARGET_PATH_SIZE];
    // Every pass searches from the start again, since the directory has
    // changed. A file that cannot be deleted would be found again and again,
    // so the loop ends at the first one.
    while (tfile_find_first(pattern, BOOT_IMAGE_SEARCH_MASK, name, sizeof name)) {
        if (3 + strlen(name) + 1 > sizeof path) return false;
        memcpy(path, pattern, 3);
        strcpy(path + 3, name);
        tfile_set_attr(path, 0);
        if (!tfile_remove(path)) {
            printf("Unable to delete old boot image file %s\n", path);
            return false;
        }
    }
    return true;
}

ResultCode restore_boot_sector(char drive_letter) {
    char saved_path[] = "X:\\BOOTSECT.QVT";
    saved_path[0] = drive_letter;
    TFile* saved = tfile_open_read(saved_path);
    if (!saved) return RESULT_NO_BOOT_CODE;
    uint32_t got = tfile_read(saved, boot_sector_buffer, SECTOR_SIZE);
    tfile_close(saved);
    if (got != SECTOR_SIZE) {
        printf("Saved boot sector file %s is damaged (shorter than 512 bytes), boot sector not changed\n", saved_path);
        fatal_exit();
    }
    // The boot sector goes back first: should the write fail, the drive
    // still boots the installed loader, whose boot image file is still there.
    open_target(drive_letter);
    write_sector(0, boot_sector_buffer);
    close_target();
    if (!delete_old_images(drive_letter)) fatal_exit();
    return RESULT_OK;
}
