// Names in the root directory of the POSIX file services (see
// fatfs_names.h).
#include "files/fatfs_names.h"

#include <string.h>

namespace fatfs {
namespace {

// A real first name byte 0xE5 is stored as 0x05.
constexpr uint8_t KANJI_E5 = 0x05;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Characters a short name may hold besides A-Z and 0-9.
bool short_name_char(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c != 0 && strchr("!#$%&'()-@^_`{}~", c));
}

// Adds c to an alias part of at most cap characters; a character that a
// short name cannot hold, or one that does not fit, makes the alias lossy.
void alias_char(char c, char* out, size_t* len, size_t cap, bool* lossy) {
    if (!short_name_char(uint8_t(c))) {
        c = '_';
        *lossy = true;
    }
    if (*len < cap)
        out[(*len)++] = c;
    else
        *lossy = true;
}

}  // namespace

bool same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
        if (*a == 0) return true;
    }
}

bool path_name(const char* path, char* name, bool wildcards) {
    if (!path) return false;
    char d = ascii_upper(path[0]);
    if (d < 'A' || d > 'Z' || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
    const char* p = path + 3;
    size_t len = strnlen(p, MAX_LONG_NAME + 1);
    while (len > 0 && (p[len - 1] == '.' || p[len - 1] == ' ')) --len;
    if (len == 0 || len > MAX_LONG_NAME) return false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = uint8_t(p[i]);
        if (c < 0x20 || strchr("\"/:<>\\|", c)) return false;
        if (!wildcards && (c == '*' || c == '?')) return false;
    }
    memcpy(name, p, len);
    name[len] = 0;
    return true;
}


bool plain_short_name(const char* name, char key[11]) {
    memset(key, ' ', 11);
    const char* dot = strchr(name, '.');
    size_t base = dot ? size_t(dot - name) : strlen(name);
    size_t ext = dot ? strlen(dot + 1) : 0;
    if (base == 0 || base > 8 || ext > 3 || (dot && (ext == 0 || strchr(dot + 1, '.')))) return false;
    for (size_t i = 0; i < base; ++i)
        if (!short_name_char(uint8_t(name[i]))) return false;
    for (size_t i = 0; i < ext; ++i)
        if (!short_name_char(uint8_t(dot[1 + i]))) return false;
    memcpy(key, name, base);
    if (ext) memcpy(key + 8, dot + 1, ext);
    // A first byte 0xE5 cannot occur here: only ASCII passes.
    return true;
}

void short_display(const char* key, char* out) {
    size_t n = 0;
    for (size_t i = 0; i < 8 && key[i] != ' '; ++i) out[n++] = (i == 0 && uint8_t(key[0]) == KANJI_E5) ? char(DELETED_MARK) : key[i];
    if (key[8] != ' ') {
        out[n++] = '.';
        for (size_t i = 8; i < 11 && key[i] != ' '; ++i) out[n++] = key[i];
    }
    out[n] = 0;
}

uint8_t lfn_checksum(const char* key) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(key[i]));
    return sum;
}


void alias_basis(const char* name, char* base, size_t* base_len, char* ext, size_t* ext_len, bool* lossy) {
    *lossy = false;
    *base_len = *ext_len = 0;
    const char* last_dot = strrchr(name, '.');
    const char* p = name;
    while (*p == '.' || *p == ' ') {
        *lossy = true;
        ++p;
    }
    if (last_dot && last_dot < p) last_dot = nullptr;
    for (const char* q = p; *q && q != last_dot; ++q) {
        char c = ascii_upper(*q);
        if (c == ' ' || c == '.')
            *lossy = true;
        else
            alias_char(c, base, base_len, 8, lossy);
    }
    if (last_dot) {
        for (const char* q = last_dot + 1; *q; ++q) {
            char c = ascii_upper(*q);
            if (c == ' ')
                *lossy = true;
            else
                alias_char(c, ext, ext_len, 3, lossy);
        }
    }
}

bool wildcard_match(const char* pat, const char* name) {
    if (strcmp(pat, "*.*") == 0) return true;
    const char* star = nullptr;
    const char* resume = nullptr;
    // Each step consumes a name character or moves the pattern on, and a
    // backtrack restarts one character further: at most 256 * 256 steps.
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat && (*pat == '?' || lower(*pat) == lower(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    // "NAME.*" also finds a NAME without an extension.
    if (pat[0] == '.' && pat[1] == '*' && pat[2] == 0) return true;
    return *pat == 0;
}

}  // namespace fatfs
