/*
 * Carries out the command line shared by the builds. remove_switches takes every /y-style switch
 * out of the argument list and reports whether one was seen; carry_out_command then reads args[1]
 * to choose between a restore and an install. An install asks first when told to, resolves the
 * application path, reads an optional BIOS drive number (255 without one) and tries once more when
 * the first attempt finds no contiguous room. print_usage and a BIOS_ID that cannot be read end
 * the process through fatal_exit.
 */
#include "cli/frontend.h"

#include <stdio.h>
#include <string.h>

#include "cli/result.h"
#include "install/install.h"
#include "install/loader_image.h"

void print_banner() { fputs(banner_text, stdout); }

void print_usage() {
    fputs("Usage: Vorlaken [/y] AppName[.qvb] Drive: [BIOS_ID [Loader]]\n"
          "or     Vorlaken /remove       Drive:\n"
          "Parameters:\n"
          "   /y         Yes. Replace hard disk boot sectors without asking\n"
          "   AppName    Name of application\n",
          stdout);
    fputs(usage_drive_line, stdout);
    fputs("   BIOS_ID    BIOS device identification (decimal)\n"
          "   Loader     EXE file name of an alternate disk loader\n"
          "   /remove    Restore original boot sector\n"
          "Example:\n"
          "   Vorlaken MyProg A:\n",
          stdout);
    fatal_exit();
}

namespace {

// Only the first two characters are looked at, so "/yes", "-Y" and "/y" all match; an empty
// argument stops at its first character.
bool is_switch(const char* arg) {
    return (arg[0] == '/' || arg[0] == '-') && (arg[1] == 'Y' || arg[1] == 'y');
}

// The loop stops at the end of either text; the two are equal only when both end there together,
// so "/rem" does not match "/remove".
bool equals_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (ascii_upper(*a) != ascii_upper(*b)) return false;
    return *a == *b;
}

}  // namespace

int remove_switches(char** args, int n, bool* yes) {
    // Every switch is taken out, so a repeated /y can never slip into the
    // place of the application name, the drive or the loader.
    int kept = 1;
    // Starts at 1, so args[0], the program path, stays in place; for example {"prog", "/y", "App",
    // "A:"} becomes {"prog", "App", "A:", null}, 3 is returned and *yes is set.
    for (int i = 1; i < n; ++i) {
        if (is_switch(args[i])) {
            *yes = true;
            continue;
        }
        args[kept++] = args[i];
    }
    // The slots left free at the end are set to null, so no entry is listed twice.
    for (int i = kept; i < n; ++i) args[i] = nullptr;
    return kept;
}

// "A", "A:" and an empty argument pass; "AB" fails.
bool drive_argument_ok(const char* arg) { return arg[0] == '\0' || arg[1] == '\0' || arg[1] == ':'; }

int parse_bios_id(const char* text) {
    int value = 0;
    // With %i, "128" and "0x80" both give 128; text that holds no number ends the process through
    // print_usage.
    if (sscanf(text, "%i", &value) != 1) print_usage();
    return value;
}

bool confirm_replace() {
    fputs("*** Caution! You have requested to replace the boot sector\n"
          "on your hard disk. You will NOT be able to boot your current OS\n"
          "from disk once this program has completed.\n\n"
          "Do you want to continue (Y = Yes, N = No, press N to abort)? ",
          stdout);
    fflush(stdout);
    int answer = getchar();
    // Only the first character typed is read; EOF and anything but y or Y count as no.
    if (answer == EOF || ascii_upper(char(answer)) != 'Y') {
        fputs("Boot sector not changed.\n", stdout);
        return false;
    }
    return true;
}

int carry_out_command(int n, char** args, char drive_letter, bool ask_first) {
    if (n > 4) {
        // The name needs one more byte for its NUL, so a name exactly as long as the buffer is
        // refused.
        if (strlen(args[4]) >= sizeof alternate_loader_path) {
            printf("Loader file name too long: %s\n", args[4]);
            return 1;
        }
        strcpy(alternate_loader_path, args[4]);
    }
    ResultCode result;
    if (equals_ignoring_case(args[1], "/remove") || equals_ignoring_case(args[1], "/restore")) {
        result = restore_boot_sector(drive_letter);
    } else {
        if (ask_first && !confirm_replace()) return 1;
        char app_path[APP_PATH_SIZE];
        resolve_app_file(app_path, args[1], args[0]);
        // Anything above 255 wraps around in the conversion below; for example, 384 becomes 128.
        int bios_id = n >= 4 ? parse_bios_id(args[3]) : 255;
        uint8_t bios_drive = uint8_t(bios_id);
        result = install_image(drive_letter, bios_drive, app_path, 0);
        // Only this one result gets a second attempt; the final argument 1 is the retry that the
        // message announces.
        if (result == RESULT_NOT_CONTIGUOUS) {
            fputs("The new boot image file is not contiguous or the disk is full\n"
                  "Retrying with all old .QVA files deleted...\n",
                  stdout);
            result = install_image(drive_letter, bios_drive, app_path, 1);
        }
    }
    if (result != RESULT_OK) {
        printf("%s\n", result_text(result));
        return 1;
    }
    return 0;
}
