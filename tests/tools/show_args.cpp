// Prints the argument list that the Windows build cuts out of its command
// line: the count, then each entry in brackets on a line of its own.
#include <stdio.h>

#include "cli/command_line_win32.h"
#include "cli/frontend.h"

int main() {
    char* args[MAX_ARGS] = {};
    int n = split_command_line(args, MAX_ARGS);
    printf("n=%d\n", n);
    // Entry 0 is the module path, which the test knows; the rest as cut.
    for (int i = 1; i < n; ++i) printf("[%s]\n", args[i]);
    printf("entry0=%s\n", args[0]);
    return 0;
}
