// The clean-up that every build's fatal_exit runs; in a file of its own so
// that a build with a fatal_exit of its own shares it without the other.
#include "base.h"

void (*fatal_cleanup)() = nullptr;
