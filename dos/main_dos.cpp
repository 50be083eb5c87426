// Entry point of the DOS build: the same command as the Windows build
// carries out on the NT family, through DOS's own services.
#include <stdio.h>
#include <stdlib.h>

#include "cli/frontend.h"
#include "platform.h"
#include "dos_platform.h"
#include "fat/fat.h"

const char banner_text[] = "Vorlaken 16-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n";
const char usage_drive_line[] = "   Drive      Logical target drive (A:, B:, C:, etc.)\n";

int main(int argc, char** argv) {
    print_banner();
    if (argc < 3 || argc > 6) print_usage();
    char* args[MAX_ARGS] = {};
    for (int i = 0; i < argc; ++i) args[i] = argv[i];
    bool yes = false;
    int n = remove_switches(args, argc, &yes);
    // Switches in the place of the name or the drive leave too few.
    if (n < 3) print_usage();
    if (!drive_argument_ok(args[2])) print_usage();

    // DOS reads and writes sectors through these two; they are taken once,
    // before anything else is done, and kept to the end.
    boot_sector_buffer = static_cast<uint8_t*>(alloc_dma_safe(SECTOR_SIZE));
    sector_buffer = static_cast<uint8_t*>(alloc_dma_safe(SECTOR_SIZE));

    char drive_letter = ascii_upper(args[2][0]);
    // A and B are floppies; C and everything after it in the character set
    // are taken for hard disks. Codes from 0x80 up compare as negative.
    bool hard_disk = static_cast<signed char>(drive_letter) > 'B';
    return carry_out_command(n, args, drive_letter, hard_disk && !yes);
}

// All data of the DOS build share one 64 KiB segment: once the header block
// is written, only its fixed part and section table are read, so the rest
// goes back to the heap before the sections are copied.
uint8_t* shrink_header(uint8_t* header, uint32_t keep) {
    uint8_t* kept = static_cast<uint8_t*>(realloc(header, keep));
    if (!kept) {
        printf("out of memory reallocating header");
        fatal_exit();
    }
    return kept;
}

// The section copy shares the 64 KiB data segment too: pieces of 32 KiB.
uint32_t copy_piece_limit() { return 32768; }
