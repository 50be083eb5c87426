// Heap and process end of the DOS runtime. The heap lies in the program's
// one data segment, so no block is larger than 64 KiB.
#ifndef VORLAKEN_DOS_STDLIB_H
#define VORLAKEN_DOS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* block, size_t size);
void free(void* block);

// Flushes the streams and ends the program with status & 0xFF.
__attribute__((noreturn)) void exit(int status);

int abs(int v);

#ifdef __cplusplus
}
#endif

#endif
