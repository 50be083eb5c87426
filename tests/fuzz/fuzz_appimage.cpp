// read_application_image on arbitrary bytes as the application image file.
// A refusal is fine; an accepted file must describe itself consistently:
// every index names an entry of the table, every present section lies
// within the file, and the header buffer holds exactly the block.
#include <string.h>

#include "fuzz_track.h"
#include "fuzz_support.h"
#include "install/appimage.h"

namespace {

struct Run {
    const char* path;
    ApplicationImage image;
};

void read_image(void* ctx) {
    Run* run = static_cast<Run*>(ctx);
    read_application_image(run->path, &run->image);
}

void check_accepted(const ApplicationImage& image, const uint8_t* data, size_t size) {
    uint32_t header_offset = rd32(data + 12);
    if (image.header_size != rd32(data + 16)) fuzz_fail("header size %u differs from the file's", image.header_size);
    if (image.header_buffer_size % 512 != 0 || image.header_buffer_size < image.header_size)
        fuzz_fail("header buffer of %u bytes for a block of %u", image.header_buffer_size, image.header_size);
    if (uint64_t(header_offset) + image.header_size > size) fuzz_fail("header block beyond the end of the file");
    int count = app_section_count(image.header);
    if (60 + 16u * uint32_t(count) > image.header_size) fuzz_fail("section table of %d entries outside the block", count);
    // The block as the file holds it; only the header entry's present bit
    // may have been cleared.
    const uint8_t* block = data + header_offset;
    for (uint32_t i = 0; i < image.header_size; ++i) {
        bool flags = i >= 60 && (i - 60) % 16 == 0 && (i - 60) / 16 < uint32_t(count);
        if (image.header[i] != block[i] && !(flags && image.header[i] == (block[i] & ~SECTION_PRESENT)))
            fuzz_fail("header buffer byte %u is %02x, the file has %02x", i, image.header[i], block[i]);
    }
    for (uint32_t i = image.header_size; i < image.header_buffer_size; ++i)
        if (image.header[i] != 0) fuzz_fail("header buffer not zero behind the block at %u", i);

    const int entries[] = {image.boot_code_entry, image.boot_data_entry, image.header_entry, image.disk_buffer_entry};
    for (int e : entries)
        if (e < 0 || e >= count) fuzz_fail("entry index %d outside a table of %d", e, count);
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        if (section_kind(image.header, count, i) == KIND_INVALID) fuzz_fail("entry %d accepted with an invalid kind", i);
        // The file's own flags: the header entry's bit is cleared in the buffer.
        const uint8_t* stored = data + header_offset + 60 + 16 * i;
        if (!(stored[0] & SECTION_PRESENT)) continue;
        uint32_t file_size = rd32(stored + 4);
        if (uint64_t(image.data_offset[i]) + file_size > size)
            fuzz_fail("section %d (%u bytes at %u) beyond the end of a %zu-byte file", i, file_size, image.data_offset[i], size);
        sum += (uint64_t(file_size) + 511) & ~uint64_t(511);
    }
    if (sum != image.sections_size) fuzz_fail("sections_size %u, sections add up to %llu", image.sections_size, (unsigned long long)sum);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run run;
    memset(&run, 0, sizeof run);
    run.path = fuzz_input_file("qvb", data, size);
    if (fuzz_run(read_image, &run)) {
        check_accepted(run.image, data, size);
        // Hand back what the install would close and free; anything else
        // still held was lost by the core.
        fuzz_fclose(run.image.file);
        fuzz_free(run.image.header);
    }
    if (fuzz_outstanding() != 0) fuzz_fail("%zu buffers or files left held", fuzz_outstanding());
    return 0;
}
