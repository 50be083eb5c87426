#include "install/appimage.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"

uint8_t section_kind(const uint8_t* header, int count, int index) {
    // A chain of links visits each entry at most once; a longer one loops.
    for (int steps = 0; steps <= count; ++steps) {
        if (index < 0 || index >= count) return KIND_INVALID;
        uint8_t kind = app_section(header, index)->flags & SECTION_KIND_MASK;
        if (kind != KIND_LINK_A && kind != KIND_LINK_B) return kind;
        index = app_section(header, index)->link;
    }
    return KIND_INVALID;
}

namespace {

[[noreturn]] void refuse(FILE* file, const char* format, const char* path) {
    say(Say::failure, format, path);
    fclose(file);
    fatal_exit();
}

// Length of the file in bytes, or -1 when it cannot be told.
long file_length(FILE* file) {
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    return ftell(file);
}

}  // namespace

void read_application_image(const char* path, ApplicationImage* image) {
    // Reading a FIFO or a device would wait for ever or take junk.
    if (host_path_is_special(path)) {
        say(Say::failure, "Application file is not a regular file, file name: %s\n", path);
        fatal_exit();
    }
    FILE* file = fopen(path, "rb");
    if (!file) {
        say(Say::failure, "QVB file not found\n");
        fatal_exit();
    }
    // Zero-filled first: bytes that a short file does not supply read as 0
    // and fail the checks instead of being taken from stale memory.
    ImageFileHeader head;
    memset(&head, 0, sizeof head);
    size_t got = fread(&head, 1, sizeof head, file);
    (void)got;
    if (strncmp(head.magic, "Quva02", sizeof head.magic) != 0)
        refuse(file, "Application file invalid, file name: %s\n", path);
    if (head.header_size.get() != IMAGE_FILE_HEADER_SIZE)
        refuse(file, "Application file header invalid, file name: %s\n", path);

    long length = file_length(file);
    uint32_t header_offset = head.app_header_offset.get();
    uint32_t header_size = head.app_header_size.get();
    if (header_size > MAX_APP_HEADER_SIZE) refuse(file, "Application header too large, file name: %s\n", path);
    if (length < 0 || uint64_t(header_offset) + header_size > uint64_t(length))
        refuse(file, "Application file truncated, file name: %s\n", path);

    uint32_t buffer_size = round_up_512(header_size);
    uint8_t* header = static_cast<uint8_t*>(calloc(1, buffer_size ? buffer_size : 1));
    if (!header) {
        say(Say::failure, "Unable to allocate application header\n");
        fclose(file);
        fatal_exit();
    }
    if (fseek(file, long(header_offset), SEEK_SET) != 0 || fread(header, 1, header_size, file) != header_size)
        refuse(file, "Application file truncated, file name: %s\n", path);
    if (header_size < 3 || header[2] != APP_HEADER_VERSION) {
        say(Say::failure, "Old image file. Rebuild with current version of Quvantel-32\n");
        fclose(file);
        fatal_exit();
    }
    int count = app_section_count(header);
    if (SECTION_TABLE_OFFSET + 16u * uint32_t(count) > header_size)
        refuse(file, "Application section table invalid, file name: %s\n", path);

    image->file = file;
    image->header = header;
    image->header_size = header_size;
    image->header_buffer_size = buffer_size;
    image->boot_code_entry = image->boot_data_entry = image->header_entry = image->disk_buffer_entry = -1;

    uint64_t data_offset = IMAGE_FILE_HEADER_SIZE;
    uint64_t sections_size = 0;
    bool header_present = false;
    for (int i = 0; i < count; ++i) {
        SectionEntry* entry = app_section(header, i);
        image->data_offset[i] = uint32_t(data_offset);
        // The present bit as the file stores it: the header entry's data
        // count here too, before its bit is cleared below.
        if (entry->flags & SECTION_PRESENT) {
            if (entry->address.get() < LOWEST_SECTION_ADDRESS) {
                say(Say::failure, "application data clashes with BIOS data\n");
                fclose(file);
                fatal_exit();
            }
            data_offset += entry->file_size.get();
            sections_size += (uint64_t(entry->file_size.get()) + 511u) & ~uint64_t(511u);
            if (data_offset > uint64_t(length))
                refuse(file, "Application file truncated, file name: %s\n", path);
        }
        switch (section_kind(header, count, i)) {
        case KIND_BOOT_CODE: image->boot_code_entry = i; break;
        case KIND_BOOT_DATA: image->boot_data_entry = i; break;
        case KIND_HEADER:
            header_present = (entry->flags & SECTION_PRESENT) != 0;
            entry->flags &= uint8_t(~SECTION_PRESENT);
            image->header_entry = i;
            break;
        case KIND_DISK_BUFFER: image->disk_buffer_entry = i; break;
        case KIND_INVALID: refuse(file, "Application section table invalid, file name: %s\n", path);
        default: break;
        }
    }
    // The boot image file holds the sections behind the loader in one file
    // of at most 4 GiB.
    if (sections_size > 0xFFF00000u) refuse(file, "Application file too large, file name: %s\n", path);
    image->sections_size = uint32_t(sections_size);

    if (image->boot_code_entry < 0 || image->boot_data_entry < 0 || image->header_entry < 0) {
        say(Say::failure, "No boot code, boot data, or header found in file %s", path);
        fatal_exit();
    }
    if (image->disk_buffer_entry < 0) {
        say(Say::failure, "No disk buffer found, add LOCATE DISKBUFFER to your config file");
        fatal_exit();
    }
    // The loader reads as many sectors for the header as its entry's
    // file_size needs, and the installer writes the header block in the
    // place of that entry's data: the two must agree, or every section
    // behind the header would be read from the wrong sectors at boot.
    const SectionEntry* header_entry = app_section(header, image->header_entry);
    if (!header_present || round_up_512(header_entry->file_size.get()) != buffer_size)
        refuse(file, "Application header entry does not match the header block, file name: %s\n", path);
    if (fseek(file, long(IMAGE_FILE_HEADER_SIZE), SEEK_SET) != 0)
        refuse(file, "Application file truncated, file name: %s\n", path);
}
