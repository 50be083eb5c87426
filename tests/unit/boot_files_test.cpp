// The recognition of this program's temporary files, which the install
// (reclaim_leftovers) and --info share: by name, then by first sector.
#include <gtest/gtest.h>

#include <string.h>

#include "install/install.h"

namespace {

TEST(BootFiles, TemporaryFileNames) {
    const struct {
        const char* key;  // the 11-byte directory name
        bool ours;
    } cases[] = {
        {"0001234 TMP", true},
        {"000ABCD TMP", true},
        {"0000000 TMP", true},
        {"000FFFF TMP", true},
        {"000ABCG TMP", false},   // G is no hex digit
        {"000abcd TMP", false},   // directory names are upper case
        {"0011234 TMP", false},   // the prefix is 000
        {"0001234 TMQ", false},
        {"0001234TMP ", false},   // blank-padded 8.3: the extension is TMP
        {"00012345TMP", false},   // eight characters in front of it
        {"OTHER   TMP", false},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_file_key(c.key), c.ours) << c.key;
}

TEST(BootFiles, TemporaryFileContents) {
    uint8_t second[512];  // a loader's second sector
    for (int i = 0; i < 512; ++i) second[i] = uint8_t(i * 7 + 1);
    uint8_t signed_sector[512] = {};  // a boot sector: the signature at its end
    signed_sector[510] = 0x55;
    signed_sector[511] = 0xAA;
    uint8_t other[512];
    memcpy(other, second, sizeof other);
    other[100] ^= 1;

    const struct {
        const char* what;
        const uint8_t* head;  // the file's first sector
        uint32_t size;
        const uint8_t* loader_second_sector;
        bool ours;
    } cases[] = {
        {"a boot image file: starts with the loader's second sector", second, 4096, second, true},
        {"the boot image file's first sector alone", second, 512, second, true},
        {"one byte differs", other, 4096, second, false},
        {"shorter than a sector", second, 511, second, false},
        {"a loader of one sector has no second one", second, 4096, nullptr, false},
        {"a saved boot sector on its way: 512 bytes, the signature", signed_sector, 512, nullptr, true},
        {"the signature, but more than one sector", signed_sector, 1024, second, false},
        {"512 bytes without the signature", other, 512, nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(temp_file_is_ours(c.head, c.size, c.loader_second_sector), c.ours) << c.what;
}

}  // namespace
