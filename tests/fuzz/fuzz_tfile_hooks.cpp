// The target file hooks of fuzz_hooks.h, for the targets that link the POSIX
// file services.
#include "fuzz_track.h"
#include "platform.h"

namespace {
void release_tfile(void* f) { tfile_close(static_cast<TFile*>(f)); }
}  // namespace

TFile* fuzz_tfile_open_read(const char* path) {
    TFile* f = tfile_open_read(path);
    fuzz_track(f, release_tfile);
    return f;
}

TFile* fuzz_tfile_open_write(const char* path) {
    TFile* f = tfile_open_write(path);
    fuzz_track(f, release_tfile);
    return f;
}

bool fuzz_tfile_close(TFile* file) {
    fuzz_untrack(file);
    return tfile_close(file);
}
