// src/cli: the front ends of each build (main_posix, main_win32 and the
// shared frontend), the command line, the result texts and where messages
// go. It calls src/install and the platform's own set-up; nothing below it
// calls back up.
//
// The command-line front end shared by every build: argument checks, the
// /y switch, confirmation, and the install or restore with its one retry.
#ifndef VORLAKEN_FRONTEND_H
#define VORLAKEN_FRONTEND_H

#include "base.h"

// The argument list holds at most this many entries, program path included.
constexpr int MAX_ARGS = 10;
// Room for the resolved application path: 127 characters and the NUL.
constexpr size_t APP_PATH_SIZE = 128;

// Per build: the banner line, and the usage text's line that says what a
// target is.
extern const char banner_text[];
extern const char usage_drive_line[];

// Prints the banner (the first thing every run prints).
void print_banner();

// Writes the usage text and ends the process with status 1.
[[noreturn]] void print_usage();

// Removes every /y switch (/Y, -y, /yes, ...) from entries 1 to n-1, moving
// the entries behind it forward. Sets *yes when one was seen; returns the
// new count.
int remove_switches(char** args, int n, bool* yes);

// The drive argument passes when it has no second character or the second
// one is ':'.
bool drive_argument_ok(const char* arg);

// The BIOS drive number of a "%i" text (decimal, 0x hexadecimal, 0 octal,
// optional sign; trailing characters ignored); the usage text when no
// number can be read.
int parse_bios_id(const char* text);

// Builds the application image path from the name the user gave and the
// program's own path (per build: the DOS and Windows builds upper-case it,
// the POSIX build keeps the host's case).
void resolve_app_file(char* out, const char* name, const char* program_path);

// Asks before the boot sector of a hard disk is replaced; true for yes.
bool confirm_replace();

// Carries out the command of args[0..n-1] (switches already removed) on the
// target that drive_letter names: restore for "/remove" or "/restore",
// else install, asking first when ask_first is set. Returns the exit status.
int carry_out_command(int n, char** args, char drive_letter, bool ask_first);

#endif
