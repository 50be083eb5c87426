/* Starts a program with an exact command line and ends with its exit code.
 * The line comes from the environment, untouched by any argv quoting:
 *   LAUNCH_LINE  the child's whole command line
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
    if (!text || strlen(text) >= sizeof line) {
        fprintf(stderr, "launch: LAUNCH_LINE missing or too long\n");
        return 125;
    }
    strcpy(line, text);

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
