// Reading and classifying application image files.
#include <gtest/gtest.h>

#include <cstring>

#include "install/appimage.h"
#include "qvb_builder.h"
#include "test_support.h"

using namespace testing_support;

namespace {

std::string write_qvb(const QvbFile& f) {
    std::string path = temp_dir() + "/APP.QVB";
    write_file(path, qvb_build(f));
    return path;
}

}  // namespace

TEST(ApplicationImage, DataOffsetsAndSectionsSizeFollowThePresentEntries) {
    QvbFile f;
    f.sections = {
        {0x20 | 1, 0, std::vector<uint8_t>(100, 1), 100, 0x10000},
        {0x20 | 2, 0, std::vector<uint8_t>(600, 2), 600, 0x20000},
        {0x20 | 9, 0, {}, 512, 0x30000},                 // header block: 60 + 4*16 = 124 bytes
        {17, 0, {}, 0x1000, 0x8000},
    };
    f.header_index = 2;
    ApplicationImage image;
    read_application_image(write_qvb(f).c_str(), &image);
    EXPECT_EQ(image.data_offset[0], 24u);
    EXPECT_EQ(image.data_offset[1], 124u);
    EXPECT_EQ(image.data_offset[2], 724u);
    EXPECT_EQ(image.data_offset[3], 848u);  // the header entry's 124 bytes count
    EXPECT_EQ(image.sections_size, 512u + 1024u + 512u);
    EXPECT_EQ(image.boot_code_entry, 0);
    EXPECT_EQ(image.boot_data_entry, 1);
    EXPECT_EQ(image.header_entry, 2);
    EXPECT_EQ(image.disk_buffer_entry, 3);
    // The header entry's present bit is cleared in memory, and the buffer is
    // zero from the block's end to the next sector.
    EXPECT_EQ(app_section(image.header, 2)->flags, 9);
    EXPECT_EQ(image.header_buffer_size, 512u);
    for (uint32_t i = 124; i < 512; ++i) ASSERT_EQ(image.header[i], 0) << i;
    fclose(image.file);
}

TEST(ApplicationImage, LinkedKindsAndLaterEntriesWin) {
    QvbFile f = qvb_minimal();
    f.sections.push_back({0x20 | 1, 0, std::vector<uint8_t>(10, 7), 10, 0x40000});  // second boot code: wins
    f.sections.push_back({8, 1, {}, 0, 0x50000});                                   // 8 -> boot data
    f.sections.push_back({16, 7, {}, 0x800, 0x9000});                               // 16 -> 8 -> 17
    f.sections.push_back({8, 3, {}, 0, 0});                                         // 8 -> disk buffer
    ApplicationImage image;
    read_application_image(write_qvb(f).c_str(), &image);
    EXPECT_EQ(image.boot_code_entry, 4);
    EXPECT_EQ(image.boot_data_entry, 5);
    EXPECT_EQ(image.disk_buffer_entry, 7);
    EXPECT_EQ(section_kind(image.header, 8, 6), KIND_DISK_BUFFER);
    fclose(image.file);
}

TEST(SectionKind, LinksOutsideTheTableOrInACycleAreInvalid) {
    std::vector<uint8_t> h(60 + 16 * 3, 0);
    h[60] = 8;       // entry 0 -> 1
    h[61] = 1;
    h[76] = 16;      // entry 1 -> 0: a cycle
    h[77] = 0;
    h[92] = 8;       // entry 2 -> 200: outside
    h[93] = 200;
    EXPECT_EQ(section_kind(h.data(), 3, 0), KIND_INVALID);
    EXPECT_EQ(section_kind(h.data(), 3, 2), KIND_INVALID);
}
