// The built-in loader and alternate loaders taken from DOS EXE files.
#include <gtest/gtest.h>

#include <cstring>

#include "install/loader_image.h"
#include "loader_layout.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// An EXE file: the 64-byte header fields, then bytes up to the page count.
std::string write_exe(uint16_t last_page_bytes, uint16_t pages, uint16_t relocations, uint16_t header_paragraphs,
                      size_t file_size) {
    std::vector<uint8_t> f = pattern(file_size, 9);
    f[0] = 'M';
    f[1] = 'Z';
    auto put16 = [&](size_t at, uint16_t v) {
        f[at] = uint8_t(v);
        f[at + 1] = uint8_t(v >> 8);
    };
    // MZ header words: 2 is bytes in the last page, 4 is the page count, 6 is the relocation
    // count, 8 is the header size in paragraphs.
    put16(2, last_page_bytes);
    put16(4, pages);
    put16(6, relocations);
    put16(8, header_paragraphs);
    // The same path is used on every call, so each case overwrites the last one's file.
    std::string path = temp_dir() + "/LOADER.EXE";
    write_file(path, f);
    return path;
}

}  // namespace

TEST(LoaderImage, BuiltInImageIsPaddedToTwoSectors) {
    // An empty path selects the built-in loader.
    load_disk_loader("");
    EXPECT_EQ(loader_size, 1024u);
    EXPECT_EQ(memcmp(loader_image, builtin_loader, builtin_loader_length), 0);
    for (uint32_t i = builtin_loader_length; i < loader_size; ++i) ASSERT_EQ(loader_image[i], 0);
}

// The module length is the page bytes minus the header, then rounded up to whole sectors. For
// example, (3 - 1) * 512 + 432 - 32 * 16 = 944, rounded to 1024. A last count of 0 means a full
// last page: 2 * 512 - 32 = 992. For the last case, 3 * 512 + 1 - 512 = 1025 needs 1536.
TEST(LoaderImage, LoadModuleSizeFollowsTheExeHeader) {
    struct Case {
        uint16_t last, pages, paragraphs;
        uint32_t length, size;
    } cases[] = {
        {432, 3, 32, 944, 1024},
        {0, 2, 2, 992, 1024},
        {0, 3, 32, 1024, 1024},
        {1, 4, 32, 1025, 1536},
    };
    for (auto& c : cases) {
        // The file holds exactly the header and the module, with nothing after it.
        size_t file_size = c.paragraphs * 16u + c.length;
        std::string path = write_exe(c.last, c.pages, 0, c.paragraphs, file_size);
        std::vector<uint8_t> file = read_file(path);
        load_disk_loader(path.c_str());
        EXPECT_EQ(loader_size, c.size) << c.length;
        // The loader image starts where the EXE header ends.
        EXPECT_EQ(memcmp(loader_image, file.data() + c.paragraphs * 16, c.length), 0);
        for (uint32_t i = c.length; i < loader_size; ++i) ASSERT_EQ(loader_image[i], 0) << i;
    }
}
