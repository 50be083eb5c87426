// Names in the root directory of the POSIX file services: the name of a
// path, plain 8.3 names, short aliases of long names, wildcards.
#ifndef VORLAKEN_FATFS_NAMES_H
#define VORLAKEN_FATFS_NAMES_H

#include "base.h"

namespace fatfs {

// A long name has at most 255 characters.
constexpr uint32_t MAX_LONG_NAME = 255;
// First name byte of a deleted entry; 0 marks an entry never used.
constexpr uint8_t DELETED_MARK = 0xE5;

// Equal but for the case of ASCII letters.
bool same_name(const char* a, const char* b);
// The file name of a path "X:\NAME" (trailing dots and blanks dropped, as
// Windows does) into name (MAX_LONG_NAME + 1 bytes); false for anything
// else, such as a further directory. '*' and '?' only when wildcards.
bool path_name(const char* path, char* name, bool wildcards);
// The 11-byte directory name of name when it is a plain upper-case 8.3
// name that needs no long-name entries.
bool plain_short_name(const char* name, char key[11]);
// "NAME.EXT" from an 11-byte directory name (out: 13 bytes).
void short_display(const char* key, char* out);
// The checksum of a short name that its long-name entries carry.
uint8_t lfn_checksum(const char* key);
// Windows' basis for the short alias of a long name: upper case, blanks and
// leading dots dropped, characters a short name cannot hold as '_', the base
// up to the last dot (other dots dropped) cut to 8, the extension to 3.
// *lossy tells whether the alias needs a numeric tail "~N".
void alias_basis(const char* name, char* base, size_t* base_len, char* ext, size_t* ext_len, bool* lossy);
// Case-insensitive match with '*' (any run, dots included) and '?' (one
// character); "*.*" matches every name, as on DOS and Windows.
bool wildcard_match(const char* pat, const char* name);

}  // namespace fatfs

#endif
