// File services on the target drive for the DOS build: INT 21h handles,
// with the temporary files made through function 5Bh and the search
// through a DTA.
#include <errno.h>
#include <string.h>

#include "platform.h"
#include "fat/rootdir.h"
#include "runtime/dosint.h"
#include "runtime/runtime.h"

struct TFile {
    uint16_t handle;
    bool open;
    bool written;  // opened for writing: committed before it is closed
};

namespace {

// Files on the target that are open at the same time: the install has the
// saved boot sector file and the new boot image file at most.
TFile open_files[4];

// The disk transfer area of a search: DOS keeps its own state in the first
// 21 bytes, then the found entry.
struct FindData {
    uint8_t reserved[21];
    uint8_t attributes;   // 21
    le16 time;            // 22
    le16 date;            // 24
    le32 size;            // 26
    char name[13];        // 30: "NAME.EXT" and a NUL
};
static_assert(sizeof(FindData) == 43, "FindData layout");

// The hidden, system and directory bits, which a search finds only when
// each of them is also in its mask.
constexpr uint8_t SEARCH_BITS = FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIRECTORY;

// Calls INT 21h; on carry sets errno and returns false.
bool call(DosRegs* r) {
    dos_int21(r);
    if (r->flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r->ax));
        return false;
    }
    return true;
}

bool close_handle(uint16_t handle) {
    DosRegs r = dos_regs(0x3E00);
    r.bx = handle;
    return call(&r);
}

TFile* take_slot(uint16_t handle, bool written) {
    for (TFile& slot : open_files) {
        if (!slot.open) {
            slot.handle = handle;
            slot.open = true;
            slot.written = written;
            return &slot;
        }
    }
    close_handle(handle);
    errno = EMFILE;
    return nullptr;
}

// DOS error of function 5Bh for a name that is taken.
constexpr uint16_t DOS_FILE_EXISTS = 0x50;

// Largest piece of one read or write call.
constexpr uint32_t PIECE = 0x8000;

size_t name_length(const char* name) {
    size_t n = 0;
    while (n < 13 && name[n]) ++n;
    return n;
}

}  // namespace

