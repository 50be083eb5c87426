// --info of the POSIX build: what a target boots, and whether it would.
#ifndef VORLAKEN_INFO_POSIX_H
#define VORLAKEN_INFO_POSIX_H

#include <stddef.h>
#include <stdint.h>

#include "cli/target_posix.h"

// Reads the target (read-only) and prints its facts on stdout, as text or
// as one JSON object, and each problem as one line on stderr. True when
// the drive would boot what its boot sector says.
bool posix_show_info(const PosixTarget& target, bool json);

// The answer of --info --json when the target cannot be read at all (or
// the command line is wrong): {"format", "error": message (length bytes),
// "target", "bootable": false} on stdout.
void posix_info_json_failure(const char* target, const char* message, size_t length);

// Before an install for BIOS drive bios_drive (FFh: the drive the BIOS
// boots from): a volume that will boot as a diskette, has a standard
// diskette size and another geometry in its parameter block than that
// format's is refused (the process ends with status 1), before anything is
// written. The target is open for the install.
void posix_check_diskette_geometry(const PosixTarget& target, uint8_t bios_drive);

// After an install: the warnings --info would give about the BIOS drive
// number and the reach of CHS, said now.
void posix_warn_as_info_would(const PosixTarget& target);

#endif
