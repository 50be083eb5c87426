// Where the POSIX build's messages go: the core's progress lines to stdout
// as they happen, its warnings and failures to stderr with the program's
// name in front, as Unix tools do (see say in platform.h). Warnings and
// failures are worded for this build on the way: "vorlaken: NAME: what
// happened; what to do" in lower case (see texts_posix.h).
#ifndef VORLAKEN_MESSAGES_POSIX_H
#define VORLAKEN_MESSAGES_POSIX_H

#include <stdarg.h>
#include <stddef.h>

#include "platform.h"

// -q: from now on progress is dropped; warnings and failures still go to
// stderr.
void posix_messages_quiet();
extern bool posix_quiet;

// Files on the target are called "X:\NAME" in the core; from now on
// messages name them "name: NAME" (and the drive itself "name"), as the
// person gave the target.
void posix_messages_name_target(char letter, const char* name);

// A progress bar is being drawn on the terminal that stdout also shows:
// the dots of the open progress line are dropped, and so is the line end
// behind them (the bar ends the line), so that the two never share a line.
void posix_messages_hide_dots();

// say with its arguments as a va_list, for the front end's own messages.
void posix_vsay(Say kind, const char* format, va_list args);

// Called with the first failure's text (no line end) before it goes to
// stderr: --info --json answers with it on stdout. Null: nothing more
// happens.
extern void (*posix_failure_hook)(const char* message, size_t length);

// fflush(stdout), keeping the reason of the first write that failed for
// the check of a result's output at the end of the run (stdio keeps only
// that one failed, not why).
void posix_flush_stdout();
extern int posix_stdout_error;  // errno of that write; 0 while none failed

// Ends the line of a progress bar that is being drawn, so that what comes
// next (an interruption's message) starts on a line of its own.
void posix_progress_break_line();

#endif