bool tfile_create_temp(char drive_letter, char* path_out, size_t cap) {
    // The name every build gives its temporary files, so that the next
    // run, of whichever build, knows a file that a stopped run left behind
    // as its own: DOS's unique names (function 5Ah) carry no such mark.
    // Function 5Bh creates the file only while the name is free; the
    // numbers are tried from one that the time of day gives.
    char path[] = "X:\\000hhhh.TMP";
    if (cap < sizeof path) {
        errno = ENAMETOOLONG;
        return false;
    }
    path[0] = drive_letter;
    DosRegs clock = dos_regs(0x2C00);
    dos_int21(&clock);
    uint16_t n = uint16_t(clock.cx ^ clock.dx);
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t tries = 0; tries < 0x10000u; ++tries, ++n) {
        if (n == 0) continue;
        for (int i = 0; i < 4; ++i) path[6 + i] = hex[(n >> (12 - 4 * i)) & 0xF];
        DosRegs r = dos_regs(0x5B00);
        r.cx = 0;  // no attributes
        r.dx = near_offset(path);
        dos_int21(&r);
        if (!(r.flags & CARRY_FLAG)) {
            close_handle(uint16_t(r.ax));
            memcpy(path_out, path, sizeof path);
            return true;
        }
        if (r.ax != DOS_FILE_EXISTS) {
            set_errno_from_dos(uint16_t(r.ax));
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

TFile* tfile_open_read(const char* path) {
    DosRegs r = dos_regs(0x3D00);  // read access
    r.dx = near_offset(path);
    if (!call(&r)) return nullptr;
    return take_slot(uint16_t(r.ax), false);
}

TFile* tfile_open_write(const char* path) {
    DosRegs r = dos_regs(0x3C00);  // create or truncate
    r.cx = 0;                      // no attributes
    r.dx = near_offset(path);
    if (!call(&r)) return nullptr;
    return take_slot(uint16_t(r.ax), true);
}

uint32_t tfile_read(TFile* f, void* buf, uint32_t n) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    uint32_t done = 0;
    while (done < n) {
        uint32_t piece = n - done < PIECE ? n - done : PIECE;
        int32_t got = dos_read(f->handle, p + done, uint16_t(piece));
        if (got <= 0) break;
        done += uint32_t(got);
        if (uint32_t(got) < piece) break;
    }
    return done;
}

bool tfile_write(TFile* f, const void* buf, uint32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint32_t done = 0;
    while (done < n) {
        uint32_t piece = n - done < PIECE ? n - done : PIECE;
        int32_t put = dos_write(f->handle, p + done, uint16_t(piece));
        // DOS reports a full disk as a short count, not as an error.
        if (put < 0 || uint32_t(put) != piece) {
            if (put >= 0) errno = ENOSPC;
            return false;
        }
        done += piece;
    }
    return true;
}

// DOS places the clusters by itself.
void tfile_expect_size(TFile*, uint32_t) {}

bool tfile_seek(TFile* f, uint32_t pos) {
    DosRegs r = dos_regs(0x4200);  // from the start of the file
    r.bx = f->handle;
    r.cx = pos >> 16;
    r.dx = pos & 0xFFFF;
    return call(&r);
}

// Function 68h (commit file) exists from DOS 3.30 on.
constexpr unsigned COMMIT_VERSION = 330;

bool tfile_close(TFile* f) {
    f->open = false;
    // A file written on the target reaches the disk before it is closed: a
    // later write (sector 0 above all) may depend on it.
    bool committed = true;
    if (f->written && dos_version_number >= COMMIT_VERSION) {
        DosRegs r = dos_regs(0x6800);
        r.bx = f->handle;
        committed = call(&r);
    }
    return close_handle(f->handle) && committed;
}

bool tfile_rename(const char* from, const char* to) {
    DosRegs r = dos_regs(0x5600);  // DS:DX old name, ES:DI new name
    r.dx = near_offset(from);
    r.di = near_offset(to);
    return call(&r);
}

bool tfile_remove(const char* path) {
    DosRegs r = dos_regs(0x4100);
    r.dx = near_offset(path);
    return call(&r);
}

// DOS frees a file's chain with its entry, and its sector access is no
// way to change the directory under DOS's own buffers.
bool tfile_remove_entry(const char*, uint32_t) { return false; }
// DOS frees clusters only with the entry that names them; its FAT cache
// would undo raw writes to the FAT (and could write stale sectors back).
bool tfile_can_free_chains() { return false; }
// Seen under DOSBox-X: a rename in a root directory without a free entry
// reports success and leaves the file without any.
bool tfile_rename_needs_free_entry() { return true; }
bool tfile_free_chain(uint32_t, uint32_t) { return false; }

bool tfile_can_remove_entry_alone() { return false; }

bool tfile_set_attr(const char* path, uint8_t attr) {
    DosRegs r = dos_regs(0x4301);
    r.cx = attr;
    r.dx = near_offset(path);
    return call(&r);
}

bool tfile_find_first(const char* pattern, uint8_t mask, char* name_out, size_t cap) {
    FindData found;
    DosRegs r = dos_regs(0x1A00);  // set the disk transfer area
    r.dx = near_offset(&found);
    dos_int21(&r);
    r = dos_regs(0x4E00);
    r.cx = mask;
    r.dx = near_offset(pattern);
    // Some DOS emulations also return entries outside the mask; they are
    // passed over here, so that the mask means what it means to DOS.
    for (bool more = call(&r); more; more = call(&r)) {
        if ((found.attributes & SEARCH_BITS & ~mask) == 0) {
            size_t length = name_length(found.name);
            if (length < cap) {
                memcpy(name_out, found.name, length);
                name_out[length] = '\0';
                return true;
            }
        }
        r = dos_regs(0x4F00);  // find next, through the same DTA
    }
    return false;
}

// What INT 21h 7303h fills in: the free space of a FAT32 volume in its
// real clusters, where function 36h has only 16-bit counts.
struct ExtendedFreeSpace {
    le16 size;                  // 0: bytes returned
    le16 version;               // 2
    le32 sectors_per_cluster;   // 4
    le32 bytes_per_sector;      // 8
    le32 free_clusters;         // 12
    le32 total_clusters;        // 16
    uint8_t rest[28];           // 20: physical counts and reserved bytes
};
static_assert(sizeof(ExtendedFreeSpace) == 48, "ExtendedFreeSpace layout");

bool target_free_space(char drive_letter, uint32_t* free_clusters, uint32_t* cluster_bytes) {
    // DOS 7.10 on: 7303h (get extended free space) with the root's path at
    // DS:DX and the record at ES:DI, CX its size.
    if (dos_version_number >= 710) {
        char root[] = "X:\\";
        root[0] = drive_letter;
        ExtendedFreeSpace space;
        memset(&space, 0, sizeof space);
        DosRegs r = dos_regs(0x7303);
        r.dx = near_offset(root);
        r.di = near_offset(&space);
        r.cx = sizeof space;
        if (call(&r) && space.bytes_per_sector.get() != 0) {
            *free_clusters = space.free_clusters.get();
            *cluster_bytes = space.sectors_per_cluster.get() * space.bytes_per_sector.get();
            return true;
        }
    }
    // INT 21h 36h: AX sectors per cluster (FFFFh for a drive that does not
    // exist), BX free clusters, CX bytes per sector. DL is 1 for A.
    DosRegs r = dos_regs(0x3600);
    r.dx = uint8_t(drive_letter - 'A' + 1);
    dos_int21(&r);
    uint16_t sectors_per_cluster = uint16_t(r.ax);
    if (sectors_per_cluster == 0xFFFF) return false;
    *free_clusters = uint16_t(r.bx);
    *cluster_bytes = uint32_t(sectors_per_cluster) * uint16_t(r.cx);
    return true;
}

// The DOS build says no more than the result text.
void explain_no_contiguous_run(char, uint32_t) {}

bool host_path_is_special(const char* path) {
    DosRegs r = dos_regs(0x4300);  // get attributes
    r.dx = near_offset(path);
    dos_int21(&r);
    return !(r.flags & CARRY_FLAG) && (r.cx & FAT_ATTR_DIRECTORY) != 0;
}
