// --info of the POSIX build: what a target boots, and whether it would.
#ifndef VORLAKEN_INFO_POSIX_H
#define VORLAKEN_INFO_POSIX_H

#include <stddef.h>

#include "cli/target_posix.h"

// Reads the target (read-only) and prints its facts on stdout, as text or
// as one JSON object, and each problem as one line on stderr. True when
// the drive would boot what its boot sector says.
bool posix_show_info(const PosixTarget& target, bool json);

// The answer of --info --json when the target cannot be read at all (or
// the command line is wrong): {"format", "error": message (length bytes),
// "target", "bootable": false} on stdout.
void posix_info_json_failure(const char* target, const char* message, size_t length);

#endif
