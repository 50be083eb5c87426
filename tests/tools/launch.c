/* Starts a program with an exact command line and ends with its exit code.
 * The line comes from the environment, untouched by any argv quoting or
 * character set conversion:
 *   LAUNCH_LINE  the child's whole command line, its bytes in hexadecimal
 *   LAUNCH_APP   the program file (optional; else the line's first token)
 * The child shares this program's standard handles. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(void) {
    static char line[32768];
    const char *text = getenv("LAUNCH_LINE");
    const char *app = getenv("LAUNCH_APP");
    size_t length = text ? strlen(text) : 0;
    if (!text || length % 2 != 0 || length / 2 >= sizeof line) {
        fprintf(stderr, "launch: LAUNCH_LINE missing or malformed\n");
        return 125;
    }
    for (size_t i = 0; i < length / 2; ++i) {
        unsigned byte;
        if (sscanf(text + 2 * i, "%2x", &byte) != 1) return 125;
        line[i] = (char)byte;
    }
    line[length / 2] = '\0';

    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    SetHandleInformation(startup.hStdInput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    PROCESS_INFORMATION process;
    if (!CreateProcessA(app && *app ? app : NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "launch: CreateProcessA failed, error %lu\n", (unsigned long)GetLastError());
        return 126;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 127;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (int)code;
}
