// Sector device of the Windows build: the raw volume "\\.\X:" of the NT
// family, opened beside the mounted file system.
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <winioctl.h>

#include "platform.h"
#include "disk/device_win32.h"
#include "disk/hidden_sectors.h"

namespace {

HANDLE device = INVALID_HANDLE_VALUE;
char device_path[] = "\\\\.\\X:";
constexpr size_t DRIVE_LETTER_INDEX = 4;

// Length of the open volume in bytes, 0 while it is unknown.
uint64_t volume_length = 0;

// Where the open volume's partition starts on its disk, when Windows says.
PartitionStart partition_start = {};

// Stops the process with the operation's name and the system's error code
// when ok is false. Called straight after the failing call, so that the
// error code is still the one that call left.
void fail_unless(bool ok, const char* operation) {
    if (ok) return;
    DWORD error = GetLastError();
    say(Say::failure, "%s failed, error code: %i\n", operation, int(error));
    fatal_exit();
}

// The volume's length: a disk volume answers the length query, an image
// file standing in for one tells its size.
uint64_t query_length() {
    GET_LENGTH_INFORMATION info;
    DWORD returned = 0;
    if (DeviceIoControl(device, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr) &&
        returned >= sizeof info && info.Length.QuadPart > 0)
        return uint64_t(info.Length.QuadPart);
    LARGE_INTEGER size;
    if (GetFileSizeEx(device, &size) && size.QuadPart > 0) return uint64_t(size.QuadPart);
    return 0;
}

// Moves the device to the start of sector. Positions are 64-bit, so every
// sector of a volume beyond 2 GiB is reached and none wraps to a lower one;
// a transfer of count sectors that would end beyond the end of a volume of
// known length is refused.
void seek_sector(uint32_t sector, uint32_t count = 1) {
    uint64_t position = uint64_t(sector) * SECTOR_SIZE;
    if (volume_length != 0 && position + uint64_t(count) * SECTOR_SIZE > volume_length) {
        SetLastError(ERROR_SECTOR_NOT_FOUND);
        fail_unless(false, "SetFilePointer on target device");
    }
    LARGE_INTEGER distance, reached;
    distance.QuadPart = LONGLONG(position);
    reached.QuadPart = -1;
    BOOL moved = SetFilePointerEx(device, distance, &reached, FILE_BEGIN);
    fail_unless(moved && uint64_t(reached.QuadPart) == position, "SetFilePointer on target device");
}

// A transfer counts only when every sector went through; a short one (the
// end of an image file) is given an error code of its own.
bool whole_sector(BOOL ok, DWORD transferred, DWORD expected = SECTOR_SIZE) {
    if (ok && transferred != expected) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    return ok;
}

}  // namespace

void open_target(char drive_letter) {
    device_path[DRIVE_LETTER_INDEX] = drive_letter;
    device = CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    fail_unless(device != INVALID_HANDLE_VALUE, "Open target device");
    volume_length = query_length();
    partition_start.known = win32_partition_start(device, &partition_start.first_sector);
}

void read_sector(uint32_t sector, void* buf) {
    seek_sector(sector);
    DWORD transferred = 0;
    BOOL ok = ReadFile(device, buf, SECTOR_SIZE, &transferred, nullptr);
    fail_unless(whole_sector(ok, transferred), "ReadFile on target device");
}

void read_sectors(uint32_t first, uint32_t count, void* buf) {
    seek_sector(first, count);
    DWORD transferred = 0;
    DWORD bytes = DWORD(count) * SECTOR_SIZE;
    BOOL ok = ReadFile(device, buf, bytes, &transferred, nullptr);
    fail_unless(whole_sector(ok, transferred, bytes), "ReadFile on target device");
}

void write_sector(uint32_t sector, const void* buf) {
    seek_sector(sector);
    DWORD transferred = 0;
    BOOL ok = WriteFile(device, buf, SECTOR_SIZE, &transferred, nullptr);
    fail_unless(whole_sector(ok, transferred), "WriteFile on target device");
}

