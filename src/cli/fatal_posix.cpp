// The fatal stop of the POSIX build: the failure's message goes to stderr
// (see messages_posix.h) before the process ends with status 1.
#include <stdlib.h>

#include "base.h"
#include "cli/messages_posix.h"

void fatal_exit() {
    posix_messages_fail();
    // Cleared first: a failure inside the clean-up ends the process here
    // again, without a second attempt.
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr;
        cleanup();
    }
    exit(1);
}
