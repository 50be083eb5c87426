// Formatted output and input of the DOS runtime: the conversions the
// program uses (d i u x X c s p %, with the flags '-' and '0', a width and
// the length l) and sscanf's integer conversions.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "runtime.h"

namespace {

// Gathers formatted text and hands it on in pieces.
struct Gather {
    FormatSink sink;
    void* context;
    char buffer[80];
    size_t used;
    int total;

    void put(const char* text, size_t length) {
        total += int(length);
        while (length > 0) {
            size_t room = sizeof buffer - used;
            size_t n = length < room ? length : room;
            memcpy(buffer + used, text, n);
            used += n;
            text += n;
            length -= n;
            if (used == sizeof buffer) flush();
        }
    }
    void repeat(char c, int count) {
        for (; count > 0; --count) put(&c, 1);
    }
    void flush() {
        if (used) sink(context, buffer, used);
        used = 0;
    }
};

// Digits of v in base (10 or 16) into the end of out; returns the first one.
char* digits_of(uint32_t v, unsigned base, bool upper, char* end) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = set[v % base];
        v /= base;
    } while (v != 0);
    return p;
}

void stream_sink(void* context, const char* text, size_t length) {
    fwrite(text, 1, length, static_cast<FILE*>(context));
}

struct Bounded {
    char* out;
    size_t cap;
    size_t used;
};

void bounded_sink(void* context, const char* text, size_t length) {
    Bounded* b = static_cast<Bounded*>(context);
    for (size_t i = 0; i < length; ++i, ++b->used)
        if (b->used + 1 < b->cap) b->out[b->used] = text[i];
}

}  // namespace

int format_text(FormatSink sink, void* context, const char* format, va_list ap) {
    Gather g;
    g.sink = sink;
    g.context = context;
    g.used = 0;
    g.total = 0;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            const char* run = f;
            while (f[1] && f[1] != '%') ++f;
            g.put(run, size_t(f - run + 1));
            continue;
        }
        ++f;
        bool left = false, zero = false;
        for (;; ++f) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        while (*f == 'l' || *f == 'h' || *f == 'z') ++f;  // int, long and size_t are all 32 bits here

        char number[12];
        char* end = number + sizeof number;
        const char* text = nullptr;
        size_t length = 0;
        bool negative = false;
        switch (*f) {
        case 'd':
        case 'i': {
            int32_t v = va_arg(ap, int32_t);
            negative = v < 0;
            text = digits_of(negative ? 0u - uint32_t(v) : uint32_t(v), 10, false, end);
            break;
        }
        case 'u': text = digits_of(va_arg(ap, uint32_t), 10, false, end); break;
        case 'x': text = digits_of(va_arg(ap, uint32_t), 16, false, end); break;
        case 'X': text = digits_of(va_arg(ap, uint32_t), 16, true, end); break;
        case 'p': text = digits_of(uint32_t(va_arg(ap, void*)), 16, true, end); break;
        case 'c': {
            number[0] = char(va_arg(ap, int));
            text = number;
            end = number + 1;
            break;
        }
        case 's':
            text = va_arg(ap, const char*);
            if (!text) text = "(null)";
            end = const_cast<char*>(text) + strlen(text);
            break;
        case '%':
            g.put("%", 1);
            continue;
        default:  // unknown conversion: print it as it stands
            g.put(f - 1, 2);
            if (!*f) --f;
            continue;
        }
        length = size_t(end - text) + (negative ? 1 : 0);
        int pad = width > int(length) ? width - int(length) : 0;
        if (!left && !zero) g.repeat(' ', pad);
        if (negative) g.put("-", 1);
        if (!left && zero) g.repeat('0', pad);
        g.put(text, size_t(end - text));
        if (left) g.repeat(' ', pad);
    }
    g.flush();
    return g.total;
}

extern "C" {

int vfprintf(FILE* f, const char* format, va_list ap) { return format_text(stream_sink, f, format, ap); }

int printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stdout, format, ap);
    va_end(ap);
    return n;
}

int fprintf(FILE* f, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(f, format, ap);
    va_end(ap);
    return n;
}

int vsnprintf(char* out, size_t cap, const char* format, va_list ap) {
    Bounded b = {out, cap, 0};
    int n = format_text(bounded_sink, &b, format, ap);
    if (cap > 0) out[b.used < cap ? b.used : cap - 1] = '\0';
    return n;
}

int snprintf(char* out, size_t cap, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out, cap, format, ap);
    va_end(ap);
    return n;
}

// Integer conversions only: %i (base from the prefix: 0x hexadecimal,
// 0 octal, else decimal), %d, %u and %x, each after optional white space
// and a sign. Other characters of the format must match the text.
int sscanf(const char* text, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int assigned = 0;
    const char* s = text;
    for (const char* f = format; *f; ++f) {
        if (*f == ' ' || *f == '\t' || *f == '\n') {
            while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
            continue;
        }
        if (*f != '%') {
            if (*s != *f) break;
            ++s;
            continue;
        }
        ++f;
        unsigned base;
        switch (*f) {
        case 'i': base = 0; break;
        case 'd':
        case 'u': base = 10; break;
        case 'x': base = 16; break;
        default: va_end(ap); return assigned;
        }
        while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
        bool negative = false;
        if (*s == '+' || *s == '-') negative = *s++ == '-';
        // "0x" counts as a prefix only when a hexadecimal digit follows;
        // otherwise the 0 alone is the number.
        auto hex_digit = [](char c) {
            return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        };
        if ((base == 0 || base == 16) && s[0] == '0' && (s[1] | 0x20) == 'x' && hex_digit(s[2])) {
            s += 2;
            base = 16;
        } else if (base == 0) {
            base = s[0] == '0' ? 8 : 10;
        }
        uint32_t value = 0;
        int count = 0;
        for (;; ++s, ++count) {
            unsigned d;
            char c = *s;
            if (c >= '0' && c <= '9') d = unsigned(c - '0');
            else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = unsigned((c | 0x20) - 'a' + 10);
            else break;
            if (d >= base) break;
            value = value * base + d;
        }
        if (count == 0) break;
        *va_arg(ap, int32_t*) = int32_t(negative ? 0u - value : value);
        ++assigned;
    }
    va_end(ap);
    // No conversion at all because the text ended: EOF, as the C library says.
    if (assigned == 0 && *s == '\0' && s == text) return EOF;
    return assigned;
}

}  // extern "C"
