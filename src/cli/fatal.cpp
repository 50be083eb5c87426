#include <stdio.h>
#include <stdlib.h>

#include "base.h"

void fatal_exit() {
    fflush(stdout);
    exit(1);
}
