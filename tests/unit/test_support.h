// Helpers for tests that work on real FAT images made with mkfs.fat and
// filled with mtools.
#ifndef VORLAKEN_TEST_SUPPORT_H
#define VORLAKEN_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the test's temporary area, removed at exit.
std::string temp_dir();

// Runs a shell command; fails the test when it does not exit 0. Returns
// its standard output.
std::string run(const std::string& command);

// mkfs.fat with a fixed serial: "-C <path> <kib>" plus extra options.
std::string make_image(const std::string& name, const std::string& options, unsigned kib);

// Writes bytes into path at offset (the file must exist).
void poke(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> peek(const std::string& path, uint64_t offset, size_t count);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A file of n bytes whose content depends on seed.
std::vector<uint8_t> pattern(size_t n, unsigned seed);

// Places a host file into the image's root directory with mcopy.
void mcopy_in(const std::string& image, const std::vector<uint8_t>& bytes, const std::string& name);

// Loads sector 0 of image into boot_sector_buffer, sets the POSIX target and
// volume_fat_kind, as the install does before it reads the volume.
void open_volume(const std::string& image, uint64_t offset = 0);

}  // namespace testing_support

#endif
