/*
 * Turns an install or restore result code into its one-line text: codes -12 through 0 each have an
 * entry in a fixed table, and any other value gets one shared fallback text.
 */
#include "cli/result.h"

namespace {

// Indexed by code + 12, from -12 up to 0.
const char* const result_texts[13] = {
    "unsupported function",                                                    // -12
    "QVB file not found",                                                      // -11
    "invalid boot code",                                                       // -10
    "out-of-date or corrupted QVB file",                                       // -9
    "error writing boot sector",                                               // -8
    "invalid sector size",                                                     // -7
    "QVA file not contiguous. Delete all files on target drive and try again", // -6
    "error creating QVA file",                                                 // -5
    "no boot code found",                                                      // -4
    "error opening target device",                                             // -3
    "invalid or corrupted QVB file",                                           // -2
    "out of memory",                                                           // -1
    "no error",                                                                // 0
};

}  // namespace

const char* result_text(ResultCode code) {
    // Converting to unsigned before adding 12 lets one comparison reject codes on both sides of
    // the range: -12 gives 0 and 0 gives 12, while -13 wraps to 4294967295 and 1 gives 13.
    uint32_t index = uint32_t(code) + 12u;
    if (index <= 12u) return result_texts[index];
    return "unknwon error";
}
