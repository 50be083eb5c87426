// Entry point of the POSIX build: the target is an image file or a block
// device instead of a drive letter.
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "cli/frontend.h"
#include "cli/mbr_posix.h"
#include "cli/target_posix.h"

const char banner_text[] = "Vorlaken 32-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n";

int main(int argc, char** argv) {
    print_banner();
    bool boot_mbr = take_boot_mbr_option(&argc, argv);
    if (argc < 3 || argc > 6) print_usage();
    char* args[MAX_ARGS] = {};
    for (int i = 0; i < argc; ++i) args[i] = argv[i];

    // Argument 0 is the program's own file, as the system reports it.
    static char program_path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    if (length > 0) {
        program_path[length] = '\0';
        args[0] = program_path;
    }

    bool yes = false;
    int n = remove_switches(args, argc, &yes);
    if (n < 3) print_usage();

    PosixTarget target;
    select_posix_target(args[2], &target);
    return carry_out_posix_command(n, args, &target, boot_mbr, target.block_device && !yes);
}
