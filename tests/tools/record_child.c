/* Stand-in for VORLK16.EXE: appends its command line as it received it to
 * the file named by VORLK16_RECORD and ends with the exit status given in
 * VORLK16_STATUS (0 when unset). */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
    const char *record = getenv("VORLK16_RECORD");
    const char *status = getenv("VORLK16_STATUS");
    if (record) {
        FILE *f = fopen(record, "ab");
        if (!f) return 124;
        fprintf(f, "%s\n", GetCommandLineA());
        fclose(f);
    }
    printf("stand-in child ran\n");
    return status ? atoi(status) : 0;
}
