#include "install/loader_image.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader_layout.h"
#include "platform.h"

char alternate_loader_path[ALTERNATE_LOADER_PATH_SIZE];
uint8_t* loader_image;
uint32_t loader_size;

namespace {

// The built-in loader is copied afresh for every attempt, since the install
// fills its boot sector in place.
uint8_t builtin_buffer[1024];
static_assert(sizeof builtin_buffer % SECTOR_SIZE == 0, "whole sectors");

[[noreturn]] void refuse_loader(FILE* file, const char* format, const char* path) {
    say(Say::failure, format, path);
    if (file) fclose(file);
    fatal_exit();
}

}  // namespace

void load_disk_loader(const char* alternate_path) {
    // The retry after -6 loads the loader again; give back the first copy.
    if (loader_image && loader_image != builtin_buffer) free(loader_image);
    loader_image = nullptr;
    if (alternate_path[0] == '\0') {
        static_assert(sizeof builtin_buffer >= 944, "built-in loader fits");
        memset(builtin_buffer, 0, sizeof builtin_buffer);
        memcpy(builtin_buffer, builtin_loader, builtin_loader_length <= sizeof builtin_buffer ? builtin_loader_length : sizeof builtin_buffer);
        loader_image = builtin_buffer;
        loader_size = round_up_512(builtin_loader_length);
        return;
    }
    // Reading a FIFO or a device would wait for ever or take junk.
    if (host_path_is_special(alternate_path))
        refuse_loader(nullptr, "Disk loader is not a regular file, file name: %s\n", alternate_path);
    FILE* file = fopen(alternate_path, "rb");
    if (!file) {
        say_error(alternate_path, nullptr, nullptr);
        fatal_exit();
    }
    ExeHeader header;
    memset(&header, 0, sizeof header);
    size_t got = fread(&header, 1, sizeof header, file);
    if (header.signature.get() != EXE_SIGNATURE) {
        say_error("Invalid disk loader signature", alternate_path,
                  "the disk loader is no DOS EXE file (it does not start with MZ)");
        fclose(file);
        fatal_exit();
    }
    if (header.relocation_count.get() != 0) {
        // A file too short for the header reads its missing bytes as 0:
        // junk in what it has is no relocation table.
        say_error("Disk loader has relocations, unsupported", alternate_path,
                  got != sizeof header ? "the disk loader is shorter than a DOS EXE header"
                                       : "the disk loader has relocations, which a program loaded by the boot "
                                         "sector cannot have");
        fclose(file);
        fatal_exit();
    }
    if (got != sizeof header) refuse_loader(file, "Disk loader file truncated, file name: %s\n", alternate_path);

    int32_t length = (int32_t(header.page_count.get()) - 1) * 512 + int32_t(header.last_page_bytes.get()) -
                     int32_t(header.header_paragraphs.get()) * 16;
    if (header.last_page_bytes.get() == 0) length += 512;
    // The load module must at least hold the boot sector.
    if (length < int32_t(SECTOR_SIZE)) refuse_loader(file, "Disk loader too small, file name: %s\n", alternate_path);

    uint32_t size = round_up_512(uint32_t(length));
    uint8_t* image = static_cast<uint8_t*>(calloc(1, size));
    if (!image) {
        say(Say::failure, "Out of memory");
        fclose(file);
        fatal_exit();
    }
    if (fseek(file, long(header.header_paragraphs.get()) * 16, SEEK_SET) != 0 ||
        fread(image, 1, uint32_t(length), file) != uint32_t(length))
        refuse_loader(file, "Disk loader file truncated, file name: %s\n", alternate_path);
    fclose(file);
    loader_image = image;
    loader_size = size;
}

bool is_loader_boot_sector(const uint8_t* sector) {
    // Every install keeps the loader's OEM name in the boot sector it
    // writes, whatever the loader's version; no FAT formatter uses it.
    static_assert(OEM_NAME_OFFSET + OEM_NAME_LENGTH <= BPB_FIRST, "OEM name before the parameter block");
    if (builtin_loader_length >= OEM_NAME_OFFSET + OEM_NAME_LENGTH &&
        memcmp(sector + OEM_NAME_OFFSET, builtin_loader + OEM_NAME_OFFSET, OEM_NAME_LENGTH) == 0)
        return true;
    // An alternate loader may carry any OEM name: its whole code, around
    // the two blocks that every install fills, must match.
    if (!loader_image || loader_image == builtin_buffer) return false;
    return memcmp(sector, loader_image, BPB_FIRST) == 0 &&
           memcmp(sector + BPB_END, loader_image + BPB_END, BOOT_PARAMS_OFFSET - BPB_END) == 0 &&
           memcmp(sector + BOOT_SIGNATURE_OFFSET, loader_image + BOOT_SIGNATURE_OFFSET, 2) == 0;
}
