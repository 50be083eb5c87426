// Forced into the core's sources in the fuzz build only (-include). A
// refusal ends the process in the real program, so whatever the core has
// open or allocated at that moment is never given back; under the fuzzer a
// refusal returns to the harness instead (fatal_exit longjmps), and these
// hooks let the harness give those resources back and check that a run
// which does return leaves nothing behind. They also keep the refusal
// messages on standard error from flooding the fuzzer's log.
#ifndef VORLAKEN_FUZZ_HOOKS_H
#define VORLAKEN_FUZZ_HOOKS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_track.h"

#define malloc fuzz_malloc
#define calloc fuzz_calloc
#define realloc fuzz_realloc
#define free fuzz_free
#define fopen fuzz_fopen
#define fclose fuzz_fclose
#define perror fuzz_perror
#define fprintf fuzz_fprintf
#define tfile_open_read fuzz_tfile_open_read
#define tfile_open_write fuzz_tfile_open_write
#define tfile_close fuzz_tfile_close

#endif
