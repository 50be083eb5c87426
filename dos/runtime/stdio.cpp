// Streams of the DOS runtime. Every stream is a DOS file handle without a
// buffer of its own: the program reads and writes files in large blocks,
// and formatted output is gathered before it is written. Standard output
// and standard error are text streams (a line end goes out as CR LF);
// files are opened as raw bytes.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "dosint.h"
#include "runtime.h"

int errno;

struct FILE {
    uint16_t handle;
    uint8_t flags;
};

namespace {

constexpr uint8_t OPEN = 0x01;
constexpr uint8_t CONSOLE = 0x02;  // text stream: LF becomes CR LF
constexpr uint8_t FAILED = 0x04;
constexpr uint8_t AT_END = 0x08;

// The three standard handles and room for the files the program has open at
// once (the application image and the alternate loader, one at a time).
FILE streams[8] = {
    {0, OPEN},
    {1, OPEN | CONSOLE},
    {2, OPEN | CONSOLE},
};

// A DOS error as the C library reports it.
int errno_of_dos_error(unsigned code) {
    switch (code) {
    case 0x02: case 0x03: case 0x0F: case 0x12: return ENOENT;  // file, path, drive, no more files
    case 0x04: return EMFILE;
    case 0x05: case 0x13: case 0x20: case 0x21: case 0x52: return EACCES;  // denied, write protect, sharing, lock
    case 0x06: return EBADF;
    case 0x08: return ENOMEM;
    case 0x50: return EEXIST;
    case 0x27: return ENOSPC;
    default: return EIO;
    }
}

int32_t transfer(uint16_t function, uint16_t handle, const void* buf, uint16_t count) {
    DosRegs r = dos_regs(function);
    r.bx = handle;
    r.cx = count;
    r.dx = near_offset(buf);
    dos_int21(&r);
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return -1;
    }
    return int32_t(uint16_t(r.ax));
}

// Largest piece of one read or write call.
constexpr uint32_t PIECE = 0x8000;

}  // namespace

FILE* const stdin = &streams[0];
FILE* const stdout = &streams[1];
FILE* const stderr = &streams[2];

void set_errno_from_dos(unsigned dos_error) { errno = errno_of_dos_error(dos_error); }

int32_t dos_read(uint16_t handle, void* buf, uint16_t count) { return transfer(0x3F00, handle, buf, count); }

int32_t dos_write(uint16_t handle, const void* buf, uint16_t count) {
    if (count == 0) return 0;
    return transfer(0x4000, handle, buf, count);
}

void console_write(uint16_t handle, const char* text, size_t length) {
    static const char crlf[] = "\r\n";
    while (length > 0) {
        size_t run = 0;
        while (run < length && text[run] != '\n') ++run;
        dos_write(handle, text, uint16_t(run));
        if (run == length) return;
        dos_write(handle, crlf, 2);
        text += run + 1;
        length -= run + 1;
    }
}

extern "C" {

char* strerror(int error) {
    switch (error) {
    case 0: return const_cast<char*>("No error");
    case ENOENT: return const_cast<char*>("No such file or directory");
    case EIO: return const_cast<char*>("Input/output error");
    case EBADF: return const_cast<char*>("Bad file descriptor");
    case ENOMEM: return const_cast<char*>("Cannot allocate memory");
    case EACCES: return const_cast<char*>("Permission denied");
    case EEXIST: return const_cast<char*>("File exists");
    case ENODEV: return const_cast<char*>("No such device");
    case EINVAL: return const_cast<char*>("Invalid argument");
    case EMFILE: return const_cast<char*>("Too many open files");
    case ENOSPC: return const_cast<char*>("No space left on device");
    case EROFS: return const_cast<char*>("Read-only file system");
    case ENAMETOOLONG: return const_cast<char*>("File name too long");
    default: return const_cast<char*>("Unknown error");
    }
}

void perror(const char* text) {
    if (text && *text) {
        fputs(text, stderr);
        fputs(": ", stderr);
    }
    fputs(strerror(errno), stderr);
    fputs("\n", stderr);
}

FILE* fopen(const char* path, const char* mode) {
    FILE* f = nullptr;
    for (FILE& s : streams) {
        if (!(s.flags & OPEN)) {
            f = &s;
            break;
        }
    }
    if (!f) {
        errno = EMFILE;
        return nullptr;
    }
    DosRegs r;
    if (mode[0] == 'r') {
        r = dos_regs(0x3D00);  // open, read access
    } else if (mode[0] == 'w') {
        r = dos_regs(0x3C00);  // create or truncate
        r.cx = 0;              // no attributes
    } else {
        errno = EINVAL;
        return nullptr;
    }
    r.dx = near_offset(path);
    dos_int21(&r);
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return nullptr;
    }
    f->handle = uint16_t(r.ax);
    f->flags = OPEN;
    return f;
}

