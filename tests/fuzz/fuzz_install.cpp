// The whole install of a fixed small application onto an arbitrary volume
// image, through the POSIX sector device and file services, as the front end
// runs it (a second attempt after -6).
//
// The input is the start of the volume; the image file is extended with
// zeros to the size its boot sector declares (inputs that declare more than
// MAX_VOLUME_BYTES are skipped). Every sector transfer must stay on the
// declared volume. An install may refuse; when it succeeds, the new boot
// sector must carry the volume's own parameter block, and the sectors from
// the start sector it names must hold the boot image file as written.
//
// With VORLAKEN_FUZZ_FSCK set (for replaying a corpus, too slow for
// fuzzing), every image that fsck.fat -n finds clean before the install
// must still be clean after a successful one, and its boot image file must
// read back through the file services as written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "fuzz_track.h"
#include "install/appimage.h"
#include "install/bootparams.h"
#include "install/install.h"
#include "install/loader_image.h"
#include "platform.h"
#include "disk/device_posix.h"
#include "fat/fat.h"

const char host_path_separators[] = "/";

namespace {

constexpr uint64_t MAX_VOLUME_BYTES = 48ull << 20;

// Where sector transfers may go: the declared volume.
uint64_t volume_sectors;

// ---- The fixed application -----------------------------------------------

struct Section {
    uint8_t flags;
    uint32_t size;
    uint32_t mem_size;
    uint32_t address;
    uint8_t fill;
};
// Boot code, boot data, the header entry, a disk buffer without data.
const Section app_sections[] = {
    {0x20 | 1, 100, 0x1000, 0x10000, 0xC3},
    {0x20 | 2, 600, 0x1000, 0x20000, 0xDA},
    {0x20 | 9, 0, 0x200, 0x30000, 0},
    {17, 0, 0x4000, 0x8000, 0},
};
constexpr int APP_SECTIONS = 4;
constexpr int APP_HEADER_ENTRY = 2;
constexpr uint32_t APP_BLOCK = 60 + 16 * APP_SECTIONS;

uint8_t app_file[4096];
uint32_t app_file_size;
// The boot image file the install must write: stage 2 of the loader, the
// header block, then each present section, each padded to whole sectors.
uint8_t expected[4096];
uint32_t expected_size;
char app_path[128];

void build_app() {
    uint8_t block[APP_BLOCK] = {};
    block[2] = 3;
    block[3] = APP_SECTIONS;
    for (int i = 0; i < APP_SECTIONS; ++i) {
        uint8_t* e = block + 60 + 16 * i;
        e[0] = app_sections[i].flags;
        wr32(e + 4, i == APP_HEADER_ENTRY ? APP_BLOCK : app_sections[i].size);
        wr32(e + 8, app_sections[i].mem_size);
        wr32(e + 12, app_sections[i].address);
    }
    uint32_t at = 24;
    for (int i = 0; i < APP_SECTIONS; ++i) {
        if (!(app_sections[i].flags & SECTION_PRESENT)) continue;
        if (i == APP_HEADER_ENTRY) {
            memcpy(app_file + at, block, APP_BLOCK);
            at += APP_BLOCK;
        } else {
            memset(app_file + at, app_sections[i].fill, app_sections[i].size);
            at += app_sections[i].size;
        }
    }
    wr32(app_file, 24);
    memcpy(app_file + 4, "Quva02", 7);
    wr32(app_file + 12, at);
    wr32(app_file + 16, APP_BLOCK);
    memcpy(app_file + at, block, APP_BLOCK);
    app_file_size = at + APP_BLOCK;

    // The loader's further sectors come from the loader actually in use.
    load_disk_loader("");
    expected_size = 0;
    memcpy(expected, loader_image + SECTOR_SIZE, loader_size - SECTOR_SIZE);
    expected_size += loader_size - SECTOR_SIZE;
    block[60 + 16 * APP_HEADER_ENTRY] &= uint8_t(~SECTION_PRESENT);
    memcpy(expected + expected_size, block, APP_BLOCK);
    expected_size += round_up_512(APP_BLOCK);
    for (int i = 0; i < APP_SECTIONS; ++i) {
        if (!(app_sections[i].flags & SECTION_PRESENT) || i == APP_HEADER_ENTRY) continue;
        memset(expected + expected_size, app_sections[i].fill, app_sections[i].size);
        expected_size += round_up_512(app_sections[i].size);
    }

    char dir[96];
    snprintf(dir, sizeof dir, "/dev/shm/vorlaken-fuzz-%d-app", int(getpid()));
    mkdir(dir, 0700);
    snprintf(app_path, sizeof app_path, "%s/DEMO.QVB", dir);
    FILE* f = fopen(app_path, "wb");
    if (!f || fwrite(app_file, 1, app_file_size, f) != app_file_size || fclose(f) != 0)
        fuzz_fail("cannot write %s", app_path);
}

void remove_app() {
    unlink(app_path);
    char* slash = strrchr(app_path, '/');
    if (slash) {
        *slash = '\0';
        rmdir(app_path);
    }
}

// ---- The install, as the front end runs it ---------------------------------

struct Install {
    ResultCode result;
};

void install(void* ctx) {
    Install* run = static_cast<Install*>(ctx);
    run->result = install_image('A', 0x80, app_path, 0);
    if (run->result == RESULT_NOT_CONTIGUOUS) run->result = install_image('A', 0x80, app_path, 1);
}

bool read_raw(int fd, uint64_t offset, uint8_t* out, size_t n) {
    return pread(fd, out, n, off_t(offset)) == ssize_t(n);
}

void check_installed(const char* image, const uint8_t* old_sector0) {
    int fd = open(image, O_RDONLY);
    if (fd < 0) fuzz_fail("cannot reopen %s", image);
    uint8_t sector0[SECTOR_SIZE];
    if (!read_raw(fd, 0, sector0, SECTOR_SIZE)) fuzz_fail("no sector 0 after the install");
    if (memcmp(sector0 + BPB_FIRST, old_sector0 + BPB_FIRST, BPB_END - BPB_FIRST) != 0)
        fuzz_fail("the new boot sector does not carry the volume's parameter block");
    if (memcmp(sector0, loader_image, BPB_FIRST) != 0 || sector0[BOOT_SIGNATURE_OFFSET] != 0x55 || sector0[BOOT_SIGNATURE_OFFSET + 1] != 0xAA)
        fuzz_fail("the new boot sector is not the loader's");

    // The loader finds the boot image file by sector number alone.
    const BiosParamBlock* bpb = bpb_of(old_sector0);
    uint32_t start = rd32(sector0 + IMAGE_START_SECTOR_OFFSET) - bpb->hidden_sectors.get();
    if (uint64_t(start) + expected_size / SECTOR_SIZE > volume_sectors)
        fuzz_fail("boot image file at sector %u runs off a volume of %llu sectors", start, (unsigned long long)volume_sectors);
    static uint8_t raw[sizeof expected];
    if (!read_raw(fd, uint64_t(start) * SECTOR_SIZE, raw, expected_size)) fuzz_fail("cannot read the boot image sectors");
    close(fd);
    if (memcmp(raw, expected, expected_size) != 0) fuzz_fail("the sectors from %u are not the boot image file", start);
}

// Reads the boot image file back through the file services, by its final
// name. Only for a volume that was sound to begin with: on one whose FAT
// cross-links files, deleting the old boot images can free the new file's
// clusters along with their own.
void check_readback() {
    TFile* f = tfile_open_read("A:\\DEMO.QVA");
    if (!f) fuzz_fail("A:\\DEMO.QVA not found after a successful install");
    static uint8_t content[sizeof expected + 1];
    uint32_t got = tfile_read(f, content, sizeof content);
    tfile_close(f);
    if (got != expected_size || memcmp(content, expected, expected_size) != 0)
        fuzz_fail("A:\\DEMO.QVA reads back %u bytes, not the %u written", got, expected_size);
}

// fsck.fat -n on the image: true when it reports nothing wrong. A FAT32
// backup boot sector that differs from the new sector 0 is expected.
bool fsck_clean(const char* image, const char* when) {
    char command[256];
    snprintf(command, sizeof command, "fsck.fat -n '%s' 2>&1", image);
    FILE* p = popen(command, "r");
    if (!p) fuzz_fail("cannot run fsck.fat");
    char line[512];
    bool clean = true;
    bool in_backup_diff = false;
    while (fgets(line, sizeof line, p)) {
        if (getenv("VORLAKEN_FUZZ_VERBOSE")) fprintf(stderr, "fsck %s: %s", when, line);
        if (strncmp(line, "fsck.fat ", 9) == 0 || strstr(line, " files, ") || strstr(line, "Checking we can access")) continue;
        if (strstr(line, "differences between boot sector and its backup")) {
            in_backup_diff = true;
            continue;
        }
        if (in_backup_diff && (line[0] == ' ' || strstr(line, "mostly harmless"))) continue;
        clean = false;
    }
    int status = pclose(p);
    return clean && status == 0;
}

}  // namespace

