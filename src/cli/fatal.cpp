#include <stdio.h>
#include <stdlib.h>

#include "base.h"

void fatal_exit() {
    // Cleared first: a failure inside the clean-up ends the process here
    // again, without a second attempt.
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr;
        cleanup();
    }
    fflush(stdout);
    exit(1);
}
