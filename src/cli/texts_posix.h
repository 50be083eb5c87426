// The POSIX build's wording of the core's messages. The core (src/install,
// src/fat) words each message once, as the Windows and DOS builds print it;
// the POSIX build says the same facts in the voice of a Unix tool, name
// first and in lower case: "vorlaken: NAME: what happened; what to do".
// The core's format string is the key; the POSIX text takes the same
// arguments (it may take them in another order with "%2$s").
#ifndef VORLAKEN_TEXTS_POSIX_H
#define VORLAKEN_TEXTS_POSIX_H

#include <stddef.h>

struct PosixText {
    const char* core;   // the format string exactly as the core passes it to say
    const char* posix;  // the same message as the POSIX build says it
};

extern const PosixText posix_texts[];
extern const size_t posix_text_count;

// The POSIX wording of the core's format, or null when the core's own
// wording serves (its first letter lowered, see posix_vsay).
const char* posix_text(const char* core_format);

#endif
