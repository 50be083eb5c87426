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

// Lets the piece held back through to stdout: what has been printed so far
// was progress, not a failure.
void posix_messages_commit();

// A fatal stop: the piece held back goes to stderr as "vorlaken: <piece>",
// ended by a line end, after the open progress line on stdout (if any) has
// been ended.
void posix_messages_fail();

#endif
