/*
 * Checks that result_text gives each listed code its own message, and that unlisted codes,
 * including positive ones and the int extremes, share one fallback text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "cli/result.h"

TEST(ResultText, EveryCodeHasItsText) {
    struct Case {
        ResultCode code;
        const char* text;
    } cases[] = {
        {0, "no error"},
        {-4, "no boot code found"},
        {-6, "QVA file not contiguous. Delete all files on target drive and try again"},
        {-7, "invalid sector size"},
        {-12, "unsupported function"},
        {-13, "unknwon error"},
        {1, "unknwon error"},
        {INT_MAX, "unknwon error"},
        {INT_MIN, "unknwon error"},
    };
    // Copying into std::string makes EXPECT_EQ compare contents, not pointers.
    for (auto& c : cases) EXPECT_EQ(std::string(result_text(c.code)), c.text) << c.code;
}
