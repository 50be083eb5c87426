// CALLLOG PROGRAM.EXE [arguments]: runs PROGRAM.EXE and writes a mark into
// its standard output for each DOS call that matters to the order in which
// its changes reach the disk, at the moment the call is made:
//   {N} create a file (3Ch)       {C} commit a file (68h)   {X} close (3Eh)
//   {R} rename (56h)              {A} set attributes (4301h)
//   {D} disk reset (0Dh)          {W} an absolute sector write (INT 26h,
//                                     or 7305h with the write bit)
//   {G} an absolute sector read (INT 25h, or 7305h without the write bit)
//   {L} lock a volume (440Dh, 4Ah)  {U} unlock it (440Dh, 6Ah)
// and ends with the child's exit status. Built with the DOS build's runtime.
#include "run_child.h"

extern "C" void calllog_install();
extern "C" void calllog_remove();

int main(int argc, char** argv) { return run_child("CALLLOG", argc, argv, calllog_install, calllog_remove); }
