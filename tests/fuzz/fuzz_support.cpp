#include "fuzz_support.h"

#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base.h"
#include "fuzz_track.h"
#include "platform.h"

namespace {

jmp_buf* refusal_point = nullptr;

struct Held {
    void* handle;
    void (*release)(void*);
};
// A core run holds a few buffers and files at a time; far more than that
// means it loses them.
constexpr size_t MAX_HELD = 256;
Held held[MAX_HELD];
size_t held_count = 0;

bool verbose() { return getenv("VORLAKEN_FUZZ_VERBOSE") != nullptr; }

}  // namespace

void fuzz_track(void* handle, void (*release)(void*)) {
    if (!handle) return;
    if (held_count == MAX_HELD) fuzz_fail("more than %zu buffers and files held at once", MAX_HELD);
    held[held_count++] = Held{handle, release};
}

void fuzz_untrack(void* handle) {
    if (!handle) return;
    for (size_t i = held_count; i-- > 0;) {
        if (held[i].handle == handle) {
            held[i] = held[--held_count];
            return;
        }
    }
    fuzz_fail("the core gave back %p, which it does not hold", handle);
}

size_t fuzz_outstanding() { return held_count; }

void fuzz_release_all() {
    while (held_count > 0) {
        Held h = held[--held_count];
        h.release(h.handle);
    }
}

void (*fatal_cleanup)() = nullptr;

// The inputs are regular files the harness wrote itself.
bool host_path_is_special(const char*) { return false; }

// The core's refusals end here instead of in exit(1), after the same
// clean-up of the target as in the program.
void fatal_exit() {
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr;
        cleanup();
    }
    fflush(stdout);
    if (!refusal_point) fuzz_fail("fatal_exit outside fuzz_run");
    longjmp(*refusal_point, 1);
}

bool fuzz_run(void (*fn)(void*), void* ctx) {
    jmp_buf here;
    jmp_buf* outer = refusal_point;
    refusal_point = &here;
    if (setjmp(here) == 0) {
        fn(ctx);
        refusal_point = outer;
        return true;
    }
    refusal_point = outer;
    fuzz_release_all();
    return false;
}

const char* fuzz_input_file(const char* tag, const uint8_t* data, size_t size) {
    // One slot per tag; the targets use at most a few tags.
    static char paths[4][128];
    static const char* tags[4];
    size_t slot = 0;
    while (slot < 4 && tags[slot] && strcmp(tags[slot], tag) != 0) ++slot;
    if (slot == 4) fuzz_fail("too many input file tags");
    if (!tags[slot]) {
        tags[slot] = tag;
        snprintf(paths[slot], sizeof paths[slot], "/dev/shm/vorlaken-fuzz-%d-%s", int(getpid()), tag);
    }
    FILE* f = ::fopen(paths[slot], "wb");
    if (!f) fuzz_fail("cannot write %s", paths[slot]);
    if (size && ::fwrite(data, 1, size, f) != size) fuzz_fail("cannot write %s", paths[slot]);
    ::fclose(f);
    return paths[slot];
}

namespace {
void remove_input_files() {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "/dev/shm/vorlaken-fuzz-%d-", int(getpid()));
    static const char* const known[] = {"qvb", "exe", "img", "app"};
    for (const char* tag : known) {
        char path[128];
        snprintf(path, sizeof path, "%s%s", pattern, tag);
        unlink(path);
    }
}
}  // namespace

void fuzz_quiet() {
    atexit(remove_input_files);
    if (!verbose()) {
        if (!freopen("/dev/null", "w", stdout)) fuzz_fail("cannot silence standard output");
    }
}

void fuzz_fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("\n*** fuzz finding: ", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    va_end(args);
    abort();
}

// ---- The hooks that fuzz_hooks.h puts in place of the library calls -------

namespace {
void release_memory(void* p) { ::free(p); }
void release_file(void* f) { ::fclose(static_cast<FILE*>(f)); }
}  // namespace

void* fuzz_malloc(size_t size) {
    void* p = ::malloc(size);
    fuzz_track(p, release_memory);
    return p;
}

void* fuzz_calloc(size_t count, size_t size) {
    void* p = ::calloc(count, size);
    fuzz_track(p, release_memory);
    return p;
}

void* fuzz_realloc(void* p, size_t size) {
    void* q = ::realloc(p, size);
    if (q && p) fuzz_untrack(p);
    if (q) fuzz_track(q, release_memory);
    return q;
}

void fuzz_free(void* p) {
    if (!p) return;
    fuzz_untrack(p);
    ::free(p);
}

FILE* fuzz_fopen(const char* path, const char* mode) {
    FILE* f = ::fopen(path, mode);
    fuzz_track(f, release_file);
    return f;
}

int fuzz_fclose(FILE* file) {
    fuzz_untrack(file);
    return ::fclose(file);
}

void fuzz_perror(const char* text) {
    if (verbose()) ::perror(text);
}

int fuzz_fprintf(FILE* stream, const char* format, ...) {
    if (stream == stderr && !verbose()) return 0;
    va_list args;
    va_start(args, format);
    int n = vfprintf(stream, format, args);
    va_end(args);
    return n;
}

// The fuzz targets draw no progress bar (progress_none.cpp), so an
// interruption has no bar line to end.
void posix_progress_break_line() {}

// The core's messages go where its printf output went: to stdout, which is
// silenced unless the run is verbose.
void say(Say, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void say_error(const char* text, const char*, const char*) { fuzz_perror(text); }