int fclose(FILE* f) {
    if (!f || !(f->flags & OPEN)) return EOF;
    DosRegs r = dos_regs(0x3E00);
    r.bx = f->handle;
    dos_int21(&r);
    f->flags = 0;
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return EOF;
    }
    return 0;
}

size_t fread(void* buf, size_t size, size_t count, FILE* f) {
    uint32_t total = uint32_t(size) * uint32_t(count);
    if (size == 0 || total / size != count) return 0;
    uint8_t* p = static_cast<uint8_t*>(buf);
    uint32_t done = 0;
    while (done < total) {
        uint32_t piece = total - done < PIECE ? total - done : PIECE;
        int32_t got = dos_read(f->handle, p + done, uint16_t(piece));
        if (got < 0) {
            f->flags |= FAILED;
            break;
        }
        done += uint32_t(got);
        if (uint32_t(got) < piece) {
            f->flags |= AT_END;
            break;
        }
    }
    return done / size;
}

size_t fwrite(const void* buf, size_t size, size_t count, FILE* f) {
    uint32_t total = uint32_t(size) * uint32_t(count);
    if (size == 0 || total / size != count) return 0;
    const char* p = static_cast<const char*>(buf);
    if (f->flags & CONSOLE) {
        console_write(f->handle, p, total);
        return count;
    }
    uint32_t done = 0;
    while (done < total) {
        uint32_t piece = total - done < PIECE ? total - done : PIECE;
        int32_t put = dos_write(f->handle, p + done, uint16_t(piece));
        if (put < 0 || uint32_t(put) < piece) {
            // A short write is a full disk.
            if (put >= 0) {
                errno = ENOSPC;
                done += uint32_t(put);
            }
            f->flags |= FAILED;
            break;
        }
        done += piece;
    }
    return done / size;
}

int fseek(FILE* f, long offset, int whence) {
    DosRegs r = dos_regs(uint16_t(0x4200 | (whence & 3)));
    r.bx = f->handle;
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(uint32_t(offset));
    dos_int21(&r);
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return -1;
    }
    f->flags &= uint8_t(~AT_END);
    return 0;
}

long ftell(FILE* f) {
    DosRegs r = dos_regs(0x4201);  // move by 0 from the current position
    r.bx = f->handle;
    dos_int21(&r);
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return -1;
    }
    return long((uint32_t(uint16_t(r.dx)) << 16) | uint16_t(r.ax));
}

int fflush(FILE*) { return 0; }

int ferror(FILE* f) { return (f->flags & FAILED) != 0; }

int feof(FILE* f) { return (f->flags & AT_END) != 0; }

int fputc(int c, FILE* f) {
    char ch = char(c);
    return fwrite(&ch, 1, 1, f) == 1 ? (c & 0xFF) : EOF;
}

int fputs(const char* s, FILE* f) {
    size_t length = strlen(s);
    return fwrite(s, 1, length, f) == length ? 0 : EOF;
}

int putchar(int c) { return fputc(c, stdout); }

int puts(const char* s) {
    if (fputs(s, stdout) == EOF) return EOF;
    return fputc('\n', stdout);
}

int getchar(void) {
    // Text input: CR LF reads as LF, and Ctrl-Z ends the input.
    unsigned char c;
    if (dos_read(0, &c, 1) != 1 || c == 0x1A) return EOF;
    if (c == '\r') {
        unsigned char next;
        if (dos_read(0, &next, 1) == 1 && next != '\n') return '\r';
        return '\n';
    }
    return c;
}

int remove(const char* path) {
    DosRegs r = dos_regs(0x4100);
    r.dx = near_offset(path);
    dos_int21(&r);
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return -1;
    }
    return 0;
}

int rename(const char* from, const char* to) {
    DosRegs r = dos_regs(0x5600);
    r.dx = near_offset(from);
    r.di = near_offset(to);
    dos_int21(&r);
    if (r.flags & CARRY_FLAG) {
        set_errno_from_dos(uint16_t(r.ax));
        return -1;
    }
    return 0;
}

}  // extern "C"
