// One run per drive in the Windows build: a named mutex per volume, held
// from before the first change until the process ends.
#ifndef VORLAKEN_DRIVE_LOCK_WIN32_H
#define VORLAKEN_DRIVE_LOCK_WIN32_H

// Takes the drive (upper-case letter) for this run. When another run holds
// it, prints "Target is in use by another program: X:" and ends the process
// with status 1, before anything is written.
void hold_drive(char drive_letter);

#endif
