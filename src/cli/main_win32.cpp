// Entry point of the Windows build. On the NT family it carries out the
// command itself through the raw volume device; on any other Windows it
// hands the whole command to the DOS build, VORLK16.EXE.
#include <errno.h>
#include <process.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "cli/command_line_win32.h"
#include "cli/drive_lock_win32.h"
#include "cli/frontend.h"

const char banner_text[] = "Vorlaken 32-bit boot disk utility, version 3.08 - (c) 2026 Vorlaken developers\n";
const char usage_drive_line[] = "   Drive      Logical target drive (A:, B:, C:, etc.)\n";

namespace {

// The version record as GetVersionExA fills it; its size field must say 148.
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA layout");

// Room for a short (8.3) path as GetShortPathNameA gives it.
constexpr DWORD SHORT_PATH_SIZE = 260;

const char child_name[] = "VORLK16.EXE";

bool is_nt_family() {
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    return version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// The short form of an existing path into out (SHORT_PATH_SIZE bytes);
// false when there is none that fits.
bool short_path(const char* path, char* out) {
    DWORD length = GetShortPathNameA(path, out, SHORT_PATH_SIZE);
    return length > 0 && length < SHORT_PATH_SIZE;
}

// Runs VORLK16.EXE from the program's own directory with the command and
// returns its exit status. The child's command line is its arguments joined
// by single blanks without quoting, so paths are passed in their short form.
int hand_over(int n, char** args) {
    static char child_path[SHORT_PATH_SIZE + sizeof child_name];
    if (short_path(args[0], child_path)) {
        char* slash = strrchr(child_path, '\\');
        *(slash ? slash + 1 : child_path) = '\0';
    } else {
        // Without a directory the runtime looks in the current directory
        // and then along PATH.
        child_path[0] = '\0';
    }
    strcat(child_path, child_name);

    static char app_short[SHORT_PATH_SIZE];
    if (args[1][0] != '/' && args[1][0] != '-' && short_path(args[1], app_short)) args[1] = app_short;

    const char* child_args[MAX_ARGS] = {child_path, args[1], args[2]};
    int count = 3;
    if (n >= 4) child_args[count++] = args[3];
    if (n >= 5) child_args[count++] = args[4];
    child_args[count] = nullptr;

    fflush(stdout);
    errno = 0;
    intptr_t status = _spawnvp(_P_WAIT, child_path, child_args);
    if (status == -1 && errno != 0) {
        fputs("unable to execute VORLK16.EXE\n"
              "please make sure that VORLK16.EXE is on your PATH\n",
              stdout);
        return 1;
    }
    return int(status);
}

}  // namespace

int main() {
    print_banner();
    char* args[MAX_ARGS] = {};
    int n = split_command_line(args, MAX_ARGS);
    if (n < 3 || n > 6) print_usage();
    bool yes = false;
    n = remove_switches(args, n, &yes);
    // Switches in the place of the name or the drive leave too few.
    if (n < 3) print_usage();
    if (!drive_argument_ok(args[2])) print_usage();

    if (!is_nt_family()) return hand_over(n, args);

    char drive_letter = ascii_upper(args[2][0]);
    // A and B are floppies; C and everything after it in the character set
    // are taken for hard disks. Codes from 0x80 up compare as negative.
    bool hard_disk = static_cast<signed char>(drive_letter) > 'B';
    // Before the question, so that a second run is not asked in vain.
    hold_drive(drive_letter);
    return carry_out_command(n, args, drive_letter, hard_disk && !yes);
}
