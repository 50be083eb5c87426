// Stream input and output of the DOS runtime: DOS file handles, console
// output through INT 21h, and the formatted output the program uses.
#ifndef VORLAKEN_DOS_STDIO_H
#define VORLAKEN_DOS_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FILE FILE;

extern FILE* const stdin;
extern FILE* const stdout;
extern FILE* const stderr;

#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

// Only the modes "rb" and "wb" (and "r", "w", which are the same here).
FILE* fopen(const char* path, const char* mode);
int fclose(FILE* f);
size_t fread(void* buf, size_t size, size_t count, FILE* f);
size_t fwrite(const void* buf, size_t size, size_t count, FILE* f);
int fseek(FILE* f, long offset, int whence);
long ftell(FILE* f);
int fflush(FILE* f);
int ferror(FILE* f);
int feof(FILE* f);

int fputc(int c, FILE* f);
int fputs(const char* s, FILE* f);
int putchar(int c);
int puts(const char* s);
int getchar(void);

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(FILE* f, const char* format, va_list ap);
int snprintf(char* out, size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* out, size_t cap, const char* format, va_list ap);
int sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// The text, ": ", the text of errno and a line end, on standard error.
void perror(const char* text);

int remove(const char* path);
int rename(const char* from, const char* to);

#ifdef __cplusplus
}
#endif

#endif
