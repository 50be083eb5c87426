// The Windows build's own argument list, cut out of the process's command
// line (the C runtime's argv quotes and escapes differently).
#ifndef VORLAKEN_COMMAND_LINE_WIN32_H
#define VORLAKEN_COMMAND_LINE_WIN32_H

// Room for the program's own path: 255 characters and the NUL.
constexpr unsigned PROGRAM_PATH_SIZE = 256;

// Fills args[0] with the running program's path and args[1..] with the
// tokens of the command line after the program name: blanks (0x20 only)
// separate tokens, a token that starts with '"' runs to the next '"'.
// Tokens are cut in place. At most max tokens are taken, the program name
// included; returns their count. A program path that does not fit its
// buffer is refused with a message (exit status 1).
int split_command_line(char** args, int max);

#endif
