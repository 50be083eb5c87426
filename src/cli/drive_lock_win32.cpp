// One run per drive on Windows. The mutex is named after the volume, so
// that two letters or mount points of one volume share it, and lives in
// the Global namespace, so that runs in other sessions see it as well.
#include "cli/drive_lock_win32.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "base.h"

namespace {

constexpr char GLOBAL_PREFIX[] = "Global\\";
// A volume GUID path: "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\".
constexpr DWORD VOLUME_PATH_SIZE = 64;
constexpr unsigned NAME_SIZE = 96;

// Held until the process ends, which gives the mutex back.
HANDLE drive_mutex = nullptr;

[[noreturn]] void in_use(char drive_letter) {
    printf("Target is in use by another program: %c:\n", drive_letter);
    fatal_exit();
}

// The mutex's name for the volume whose GUID path ("\\?\Volume{...}\", as
// GetVolumeNameForVolumeMountPointA gives it) is volume_path, or, when that
// is null, for the drive letter. False when it does not fit.
bool drive_lock_name(const char* volume_path, char drive_letter, char* out, unsigned cap) {
    int n;
    if (volume_path && strncmp(volume_path, "\\\\?\\", 4) == 0) {
        // A kernel object name takes no backslash after its namespace:
        // the GUID part alone, without the trailing one.
        const char* id = volume_path + 4;
        size_t length = strlen(id);
        if (length > 0 && id[length - 1] == '\\') --length;
        n = snprintf(out, cap, "%sVorlaken.%.*s", GLOBAL_PREFIX, int(length), id);
    } else {
        n = snprintf(out, cap, "%sVorlaken.Drive.%c", GLOBAL_PREFIX, drive_letter);
    }
    return n > 0 && unsigned(n) < cap;
}

}  // namespace

void hold_drive(char drive_letter) {
    char root[] = "X:\\";
    root[0] = drive_letter;
    char volume_path[VOLUME_PATH_SIZE];
    bool has_guid = GetVolumeNameForVolumeMountPointA(root, volume_path, VOLUME_PATH_SIZE) != 0;
    char name[NAME_SIZE];
    if (!drive_lock_name(has_guid ? volume_path : nullptr, drive_letter, name, sizeof name))
        drive_lock_name(nullptr, drive_letter, name, sizeof name);
    drive_mutex = CreateMutexA(nullptr, FALSE, name);
    // Without the right to create global objects: this session's namespace.
    if (!drive_mutex && GetLastError() == ERROR_ACCESS_DENIED)
        drive_mutex = CreateMutexA(nullptr, FALSE, name + strlen(GLOBAL_PREFIX));
    if (!drive_mutex) {
        DWORD error = GetLastError();
        printf("%s failed, error code: %i\n", "Lock target drive", int(error));
        fatal_exit();
    }
    // Abandoned: a run that held it ended without giving it back; it is ours now.
    DWORD waited = WaitForSingleObject(drive_mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) in_use(drive_letter);
}
