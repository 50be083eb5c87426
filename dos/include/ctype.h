// Character classes of the DOS runtime: plain ASCII.
#ifndef VORLAKEN_DOS_CTYPE_H
#define VORLAKEN_DOS_CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

// Character classes of plain ASCII only. A code outside the digits, the letters and the white
// space belongs to no class. That includes a negative one or one from 80h up, and toupper and
// tolower hand such a code back unchanged.
static inline int isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static inline int isupper(int c) { return c >= 'A' && c <= 'Z'; }
static inline int islower(int c) { return c >= 'a' && c <= 'z'; }
static inline int isalpha(int c) { return isupper(c) || islower(c); }
// Setting bit 20h folds a capital onto its small letter, so 'C' (43h) tests as 'c' (63h).
static inline int isxdigit(int c) { return isdigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
static inline int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
static inline int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }

#ifdef __cplusplus
}
#endif

#endif
