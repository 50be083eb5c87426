#include <windows.h>
#include <winioctl.h>

#include "disk/device_win32.h"

bool win32_partition_start(HANDLE volume, uint32_t* first_sector) {
    PARTITION_INFORMATION_EX info;
    DWORD returned = 0;
    if (!DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof info, &returned, nullptr) ||
        returned < sizeof info)
        return false;
    if (info.StartingOffset.QuadPart < 0) return false;
    uint64_t offset = uint64_t(info.StartingOffset.QuadPart);
    // The boot sector counts 512-byte sectors, and the loader reads no
    // further than 2^32 of them.
    if (offset % SECTOR_SIZE != 0 || offset / SECTOR_SIZE > 0xFFFFFFFFu) return false;
    *first_sector = uint32_t(offset / SECTOR_SIZE);
    return true;
}
