// Ctrl-C (SIGINT), a request to terminate (SIGTERM) and a hang-up (SIGHUP)
// in the POSIX build.
#ifndef VORLAKEN_SIGNALS_POSIX_H
#define VORLAKEN_SIGNALS_POSIX_H

// Catches the three signals for the rest of the run (one the process was
// started with ignored stays ignored). Until hold_interruptions, a signal
// ends the run at once with a message and status 128 + its number; from
// then on it waits for the core's next pending_interruption.
void posix_catch_signals();

#endif
