// load_disk_loader on arbitrary bytes as the alternate loader EXE. A refusal
// is fine; an accepted loader is a whole number of sectors, holds at least
// the boot sector, and every byte of it is either a byte of the file's load
// module or the zero fill behind it.
#include <string.h>

#include "fuzz_support.h"
#include "fuzz_track.h"
#include "install/loader_image.h"

namespace {

void load(void* path) { load_disk_loader(static_cast<const char*>(path)); }

void check_accepted(const uint8_t* data, size_t size) {
    if (loader_size % 512 != 0 || loader_size < 512 || loader_size > MAX_LOADER_SIZE)
        fuzz_fail("loader_size %u", loader_size);
    uint32_t start = uint32_t(rd16(data + 8)) * 16;
    bool in_fill = false;
    for (uint32_t i = 0; i < loader_size; ++i) {
        uint64_t at = uint64_t(start) + i;
        bool from_file = !in_fill && at < size && loader_image[i] == data[at];
        if (from_file) continue;
        // Past the load module only zeros follow.
        if (loader_image[i] != 0) fuzz_fail("loader byte %u is %02x, neither the file's nor fill", i, loader_image[i]);
        if (at >= size) in_fill = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char path[128];
    strncpy(path, fuzz_input_file("exe", data, size), sizeof path - 1);
    if (fuzz_run(load, path)) {
        if (size < 64) fuzz_fail("a %zu-byte file accepted as a loader", size);
        check_accepted(data, size);
        fuzz_free(loader_image);
        loader_image = nullptr;
        loader_size = 0;
    }
    if (fuzz_outstanding() != 0) fuzz_fail("%zu buffers or files left held", fuzz_outstanding());
    return 0;
}
