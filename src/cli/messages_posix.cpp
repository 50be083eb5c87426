#include "cli/messages_posix.h"

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

FILE* posix_out = nullptr;
void (*posix_failure_hook)(const char* message, size_t length) = nullptr;

namespace {

// A piece is what one printf (or puts, putchar) call of the core writes:
// stdout is unbuffered behind the filter, so each call arrives as one
// write, except that puts sends its line end as a write of its own.
constexpr size_t HELD_MAX = 4096;
char held[HELD_MAX];
size_t held_length = 0;
bool out_line_open = false;  // the last byte sent to stdout was not a line end
bool hiding_dots = false;    // see posix_messages_hide_dots

bool only_dots(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] != '.') return false;
    return length > 0;
}

void send_out(const char* text, size_t length) {
    if (length == 0 || posix_quiet) return;
    if (hiding_dots) {
        if (only_dots(text, length)) return;
        hiding_dots = false;
        if (text[0] == '\n') {
            // The bar has ended the line on the screen already.
            ++text;
            --length;
            out_line_open = false;
            if (length == 0) return;
        }
    }
    fwrite(text, 1, length, posix_out);
    fflush(posix_out);
    out_line_open = text[length - 1] != '\n';
}

void send_held() {
    send_out(held, held_length);
    held_length = 0;
}

void commit_at_exit() { posix_messages_commit(); }

ssize_t filter_write(void*, const char* buf, size_t size) {
    if (size == 1 && buf[0] == '\n' && held_length > 0 && held_length < HELD_MAX && held[held_length - 1] != '\n') {
        held[held_length++] = '\n';
        return ssize_t(size);
    }
    send_held();
    if (size > HELD_MAX) {
        send_out(buf, size);  // longer than any message of the core
    } else {
        memcpy(held, buf, size);
        held_length = size;
    }
    return ssize_t(size);
}

}  // namespace

bool posix_quiet = false;

void posix_messages_quiet() { posix_quiet = true; }

void posix_messages_hide_dots() {
    hiding_dots = true;
    posix_messages_commit();
}

void posix_messages_begin() {
    if (posix_out) return;
    posix_out = stdout;
    cookie_io_functions_t functions = {nullptr, filter_write, nullptr, nullptr};
    FILE* filter = fopencookie(nullptr, "w", functions);
    if (!filter) return;  // messages then simply stay on stdout
    setvbuf(filter, nullptr, _IONBF, 0);
    stdout = filter;
    atexit(commit_at_exit);
}

void posix_messages_commit() {
    if (!posix_out) return;
    fflush(stdout);
    send_held();
}

void posix_messages_fail() {
    if (!posix_out) return;
    fflush(stdout);
    if (out_line_open) send_out("\n", 1);
    if (posix_failure_hook) {
        size_t length = held_length;
        while (length > 0 && held[length - 1] == '\n') --length;
        posix_failure_hook(held, length);
    }
    if (held_length > 0) {
        fputs("vorlaken: ", stderr);
        fwrite(held, 1, held_length, stderr);
        if (held[held_length - 1] != '\n') fputc('\n', stderr);
        held_length = 0;
    }
    fflush(stderr);
}
