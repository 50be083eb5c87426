// Progress of the boot image copy in the POSIX build: a bar with the bytes
// written and the rate, on stderr, for boot images larger than a few MB and
// only when stderr is a terminal.
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "cli/messages_posix.h"
#include "platform.h"

namespace {

// Smaller boot images are written in a blink: no bar.
constexpr uint32_t PROGRESS_MIN_BYTES = 4u << 20;
// The bar is redrawn at most this often.
constexpr double REDRAW_SECONDS = 0.1;
constexpr int BAR_WIDTH = 30;

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double mib(uint32_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

bool drawing = false;
uint32_t last_done = 0;
double started = 0;
double last_drawn = 0;

}  // namespace

void show_copy_progress(uint32_t done, uint32_t total) {
    bool shown = total >= PROGRESS_MIN_BYTES && !posix_quiet && isatty(STDERR_FILENO);
    bool starts = shown && (!drawing || done < last_done);  // the retry starts another copy
    // The section dots of the open progress line would run into the bar on
    // the screen: from its start on (the dot of this section included) they
    // are left out.
    if (starts && isatty(STDOUT_FILENO)) posix_messages_hide_dots();
    if (!shown) return;
    double t = now();
    if (starts) {
        drawing = true;
        started = t;
        last_drawn = 0;
        // The bar gets a line of its own below the open progress line.
        fputc('\n', stderr);
    }
    last_done = done;
    if (done < total && t - last_drawn < REDRAW_SECONDS) return;
    last_drawn = t;
    int filled = total ? int(uint64_t(done) * BAR_WIDTH / total) : BAR_WIDTH;
    char bar[BAR_WIDTH + 1];
    for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = '\0';
    double elapsed = t - started;
    fprintf(stderr, "\r[%s] %.1f of %.1f MiB", bar, mib(done), mib(total));
    if (elapsed > 0) fprintf(stderr, ", %.1f MiB/s", mib(done) / elapsed);
    fputs("\033[K", stderr);
    if (done >= total) {
        fputc('\n', stderr);
        drawing = false;
    }
    fflush(stderr);
}

void posix_progress_break_line() {
    if (!drawing) return;
    fputc('\n', stderr);
    fflush(stderr);
    drawing = false;
}
