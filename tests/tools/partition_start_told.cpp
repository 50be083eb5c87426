// Stands in for the Windows sector device's partition query in
// sector_probe_told.exe: the start is what PARTITION_START says (a sector
// number), and unknown when it is not set.
#include <stdlib.h>

#include "disk/device_win32.h"

bool win32_partition_start(HANDLE, uint32_t* first_sector) {
    const char* told = getenv("PARTITION_START");
    if (!told || !*told) return false;
    *first_sector = uint32_t(strtoul(told, nullptr, 0));
    return true;
}