// ---- Every sector transfer, checked against the volume ---------------------

namespace {
void check_transfer(const char* what, uint32_t sector, uint32_t count) {
    // Sector 0 is read before anything about the volume is known.
    if (sector == 0 && count == 1 && what[0] == 'r') return;
    if (uint64_t(sector) + count > volume_sectors)
        fuzz_fail("%s of %u sectors from %u beyond a volume of %llu sectors", what, count, sector,
                  (unsigned long long)volume_sectors);
}
}  // namespace

extern "C" bool __real__Z14posix_dev_readjPv(uint32_t sector, void* buf);
extern "C" bool __real__Z15posix_dev_writejPKv(uint32_t sector, const void* buf);
extern "C" bool __real__Z18posix_dev_read_runjjPv(uint32_t sector, uint32_t count, void* buf);
extern "C" bool __real__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf);

extern "C" bool __wrap__Z14posix_dev_readjPv(uint32_t sector, void* buf) {
    check_transfer("read", sector, 1);
    return __real__Z14posix_dev_readjPv(sector, buf);
}
extern "C" bool __wrap__Z15posix_dev_writejPKv(uint32_t sector, const void* buf) {
    check_transfer("write", sector, 1);
    return __real__Z15posix_dev_writejPKv(sector, buf);
}
extern "C" bool __wrap__Z18posix_dev_read_runjjPv(uint32_t sector, uint32_t count, void* buf) {
    check_transfer("read", sector, count);
    return __real__Z18posix_dev_read_runjjPv(sector, count, buf);
}
extern "C" bool __wrap__Z19posix_dev_write_runjjPKv(uint32_t sector, uint32_t count, const void* buf) {
    check_transfer("write", sector, count);
    return __real__Z19posix_dev_write_runjjPKv(sector, count, buf);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet();
    build_app();
    atexit(remove_app);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < SECTOR_SIZE) return 0;
    const BiosParamBlock* bpb = bpb_of(data);
    uint64_t declared = bpb->total_sectors_16.get() ? bpb->total_sectors_16.get() : bpb->total_sectors_32.get();
    if (declared * SECTOR_SIZE > MAX_VOLUME_BYTES) return 0;
    volume_sectors = declared;

    const char* image = fuzz_input_file("img", data, size);
    uint64_t bytes = declared * SECTOR_SIZE > size ? declared * SECTOR_SIZE : size;
    if (truncate(image, off_t(bytes)) != 0) fuzz_fail("cannot size %s: %s", image, strerror(errno));
    bool fsck = getenv("VORLAKEN_FUZZ_FSCK") != nullptr;
    bool clean_before = fsck && fsck_clean(image, "before");

    posix_set_target(image, 0, 0);
    Install run = {RESULT_OK};
    bool returned = fuzz_run(install, &run);
    if (fuzz_outstanding() != 0) fuzz_fail("%zu buffers or files left held after result %d", fuzz_outstanding(), int(run.result));
    if (returned && run.result == RESULT_OK) {
        uint8_t old_sector0[SECTOR_SIZE];
        memcpy(old_sector0, data, SECTOR_SIZE);
        check_installed(image, old_sector0);
        if (clean_before) {
            if (!fuzz_run([](void*) { check_readback(); }, nullptr))
                fuzz_fail("the file services refused to read back a successful install");
            if (!fsck_clean(image, "after")) fuzz_fail("fsck.fat finds the volume damaged by the install");
        }
    }
    posix_set_target(nullptr, 0, 0);
    return 0;
}
