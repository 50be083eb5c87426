// Bookkeeping behind fuzz_hooks.h: what the core holds right now, and the
// hooked library calls themselves (a harness calls them directly to hand
// back what the core gave it).
#ifndef VORLAKEN_FUZZ_TRACK_H
#define VORLAKEN_FUZZ_TRACK_H

#include <stddef.h>
#include <stdio.h>

struct TFile;

// Notes that the core holds handle, given back by release(handle) should a
// refusal cut its run short.
void fuzz_track(void* handle, void (*release)(void*));
// Notes that the core gave handle back itself.
void fuzz_untrack(void* handle);

void* fuzz_malloc(size_t size);
void* fuzz_calloc(size_t count, size_t size);
void* fuzz_realloc(void* p, size_t size);
void fuzz_free(void* p);
FILE* fuzz_fopen(const char* path, const char* mode);
int fuzz_fclose(FILE* file);
void fuzz_perror(const char* text);
int fuzz_fprintf(FILE* stream, const char* format, ...);
TFile* fuzz_tfile_open_read(const char* path);
TFile* fuzz_tfile_open_write(const char* path);
bool fuzz_tfile_close(TFile* file);

#endif
