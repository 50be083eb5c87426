#include "cli/command_line_win32.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "base.h"

namespace {

char program_path[PROGRAM_PATH_SIZE];

}  // namespace

int split_command_line(char** args, int max) {
    DWORD length = GetModuleFileNameA(nullptr, program_path, sizeof program_path);
    // A path that fills the whole buffer has been cut short (and older
    // Windows versions leave it without a NUL).
    if (length == 0 || length >= sizeof program_path) {
        program_path[sizeof program_path - 1] = '\0';
        printf("Program path too long: %s...\n", program_path);
        fatal_exit();
    }
    args[0] = program_path;

    char* p = GetCommandLineA();
    // A program path at the head of the line may hold blanks without being
    // quoted; blotting it out leaves one token that the loop skips.
    if (strncmp(p, program_path, length) == 0) memset(p, 'x', length);

    int count = 0;
    while (count < max) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        char* token;
        if (*p == '"') {
            token = ++p;
            while (*p != '\0' && *p != '"') ++p;
        } else {
            token = p;
            while (*p != '\0' && *p != ' ') ++p;
        }
        if (*p != '\0') *p++ = '\0';
        if (count > 0) args[count] = token;
        ++count;
    }
    return count;
}
