// Internals shared by the parts of the DOS runtime.
#ifndef VORLAKEN_DOS_RUNTIME_H
#define VORLAKEN_DOS_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

// Hands the bytes from start to end to the heap.
void heap_init(void* start, void* end);

// INT 21h function 3Fh / 40h on a DOS handle; the count moved, or -1 with
// errno set. A write of 0 bytes would truncate the file, so it is skipped.
int32_t dos_read(uint16_t handle, void* buf, uint16_t count);
int32_t dos_write(uint16_t handle, const void* buf, uint16_t count);

// Writes text to a console stream (standard output or error) with each
// line end as CR LF, the way DOS programs print.
void console_write(uint16_t handle, const char* text, size_t length);

// Formats into a sink that receives the text in pieces.
typedef void (*FormatSink)(void* context, const char* text, size_t length);
int format_text(FormatSink sink, void* context, const char* format, __builtin_va_list ap);

#endif
