// The core's messages in the Windows and DOS builds: every kind goes to
// stdout exactly as the core words it (several without a line end, which
// the next message or the end of the run follows), and the C library's
// error reports to stderr through perror.
#include <stdarg.h>
#include <stdio.h>

#include "platform.h"

void say(Say, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void say_error(const char* text, const char*, const char*) { perror(text); }
