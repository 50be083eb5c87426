// Interruptions of the POSIX build: the signal handler only records the
// signal once the core holds interruptions, and the core takes it at a
// point where it can remove what it has begun; so a signal never leaves a
// half-done file or sector behind.
#include "cli/signals_posix.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/messages_posix.h"
#include "install/install.h"
#include "platform.h"
#include "disk/device_posix.h"

namespace {

constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t holding = 0;
volatile sig_atomic_t pending = 0;  // the first signal while holding

// The shell's convention for a process that a signal ended.
constexpr int SIGNAL_STATUS_BASE = 128;

void on_signal(int number) {
    if (holding) {
        if (!pending) pending = number;
        return;
    }
    // Nothing on the target has been touched yet: end at once. Only
    // async-signal-safe calls here.
    static const char text[] = "vorlaken: interrupted, nothing changed\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(SIGNAL_STATUS_BASE + number);
}

}  // namespace

void posix_catch_signals() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    // Transfers and reads of the application file go on after the handler.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : caught_signals) sigaddset(&action.sa_mask, number);
    for (int number : caught_signals) {
        struct sigaction before;
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

namespace {

// After the core's own line on the interruption: what the drive boots now.
void say_what_the_drive_boots() {
    const char* path = posix_dev_path() ? posix_dev_path() : "the target";
    fflush(stdout);
    switch (sector0_now) {
    case Sector0Now::NEW_LOADER:
        fprintf(stderr, "vorlaken: %s boots the new application; its old boot sector is kept in BOOTSECT.QVT\n", path);
        break;
    case Sector0Now::ORIGINAL_BACK:
        fprintf(stderr, "vorlaken: %s boots its original boot sector now\n", path);
        break;
    case Sector0Now::NOTHING_BOOTS:
        fprintf(stderr, "vorlaken: %s boots nothing now (its original boot sector is unknown); install again\n", path);
        break;
    default:
        if (boot_sector_saved_now)
            fprintf(stderr, "vorlaken: %s still boots what it booted before; of this run only BOOTSECT.QVT is left "
                            "on it, the copy of its own boot sector, which stays\n",
                    path);
        else
            fprintf(stderr, "vorlaken: %s still boots what it booted before; nothing of this run is left on it\n",
                    path);
    }
}

}  // namespace

void hold_interruptions() { holding = 1; }

int pending_interruption() {
    if (!pending) return 0;
    // The caller stops now: its message starts on a line of its own.
    static bool told = false;
    if (!told) {
        told = true;
        posix_progress_break_line();
        atexit(say_what_the_drive_boots);
    }
    return SIGNAL_STATUS_BASE + pending;
}
