// What the fuzz targets share: running a core procedure so that a refusal
// comes back to the harness, giving back what a refused run left open, and
// handing the input to the core as a file.
#ifndef VORLAKEN_FUZZ_SUPPORT_H
#define VORLAKEN_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

// Runs fn(ctx). True when it returned; false when the core refused through
// fatal_exit, in which case everything it had allocated or opened is given
// back.
bool fuzz_run(void (*fn)(void*), void* ctx);

// Allocations, host files and target files the core holds right now.
size_t fuzz_outstanding();
// Gives them all back (after a run whose results the harness has used).
void fuzz_release_all();

// Writes data to a file on tmpfs named after tag and this process, and
// returns its path (valid until the next call with the same tag).
const char* fuzz_input_file(const char* tag, const uint8_t* data, size_t size);

// Sends standard output (the core's messages) to /dev/null unless
// VORLAKEN_FUZZ_VERBOSE is set; called once from LLVMFuzzerInitialize.
void fuzz_quiet();

// Prints what went wrong and aborts: a finding.
[[noreturn]] void fuzz_fail(const char* format, ...);

#endif
