// The fatal stop of the POSIX build: the failure's message goes to stderr
// (see messages_posix.h) before the process ends with status 1.
#include <stdlib.h>

#include "base.h"
#include "cli/messages_posix.h"

void fatal_exit() {
    posix_messages_fail();
    exit(1);
}
