// The hidden-sectors decision that every build's volume_hidden_sectors
// makes, with the platform's answer (where the partition starts) given by
// the test: Windows and DOS under Wine and DOSBox-X cannot present a
// partition whose boot sector is wrong.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "disk/hidden_sectors.h"

namespace {

const char kWarning0At2048[] =
    "Warning: the volume's boot sector gives 0 hidden sectors, but the partition starts at sector 2048; using 2048\n";

struct Case {
    const char* what;
    bool known;                       // the platform could tell the start
    uint32_t start;                   // where it says the partition starts
    std::vector<uint32_t> asked;      // boot sector values asked in one run
    std::vector<uint32_t> used;       // what each ask gives
    std::string warnings;             // everything written to the warning stream
};

TEST(HiddenSectors, PartitionStartWinsAndIsSaidOnce) {
    const Case cases[] = {
        {"boot sector says 0, partition at 2048", true, 2048, {0}, {2048}, kWarning0At2048},
        {"asked again (the retry): said once", true, 2048, {0, 0}, {2048, 2048}, kWarning0At2048},
        {"a matching value gives no warning", true, 2048, {2048, 2048}, {2048, 2048}, ""},
        {"start unknown: the boot sector stands", false, 0, {0, 63}, {0, 63}, ""},
        {"a superfloppy at 0 with a boot sector saying 63", true, 0, {63}, {0},
         "Warning: the volume's boot sector gives 63 hidden sectors, but the partition starts at sector 0; using 0\n"},
        {"the largest start", true, 0xFFFFFFFFu, {0xFFFFFFFFu}, {0xFFFFFFFFu}, ""},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        size_t length = 0;
        FILE* out = open_memstream(&text, &length);
        ASSERT_NE(out, nullptr);
        PartitionStart start = {c.known, c.start, false};
        std::vector<uint32_t> used;
        for (uint32_t value : c.asked) used.push_back(hidden_sectors_to_use(&start, value, out));
        fclose(out);
        EXPECT_EQ(used, c.used) << c.what;
        EXPECT_EQ(std::string(text, length), c.warnings) << c.what;
        free(text);
    }
}

}  // namespace
