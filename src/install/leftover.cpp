// The file that an install has created on the target but not yet handed
// over to sector 0, and the stops that must take it back: a failure
// (through fatal_exit) or an interruption.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "install/install.h"

namespace {

char leftover_path[TARGET_PATH_SIZE];  // empty while there is none
TFile* leftover_file;                  // the file while it is open
// Removal attempts under way: one that a failing device ends is tried once
// more on the way out (fatal_exit), since the undo journal has put the
// volume back as it was before the failed step.
int discard_attempts;
// Set while a failure's clean-up runs: it says nothing more.
bool failing;

void discard_on_failure() {
    failing = true;
    discard_leftover();
}

}  // namespace

void track_leftover(const char* path, TFile* open_file) {
    size_t length = strlen(path);
    if (length >= sizeof leftover_path) return;
    memcpy(leftover_path, path, length + 1);
    leftover_file = open_file;
    fatal_cleanup = discard_on_failure;
}

void leftover_closed() { leftover_file = nullptr; }

void keep_leftover() {
    leftover_path[0] = '\0';
    leftover_file = nullptr;
    fatal_cleanup = nullptr;
}

void discard_leftover() {
    if (!leftover_path[0] || discard_attempts >= 2) return;
    ++discard_attempts;
    if (discard_attempts == 1) fatal_cleanup = discard_on_failure;
    TFile* file = leftover_file;
    leftover_file = nullptr;
    if (file) tfile_close(file);
    tfile_set_attr(leftover_path, 0);
    // Its clusters are freed behind the barrier, once the removal is durable.
    tfile_remove(leftover_path);
    if (!flush_target() && !failing) {
        say(Say::failure, "Unable to make the removal of %s durable on the target, boot sector not changed\n",
            leftover_path);
        fatal_exit();
    }
    keep_leftover();
    discard_attempts = 0;
}

void stop_if_interrupted(const char* outcome) {
    int status = pending_interruption();
    if (status == 0) return;
    discard_leftover();
    say(Say::failure, "%s", outcome);
    exit(status);
}
