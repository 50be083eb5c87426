// Error numbers of the DOS runtime; the DOS error of a failed call is
// turned into one of these (see strerror for their texts).
#ifndef VORLAKEN_DOS_ERRNO_H
#define VORLAKEN_DOS_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

extern int errno;

#define ENOENT 2
#define EIO 5
#define EBADF 9
#define ENOMEM 12
#define EACCES 13
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define EMFILE 24
#define ENOSPC 28
#define EROFS 30
#define ENAMETOOLONG 36

#ifdef __cplusplus
}
#endif

#endif
