// Application file resolution of the DOS and Windows builds, where file
// names are case-blind and '\' separates directories.
#include <stdio.h>
#include <string.h>

#include "cli/frontend.h"
#include "install/install.h"  // host_path_separators

const char host_path_separators[] = "\\";

namespace {

void upper_case(char* s) {
    for (; *s; ++s) *s = ascii_upper(*s);
}

// Joins first and second into out (APP_PATH_SIZE bytes; first may be out
// itself); refuses a name that does not fit.
void copy_path(char* out, const char* first, const char* second) {
    size_t a = strlen(first), b = strlen(second);
    if (a + b >= APP_PATH_SIZE) {
        printf("Application file name too long: %s%s\n", first, second);
        fatal_exit();
    }
    memmove(out, first, a);
    memmove(out + a, second, b + 1);
}

}  // namespace

void resolve_app_file(char* out, const char* name, const char* program_path) {
    copy_path(out, name, "");
    upper_case(out);
    size_t length = strlen(out);
    const char* dot = strrchr(out, '.');
    // No extension when there is no dot, or the last one stands before the
    // last four characters.
    if (!dot || size_t(dot - out) + 4 < length) copy_path(out, out, ".QVB");
    const char* slash = strrchr(out, '\\');
    char file_part[APP_PATH_SIZE];
    strcpy(file_part, slash ? slash + 1 : out);

    if (FILE* f = fopen(out, "rb")) {
        fclose(f);
        return;
    }
    // Not found where given: try the program's own directory.
    const char* program_slash = strrchr(program_path, '\\');
    size_t dir_length = program_slash ? size_t(program_slash - program_path) + 1 : 0;
    if (dir_length + strlen(file_part) >= APP_PATH_SIZE) {
        printf("Application file name too long: %s\n", file_part);
        fatal_exit();
    }
    memcpy(out, program_path, dir_length);
    strcpy(out + dir_length, file_part);
    upper_case(out);
}
