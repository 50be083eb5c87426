// Where the POSIX build's messages go. The core prints its progress lines
// and its failure messages alike to stdout and ends a failed run through
// fatal_exit; on Unix a failure belongs on stderr. So the front end puts a
// filter on stdout that holds back the last piece the core printed until
// the next one comes: a fatal stop sends the piece held back (the failure's
// message) to stderr, everything else goes on to stdout.
#ifndef VORLAKEN_MESSAGES_POSIX_H
#define VORLAKEN_MESSAGES_POSIX_H

#include <stdio.h>

// The real standard output, for the front end's own lines. Null until
// posix_messages_begin has run.
extern FILE* posix_out;

// Puts the filter on stdout. Call once, before the core prints anything.
void posix_messages_begin();

// -q: from now on the core's progress lines are dropped; warnings and
// failures still go to stderr.
void posix_messages_quiet();
extern bool posix_quiet;

// A progress bar is being drawn on the terminal that stdout also shows:
// the dots of the open progress line are dropped, and so is the line end
// behind them (the bar ends the line), so that the two never share a line.
void posix_messages_hide_dots();

// Lets the piece held back through to stdout: what has been printed so far
// was progress, not a failure.
void posix_messages_commit();

// Called by posix_messages_fail with the failure's message (length bytes,
// no line end) before it goes to stderr: --info --json answers with it on
// stdout. Null: nothing more happens.
extern void (*posix_failure_hook)(const char* message, size_t length);

// A fatal stop: the piece held back goes to stderr as "vorlaken: <piece>",
// ended by a line end, after the open progress line on stdout (if any) has
// been ended.
void posix_messages_fail();

// Ends the line of a progress bar that is being drawn, so that what comes
// next (an interruption's message) starts on a line of its own.
void posix_progress_break_line();

#endif
