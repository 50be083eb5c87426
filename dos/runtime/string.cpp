// String and memory helpers of the DOS runtime. The compiler also calls
// memcpy, memmove, memset and memcmp on its own for copies of records.
#include <string.h>

extern "C" {

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return size_t(p - s);
}

char* strcpy(char* dest, const char* src) {
    char* d = dest;
    // The assignment is tested after it is made, so the terminating NUL is copied too and then
    // ends the loop.
    while ((*d++ = *src++) != '\0') {}
    return dest;
}

char* strncpy(char* dest, const char* src, size_t n) {
    size_t i = 0;
    // At most n bytes are copied, so a src of n or more characters leaves dest without a NUL.
    for (; i < n && src[i]; ++i) dest[i] = src[i];
    // A shorter src is padded with NULs up to n bytes.
    for (; i < n; ++i) dest[i] = '\0';
    return dest;
}

char* strcat(char* dest, const char* src) {
    strcpy(dest + strlen(dest), src);
    return dest;
}

int strcmp(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // Bytes compare as unsigned, so 0xE9 sorts after 'a': 97 - 233 gives -136.
    return int(static_cast<unsigned char>(*a)) - int(static_cast<unsigned char>(*b));
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        if (*a != *b) return int(static_cast<unsigned char>(*a)) - int(static_cast<unsigned char>(*b));
        if (*a == '\0') break;
    }
    return 0;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // The match is tested before the end, so a c of 0 finds the terminator.
        if (*s == char(c)) return const_cast<char*>(s);
        if (*s == '\0') return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* found = nullptr;
    for (;; ++s) {
        if (*s == char(c)) found = s;
        if (*s == '\0') return const_cast<char*>(found);
    }
}

void* memcpy(void* dest, const void* src, size_t n) {
    void* d = dest;
    // The copy advances the registers it uses, so dest is returned from its own variable.
    asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    // Copying forward is right unless dest starts inside src: with src 100, dest 102 and n 4 it
    // would overwrite byte 102 before reading it, so those copies run from the end.
    if (d <= s || d >= s + n) return memcpy(dest, src, n);
    while (n > 0) {
        --n;
        d[n] = s[n];
    }
    return dest;
}

void* memset(void* dest, int c, size_t n) {
    void* d = dest;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return int(x[i]) - int(y[i]);
    return 0;
}

}  // extern "C"
