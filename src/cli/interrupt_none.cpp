// Interruptions in the Windows and DOS builds: Ctrl-C there ends the
// process through the system's own handling (the console's or INT 23h),
// so there is nothing to hold.
#include "platform.h"

void hold_interruptions() {}

int pending_interruption() { return 0; }
