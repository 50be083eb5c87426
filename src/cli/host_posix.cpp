// Host files of the POSIX build.
#include <sys/stat.h>

#include "platform.h"

bool host_path_is_special(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}
