// File services on the target drive for the Windows build: the C runtime's
// streams for reading and writing, the Windows API for the temporary name,
// attributes and the directory search.
#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "platform.h"

struct TFile {
    FILE* stream;  // null while the slot is free
    bool written;  // opened for writing: flushed to the medium at close
};

namespace {

// Files on the target that are open at the same time: the install has the
// saved boot sector file and the new boot image file at most.
TFile open_files[4];

TFile* take_slot(FILE* stream, bool written) {
    if (!stream) return nullptr;
    for (TFile& slot : open_files) {
        if (!slot.stream) {
            slot.stream = stream;
            slot.written = written;
            return &slot;
        }
    }
    fclose(stream);
    errno = EMFILE;
    return nullptr;
}

// The Windows API leaves errno alone; callers report failures through
// perror, so give it the nearest C library code.
void set_errno_from_last_error() {
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_NOT_READY:
        errno = ENXIO;
        break;
    default:
        errno = EIO;
        break;
    }
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The temporary name must fit a root directory entry's 8.3 name as the
// placement check looks for it: "000", one to four hexadecimal digits,
// ".TMP" (after upper-casing).
bool is_temp_name(const char* name) {
    if (strncmp(name, "000", 3) != 0) return false;
    size_t digits = 0;
    while (is_hex_digit(name[3 + digits])) ++digits;
    return digits >= 1 && digits <= 4 && strcmp(name + 3 + digits, ".TMP") == 0;
}

// Case-blind match of a whole name against a pattern of '*' and '?'.
bool matches(const char* pattern, const char* name) {
    for (;;) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (*pattern == '\0') return true;
            for (; *name; ++name)
                if (matches(pattern, name)) return true;
            return false;
        }
        if (*pattern == '\0') return *name == '\0';
        if (*name == '\0') return false;
        if (*pattern != '?' && ascii_upper(*pattern) != ascii_upper(*name)) return false;
        ++pattern;
        ++name;
    }
}

// The hidden, system and directory bits of an entry, which a DOS search
// finds only when each of them is also in its mask.
constexpr DWORD SEARCH_BITS = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY;

bool found_under_mask(const WIN32_FIND_DATAA& entry, uint8_t mask, const char* name_pattern) {
    if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) return false;
    if ((entry.dwFileAttributes & SEARCH_BITS & ~DWORD(mask)) != 0) return false;
    // Windows also matches a long name through its 8.3 alias ("FOO.QVAX"
    // through "FOO~1.QVA"); only the name itself counts here.
    return matches(name_pattern, entry.cFileName);
}

}  // namespace

bool tfile_create_temp(char drive_letter, char* path_out, size_t cap) {
    char directory[] = "X:\\";
    directory[0] = drive_letter;
    char path[MAX_PATH];
    UINT unique = GetTempFileNameA(directory, "000", 0, path);
    DWORD error = GetLastError();
    // Wine's GetTempFileNameA returns the name it tried even when the file
    // could not be made (a full root directory): the file must be there.
    if (unique != 0 && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        unique = 0;
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_DISK_FULL);
    }
    if (unique == 0) {
        set_errno_from_last_error();
        return false;
    }
    for (char* p = path; *p; ++p) *p = ascii_upper(*p);
    size_t length = strlen(path);
    if (length < 3 || memcmp(path, directory, 3) != 0 || !is_temp_name(path + 3) || length >= cap) {
        DeleteFileA(path);
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(path_out, path, length + 1);
    return true;
}

TFile* tfile_open_read(const char* path) { return take_slot(fopen(path, "rb"), false); }

TFile* tfile_open_write(const char* path) { return take_slot(fopen(path, "wb"), true); }

uint32_t tfile_read(TFile* f, void* buf, uint32_t n) { return uint32_t(fread(buf, 1, n, f->stream)); }

bool tfile_write(TFile* f, const void* buf, uint32_t n) {
    return fwrite(buf, 1, n, f->stream) == n && !ferror(f->stream);
}

// The file system places the clusters by itself.
void tfile_expect_size(TFile*, uint32_t) {}

bool tfile_seek(TFile* f, uint32_t pos) {
    // What the stream holds goes to the file here, and a write the file
    // system refuses (a full disk) fails the seek: fsetpos would flush it
    // as well, but says nothing of a failure, which then shows only at
    // some later write, past the point where the install can still take
    // its retry road.
    if (fflush(f->stream) != 0) return false;
    // fpos_t is 64 bits wide here, where long is not: offsets up to 4 GiB.
    fpos_t position = fpos_t(pos);
    return fsetpos(f->stream, &position) == 0;
}

bool tfile_close(TFile* f) {
    FILE* stream = f->stream;
    f->stream = nullptr;
    bool clean = !ferror(stream);
    // A file written on the target reaches the medium before it is closed:
    // a later write (sector 0 above all) may depend on it.
    if (f->written) {
        clean = fflush(stream) == 0 && clean;
        clean = FlushFileBuffers(HANDLE(_get_osfhandle(_fileno(stream)))) != 0 && clean;
    }
    return fclose(stream) == 0 && clean;
}

bool tfile_rename(const char* from, const char* to) {
    // Refused when a file of the new name exists.
    return rename(from, to) == 0;
}

bool tfile_remove(const char* path) { return remove(path) == 0; }

// Windows frees a file's chain with its entry, and the volume is in use by
// its file system: an entry cannot be removed alone.
bool tfile_remove_entry(const char*, uint32_t) { return false; }
// Windows frees clusters only with the entry that names them; writing its
// FAT behind its back, while it caches it, is not safe.
bool tfile_can_free_chains() { return false; }
bool tfile_rename_needs_free_entry() { return false; }
bool tfile_free_chain(uint32_t, uint32_t) { return false; }

bool tfile_can_remove_entry_alone() { return false; }

bool tfile_set_attr(const char* path, uint8_t attr) {
    // Windows spells "no attributes" as FILE_ATTRIBUTE_NORMAL.
    return SetFileAttributesA(path, attr ? DWORD(attr) : FILE_ATTRIBUTE_NORMAL) != 0;
}

bool tfile_find_first(const char* pattern, uint8_t mask, char* name_out, size_t cap) {
    const char* slash = strrchr(pattern, '\\');
    const char* name_pattern = slash ? slash + 1 : pattern;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
        if (found_under_mask(entry, mask, name_pattern) && strlen(entry.cFileName) < cap) {
            strcpy(name_out, entry.cFileName);
            found = true;
            break;
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return found;
}

bool target_free_space(char drive_letter, uint32_t* free_clusters, uint32_t* cluster_bytes) {
    char root[] = "X:\\";
    root[0] = drive_letter;
    DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free = 0, total = 0;
    if (!GetDiskFreeSpaceA(root, &sectors_per_cluster, &bytes_per_sector, &free, &total)) return false;
    *free_clusters = free;
    *cluster_bytes = sectors_per_cluster * bytes_per_sector;
    return true;
}

// The Windows build says no more than the result text.
void explain_no_contiguous_run(char, uint32_t) {}

bool host_path_is_special(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
