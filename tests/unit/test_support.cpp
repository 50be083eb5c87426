/*
 * Builds FAT images with mkfs.fat, fills them through mtools, reads and patches their bytes
 * directly, and points the install's POSIX disk layer at one. Each file a helper creates lives in
 * a temp_dir directory, and one exit handler removes all those directories. boot_sector_buffer and
 * volume_fat_kind reflect the image only as of the last open_volume call, so a test that changes
 * the image opens it again.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

extern "C" {
#include <unistd.h>
}

#include "platform.h"
#include "disk/device_posix.h"
#include "fat/fat.h"

namespace testing_support {

std::string temp_dir() {
    // The pid plus a per-process counter keeps each directory name distinct within and across test
    // processes.
    static int counter = 0;
    const char* base = getenv("TMPDIR");
    std::string dir = std::string(base ? base : "/tmp") + "/vorlaken-test-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter++);
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    static std::vector<std::string>* all = nullptr;
    // The list is created and the handler registered on first use only; the list is held on the
    // heap and never freed, so it still exists when the handler runs.
    if (!all) {
        all = new std::vector<std::string>;
        atexit([] {
            for (auto& d : *all) std::system(("rm -rf '" + d + "'").c_str());
        });
    }
    all->push_back(dir);
    return dir;
}

std::string run(const std::string& command) {
    std::string full = "MTOOLS_SKIP_CHECK=1 " + command;
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << "command failed: " << command << "\n" << out;
    return out;
}

std::string make_image(const std::string& name, const std::string& options, unsigned kib) {
    std::string path = temp_dir() + "/" + name;
    // A fixed volume id keeps the images the same from run to run.
    run("mkfs.fat -i 12345678 " + options + " -C '" + path + "' " + std::to_string(kib) + " >/dev/null");
    return path;
}

void poke(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseeko(f, off_t(offset), SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::vector<uint8_t> peek(const std::string& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> out(count);
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    fseeko(f, off_t(offset), SEEK_SET);
    // Trims to what was actually read, so a range past the file's end comes back shorter.
    out.resize(fread(out.data(), 1, count, f));
    fclose(f);
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(gen());
    return out;
}

void mcopy_in(const std::string& image, const std::vector<uint8_t>& bytes, const std::string& name) {
    std::string host = temp_dir() + "/payload";
    write_file(host, bytes);
    // -o overwrites an existing name without asking.
    run("mcopy -o -i '" + image + "' '" + host + "' '::" + name + "'");
}

void open_volume(const std::string& image, uint64_t offset) {
    static std::string keep;
    // The static copy keeps the path's storage alive after return, so the pointer given to
    // posix_set_target stays valid until the next call.
    keep = image;
    posix_set_target(keep.c_str(), offset, 0);
    open_target('A');
    read_sector(0, boot_sector_buffer);
    volume_fat_kind = fat_kind(boot_sector_buffer);
}

}  // namespace testing_support