// The warning goes to standard output, like every message of this build.
uint32_t volume_hidden_sectors(uint32_t hidden_sectors) {
    return hidden_sectors_to_use(&partition_start, hidden_sectors, stdout);
}

// Flushing the volume handle writes out what the file system holds back of
// the whole volume (file data, directory, FAT) as well as the device's own
// writes.
bool flush_target() {
    if (device == INVALID_HANDLE_VALUE) return true;
    return FlushFileBuffers(device) != 0;
}

namespace {

// The medium reader: a second handle of the raw volume without the
// system's buffering, whose transfers must start and end on sector
// boundaries of the volume, into a buffer aligned the same way. 4096
// serves volumes of 512-byte and of 4 KiB sectors.
constexpr uint32_t UNBUFFERED_ALIGN = 4096;
constexpr uint32_t UNBUFFERED_BYTES = (1u << 20) + 2 * UNBUFFERED_ALIGN;
HANDLE medium = INVALID_HANDLE_VALUE;
uint8_t* medium_buffer = nullptr;

bool read_at(HANDLE handle, uint64_t position, uint8_t* buf, DWORD bytes) {
    LARGE_INTEGER distance;
    distance.QuadPart = LONGLONG(position);
    if (!SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN)) return false;
    DWORD transferred = 0;
    return ReadFile(handle, buf, bytes, &transferred, nullptr) && transferred == bytes;
}

}  // namespace

bool open_medium_reader() {
    if (!medium_buffer)
        medium_buffer =
            static_cast<uint8_t*>(VirtualAlloc(nullptr, UNBUFFERED_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (medium_buffer && medium == INVALID_HANDLE_VALUE)
        medium = CreateFileA(device_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_NO_BUFFERING, nullptr);
    return true;
}

// Unbuffered reads go through medium_buffer; the caller's memory only
// needs to hold the sectors, aligned as the handle would want them anyway.
uint8_t* medium_read_area(uint8_t* block, uint32_t bytes, uint32_t* usable) {
    uint32_t pad = uint32_t((UNBUFFERED_ALIGN - reinterpret_cast<uintptr_t>(block) % UNBUFFERED_ALIGN) % UNBUFFERED_ALIGN);
    *usable = bytes > pad ? (bytes - pad) / SECTOR_SIZE * SECTOR_SIZE : 0;
    return block + pad;
}

bool read_medium(uint32_t first, uint32_t count, void* buf) {
    uint64_t position = uint64_t(first) * SECTOR_SIZE;
    uint64_t length = uint64_t(count) * SECTOR_SIZE;
    if (volume_length != 0 && position + length > volume_length) return false;
    uint8_t* out = static_cast<uint8_t*>(buf);
    // Where no second handle could be had (the volume is locked to this
    // one), the volume handle itself, which the file system does not cache.
    if (medium == INVALID_HANDLE_VALUE) return length <= 0xFFFFFFFFu && read_at(device, position, out, DWORD(length));
    while (length > 0) {
        uint64_t start = position / UNBUFFERED_ALIGN * UNBUFFERED_ALIGN;
        uint32_t lead = uint32_t(position - start);
        uint32_t room = UNBUFFERED_BYTES - 2 * UNBUFFERED_ALIGN;
        uint32_t piece = length < room ? uint32_t(length) : room;
        uint32_t span = (lead + piece + UNBUFFERED_ALIGN - 1) / UNBUFFERED_ALIGN * UNBUFFERED_ALIGN;
        // The last aligned block may reach past the end of the volume.
        if (volume_length != 0 && start + span > volume_length) span = uint32_t(volume_length - start);
        if (!read_at(medium, start, medium_buffer, span)) return false;
        memcpy(out, medium_buffer + lead, piece);
        out += piece;
        position += piece;
        length -= piece;
    }
    return true;
}

void close_medium_reader() {
    if (medium != INVALID_HANDLE_VALUE) CloseHandle(medium);
    medium = INVALID_HANDLE_VALUE;
}

void close_target() {
    CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
}
