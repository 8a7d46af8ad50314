// Interrupts, progress and errors of the package's .Call glue, on R's thread
// only.  A pass reports through a status; the entry point raises it with
// raise_outcome once every thread is joined and everything is released.
#ifndef TARNWICK_R_PROGRESS_H
#define TARNWICK_R_PROGRESS_H

#include <chrono>

#include "engine/block_scheduler.h"
#include "engine/pair_statistics.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace tarnwick {
namespace glue {

// A progress bar on stderr, shown once a call has run for a second.
struct Progress {
    bool enabled;
    bool shown;
    double total;
    std::chrono::steady_clock::time_point start;
    int last_percent;
};

void progress_init(Progress *pr, bool enabled, double total);

// Between folds: shows progress (`done` of the total) and returns false when
// the user has interrupted, or the check raised an R error (a time limit of
// setTimeLimit(); caught once the computation has run 10 ms).
// R_ToplevelExec keeps any jump of R's inside R's own frames.
bool progress_checkpoint(Progress *pr, double done);

// Ends the bar's line if one was shown; for R_ToplevelExec(end_progress, pr).
void end_progress(void *progress);

// Status of a native computation, raised by the entry point after the pass.
enum class Outcome { done, interrupted, out_of_memory };

Outcome outcome_of(PassStatus s);

// Re-raises an interrupt (Rf_onintr), or the error that stopped the pass in
// its interrupt check, or raises the out-of-memory error.
void raise_outcome(Outcome outcome);

// A single integer (or double) argument of an entry point; a double beyond
// the range of int is taken as the nearest int.
int int_arg(SEXP x, const char *what);

// The statistic a single string names (a name of statistic_table).
Statistic statistic_arg(SEXP x, const char *what);
// wanted[k], indexed by Statistic: whether the character vector x names it.
void statistic_flags(SEXP x, bool wanted[kStatistics]);

}  // namespace glue
}  // namespace tarnwick

#endif
