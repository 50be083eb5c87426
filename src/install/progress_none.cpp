// Builds that show no progress of the boot image copy.
#include "platform.h"

void show_copy_progress(uint32_t, uint32_t) {}
