#include "cli/messages_posix.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "cli/texts_posix.h"

bool posix_quiet = false;
int posix_stdout_error = 0;

void posix_flush_stdout() {
    if (fflush(stdout) != 0 && !posix_stdout_error) posix_stdout_error = errno;
}
void (*posix_failure_hook)(const char* message, size_t length) = nullptr;

namespace {

bool out_line_open = false;  // the last byte sent to stdout was not a line end
bool hiding_dots = false;    // see posix_messages_hide_dots
char target_letter = 0;
const char* target_name = nullptr;

// Room for two paths and the words around them: no message of the core
// is longer.
constexpr size_t MESSAGE_MAX = 2 * PATH_MAX + 512;

bool only_dots(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] != '.') return false;
    return length > 0;
}

// A drive path starts a word of the message, and a file name follows it
// unless the path ends there.
bool starts_path(const char* text, const char* p) { return p == text || strchr(" \t\n(\"'", p[-1]) != nullptr; }
bool name_follows(char c) { return c != '\0' && strchr(" \t\n,;:)'\"", c) == nullptr; }

// text with every "X:\NAME" of the target drive written as "name: NAME"
// (a bare "X:\" as "name"), into out of cap bytes; cut short when it does
// not fit.
void name_target_files(const char* text, char* out, size_t cap) {
    size_t n = 0;
    auto put = [&](const char* s, size_t length) {
        for (size_t i = 0; i < length && n + 1 < cap; ++i) out[n++] = s[i];
    };
    for (const char* p = text; *p;) {
        if (target_name && starts_path(text, p) && p[0] == target_letter && p[1] == ':' && p[2] == '\\') {
            put(target_name, strlen(target_name));
            p += 3;
            if (name_follows(*p)) put(": ", 2);
            continue;
        }
        put(p, 1);
        ++p;
    }
    out[n] = '\0';
}

void progress(const char* text) {
    size_t length = strlen(text);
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
    fwrite(text, 1, length, stdout);
    posix_flush_stdout();
    out_line_open = text[length - 1] != '\n';
}

// One or more lines on stderr, each behind lead.
void to_stderr(const char* lead, const char* text) {
    // An open progress line on stdout (the dots of the copy) is ended
    // first, so that the message starts a line of its own on a terminal
    // that shows both; while a bar stands in for the dots, the bar's line
    // has ended it already.
    if (out_line_open && !hiding_dots) {
        fputc('\n', stdout);
        posix_flush_stdout();
    }
    out_line_open = false;
    posix_progress_break_line();
    while (*text) {
        const char* end = strchr(text, '\n');
        size_t length = end ? size_t(end - text) : strlen(text);
        fprintf(stderr, "%s%.*s\n", lead, int(length), text);
        text += length + (end ? 1 : 0);
    }
    fflush(stderr);
}

}  // namespace

void posix_messages_quiet() { posix_quiet = true; }

void posix_messages_name_target(char letter, const char* name) {
    target_letter = letter;
    target_name = name;
}

void posix_messages_hide_dots() { hiding_dots = true; }

namespace {

// A core text that keeps its words but starts a sentence ("Unable to
// ...") starts in lower case here; a name or an acronym ("QVB file ...",
// "GPT") and a text that starts with an argument keep theirs.
bool lower_first_letter(const char* format) {
    return isupper(static_cast<unsigned char>(format[0])) && islower(static_cast<unsigned char>(format[1]));
}

}  // namespace

void posix_vsay(Say kind, const char* format, va_list args) {
    char raw[MESSAGE_MAX], text[MESSAGE_MAX];
    const char* own = kind == Say::progress ? nullptr : posix_text(format);
    vsnprintf(raw, sizeof raw, own ? own : format, args);
    if (!own && kind != Say::progress && lower_first_letter(format))
        raw[0] = char(tolower(static_cast<unsigned char>(raw[0])));
    name_target_files(raw, text, sizeof text);
    if (kind == Say::progress) {
        progress(text);
        return;
    }
    if (kind == Say::failure && posix_failure_hook) {
        void (*hook)(const char*, size_t) = posix_failure_hook;
        posix_failure_hook = nullptr;  // the answer is the first failure
        size_t length = strlen(text);
        while (length > 0 && text[length - 1] == '\n') --length;
        hook(text, length);
    }
    to_stderr(kind == Say::warning ? "vorlaken: warning: " : "vorlaken: ", text);
}

void say(Say kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    posix_vsay(kind, format, args);
    va_end(args);
}

void say_error(const char* text, const char* about, const char* cause) {
    int code = errno;
    // The reason, then the name of what it concerns in front (unless the
    // text is that name already, as for a file that cannot be opened).
    char reason[MESSAGE_MAX];
    if (cause)
        snprintf(reason, sizeof reason, "%s", cause);
    else if (code != 0)
        snprintf(reason, sizeof reason, "%s: %s", text, strerror(code));
    else
        snprintf(reason, sizeof reason, "%s", text);
    if (about && (cause || strcmp(about, text) != 0))
        say(Say::failure, "%s: %s", about, reason);
    else
        say(Say::failure, "%s", reason);
}
