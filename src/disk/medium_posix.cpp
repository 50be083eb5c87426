// The medium reader of the POSIX build: a second descriptor of the target
// opened with O_DIRECT, so that reads reach the device (or the image file's
// storage) and not the page cache in which the writes still stand. A file
// system that refuses O_DIRECT (tmpfs) gets its cached pages of the range
// dropped before each plain read instead; a block device also gets
// BLKFLSBUF, where the system allows it.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include "platform.h"
#include "disk/device_posix.h"
#include "disk/overlay_posix.h"

namespace {

// O_DIRECT wants the position, length and buffer aligned to the device's
// logical block. A run of 512-byte sectors into a buffer aligned that way
// is read in place (the install's read-back buffer is); what is not, or a
// device of 4 KiB blocks that refuses it, goes through the bounce buffer
// aligned to 4096, which covers both.
constexpr uint32_t SECTOR_ALIGN = 512;
// Where the read-back's buffer starts: aligned for any logical block size.
constexpr uint32_t MEDIUM_AREA_ALIGN = 4096;
constexpr uint32_t DIRECT_ALIGN = 4096;
// A piece of the bounce buffer, plus room for the alignment at both ends:
// small, since only single sectors and odd devices go through it.
constexpr uint32_t BOUNCE_BYTES = (64u << 10) + 2 * DIRECT_ALIGN;

int direct_fd = -1;
uint8_t* bounce = nullptr;

bool read_fully(int fd, uint8_t* buf, size_t length, off_t pos, size_t* got) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buf + done, length - done, pos + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    *got = done;
    return true;
}

// Through the O_DIRECT descriptor: whole aligned blocks into the bounce
// buffer, of which the sectors asked for are copied out.
bool read_direct(uint64_t pos, uint32_t length, uint8_t* out) {
    if (!bounce) {
        void* p = nullptr;
        if (posix_memalign(&p, DIRECT_ALIGN, BOUNCE_BYTES) != 0) return false;
        bounce = static_cast<uint8_t*>(p);
    }
    while (length > 0) {
        uint64_t start = pos / DIRECT_ALIGN * DIRECT_ALIGN;
        uint32_t lead = uint32_t(pos - start);
        uint32_t piece = length < BOUNCE_BYTES - 2 * DIRECT_ALIGN ? length : BOUNCE_BYTES - 2 * DIRECT_ALIGN;
        uint32_t span = (lead + piece + DIRECT_ALIGN - 1) / DIRECT_ALIGN * DIRECT_ALIGN;
        size_t got = 0;
        if (!read_fully(direct_fd, bounce, span, off_t(start), &got)) return false;
        // The end of an image file need not be aligned: only what was asked
        // for has to be there.
        if (got < size_t(lead) + piece) {
            errno = ENXIO;
            return false;
        }
        memcpy(out, bounce + lead, piece);
        out += piece;
        pos += piece;
        length -= piece;
    }
    return true;
}

// Through the target's own descriptor, once the cached pages of the range
// are dropped (they are clean: the install has flushed them).
bool read_uncached(uint64_t pos, uint32_t length, uint8_t* out) {
    int fd = posix_dev_fd();
    if (fd < 0) return false;
    posix_fadvise(fd, off_t(pos), off_t(length), POSIX_FADV_DONTNEED);
    size_t got = 0;
    if (!read_fully(fd, out, length, off_t(pos), &got)) return false;
    if (got < length) {
        errno = ENXIO;
        return false;
    }
    return true;
}

}  // namespace

bool open_medium_reader() {
    if (posix_overlay_on || !posix_dev_path() || !posix_dev_open()) return false;
    if (direct_fd < 0) direct_fd = open(posix_dev_path(), O_RDONLY | O_DIRECT | O_CLOEXEC);
#if defined(__linux__) && defined(BLKFLSBUF)
    if (direct_fd < 0) {
        struct stat st;
        int fd = posix_dev_fd();
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) ioctl(fd, BLKFLSBUF, 0);
    }
#endif
    return true;
}

// O_DIRECT reads into memory aligned to the device's logical block size,
// which 4096 covers for every device.
uint8_t* medium_read_area(uint8_t* block, uint32_t bytes, uint32_t* usable) {
    uint32_t pad = uint32_t((MEDIUM_AREA_ALIGN - reinterpret_cast<uintptr_t>(block) % MEDIUM_AREA_ALIGN) % MEDIUM_AREA_ALIGN);
    *usable = bytes > pad ? (bytes - pad) / SECTOR_SIZE * SECTOR_SIZE : 0;
    return block + pad;
}

bool read_medium(uint32_t first, uint32_t count, void* buf) {
    uint64_t pos = posix_dev_volume_offset() + uint64_t(first) * SECTOR_SIZE;
    uint64_t length = uint64_t(count) * SECTOR_SIZE;
    if (length > 0xFFFFFFFFu) return false;
    uint8_t* out = static_cast<uint8_t*>(buf);
    if (direct_fd >= 0 && reinterpret_cast<uintptr_t>(out) % SECTOR_ALIGN == 0 && pos % SECTOR_ALIGN == 0) {
        size_t got = 0;
        if (read_fully(direct_fd, out, size_t(length), off_t(pos), &got)) {
            if (got == length) return true;
            errno = ENXIO;
            return false;
        }
        if (errno != EINVAL) return false;
    }
    if (direct_fd >= 0) {
        if (read_direct(pos, uint32_t(length), out)) return true;
        // A file system that takes the open but not the transfer: from
        // now on the page cache is dropped instead.
        if (errno != EINVAL) return false;
        close(direct_fd);
        direct_fd = -1;
    }
    return read_uncached(pos, uint32_t(length), out);
}

void close_medium_reader() {
    if (direct_fd >= 0) close(direct_fd);
    direct_fd = -1;
}
