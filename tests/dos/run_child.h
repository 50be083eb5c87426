// Runs a DOS program with our own command tail minus its first word, with an
// interrupt hook in place for the child's lifetime, and returns the child's
// exit status (255 when it cannot be run). Shared by the DOS test tools that
// watch what the program under test does.
#ifndef VORLAKEN_TESTS_DOS_RUN_CHILD_H
#define VORLAKEN_TESTS_DOS_RUN_CHILD_H

int run_child(const char* tool, int argc, char** argv, void (*install)(), void (*remove)());

// The same for a tool whose own operands come first: argv[first] is the
// program, and the child's tail is ours without its first `first` words.
int run_child_from(const char* tool, int first, int argc, char** argv, void (*install)(), void (*remove)());

#endif
