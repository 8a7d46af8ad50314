// Holding Ctrl-C back while the master exchanges messages with the workers
// of a cluster.  A message cut short leaves the worker's connection out of
// step: the worker waits for the rest of it, or the next value read is the
// tail of an old one.  suspendInterrupts() is not enough on Unix, because R
// waits for a socket in a select() that it makes interruptible whatever the
// suspension says.  Blocking SIGINT on R's thread keeps the signal pending
// instead; unblocking it delivers the signal to R's own handler, and R
// raises the interrupt at its next check.  On Windows an interrupt is a flag
// that R polls, which suspendInterrupts() holds, so there is nothing to do.
#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

#include "r/entry_points.h"

#include <R.h>

// Blocks SIGINT on the calling thread when `hold` is TRUE, unblocks it when
// FALSE; returns whether it was blocked before, for restoring it.  A signal
// held back is delivered as the mask is lifted, and raised here and now
// (unless R's own suspension still holds it), not at whatever later point R
// next checks; so is one that R's handler took just before the mask was set
// (checked after the mask, so that none can slip in between to be raised by
// R at a later check, in the middle of a message).  When that raises, the
// hold stays: a caller that must restore the mask does so on exit.
extern "C" SEXP tw_hold_interrupts(SEXP hold) {
    const bool block = Rf_asLogical(hold) == TRUE;
    bool was_blocked = false;
#ifndef _WIN32
    sigset_t sigint, previous;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    if (pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &sigint, &previous) == 0)
        was_blocked = sigismember(&previous, SIGINT) == 1;
#endif
    R_CheckUserInterrupt();
    return Rf_ScalarLogical(was_blocked);
}

// Whether a Ctrl-C is pending on this thread while SIGINT is held back (see
// tw_hold_interrupts), taking it when so: the master of a cluster polls this
// between waits on the workers, so it notices the first Ctrl-C (it stops
// sending work and collects what is out) and a second one (it gives up on the
// cluster), and the signal then raises nothing on its own when the mask is
// lifted.  Always FALSE on Windows, whose interrupts R polls itself.
extern "C" SEXP tw_take_interrupt(void) {
    bool taken = false;
#ifndef _WIN32
    sigset_t pending, sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    sigset_t current;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &current) == 0 && sigismember(&current, SIGINT) == 1 &&
        sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1) {
        int signal_number = 0;
        taken = sigwait(&sigint, &signal_number) == 0;
    }
#endif
    return Rf_ScalarLogical(taken);
}
