// TAGERR PROGRAM.EXE [arguments]: runs PROGRAM.EXE with what it writes to
// standard error put into standard output between the bytes 02h and 03h,
// and ends with its exit status. The emulator of the tests hands over only
// what a program writes to handle 1, and its shell cannot redirect handle 2.
// Built with the DOS build's runtime.
#include "run_child.h"

extern "C" void tagerr_install();
extern "C" void tagerr_remove();

int main(int argc, char** argv) { return run_child("TAGERR", argc, argv, tagerr_install, tagerr_remove); }
