#include "r/r_progress.h"

#include <stdio.h>
#include <string.h>

// Rf_onintr, which re-raises an interrupt, is declared for packages by the
// graphics engine's header (for its END_SUSPEND_INTERRUPTS).
#include <R_ext/GraphicsEngine.h>

namespace tarnwick {
namespace glue {

namespace {

// An R error that the interrupt check itself raised: R_CheckUserInterrupt
// also enforces setTimeLimit()'s limits, by an error.  The check catches it
// (an interrupt, of another class, still ends R_ToplevelExec) and keeps its
// message here until the entry point, its pass ended, raises it as the
// error it is.  R's thread only; a new computation (progress_init) starts
// without one.
//
// Catching costs R_tryCatchError's evaluation, about 10 us, which would
// multiply the cost of the many tiny calls some functions make (each pass
// checks once as it ends): a computation younger than kCatchingAfter
// checks without it, and there a time limit still ends the call as an
// interrupt.
constexpr double kCatchingAfter = 0.01;  // seconds

struct CheckError {
    bool pending;
    char message[1024];
};
CheckError check_error = {false, ""};

SEXP run_check(void *) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP keep_error(SEXP condition, void *) {
    const char *text = "the interrupt check failed";
    const SEXP names = Rf_getAttrib(condition, R_NamesSymbol);
    if (TYPEOF(condition) == VECSXP && TYPEOF(names) == STRSXP && XLENGTH(names) == XLENGTH(condition))
        for (R_xlen_t k = 0; k < XLENGTH(condition); ++k) {
            const SEXP value = VECTOR_ELT(condition, k);
            if (strcmp(CHAR(STRING_ELT(names, k)), "message") == 0 && TYPEOF(value) == STRSXP &&
                XLENGTH(value) >= 1 && STRING_ELT(value, 0) != NA_STRING)
                text = Rf_translateChar(STRING_ELT(value, 0));
        }
    snprintf(check_error.message, sizeof check_error.message, "%s", text);
    check_error.pending = true;
    return R_NilValue;
}

void check_catching(void *) { R_tryCatchError(run_check, nullptr, keep_error, nullptr); }

void check_interrupt(void *) { R_CheckUserInterrupt(); }

struct ProgressLine {
    Progress *progress;
    double done;
};

void print_progress(void *data) {
    ProgressLine *line = static_cast<ProgressLine *>(data);
    Progress *pr = line->progress;
    const int percent = pr->total > 0 ? static_cast<int>(100.0 * line->done / pr->total) : 100;
    if (percent == pr->last_percent) return;
    pr->last_percent = percent;
    const int width = 40, filled = percent * width / 100;
    char bar[64];
    for (int k = 0; k < width; ++k) bar[k] = k < filled ? '=' : ' ';
    bar[width] = '\0';
    REprintf("\r  |%s| %3d%%", bar, percent);
    pr->shown = true;
}

}  // namespace

void end_progress(void *data) {
    Progress *pr = static_cast<Progress *>(data);
    if (pr->shown) REprintf("\n");
}

bool progress_checkpoint(Progress *pr, double done) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pr->start).count();
    if (pr->enabled && (elapsed >= 1.0 || pr->shown)) {
        ProgressLine line = {pr, done};
        R_ToplevelExec(print_progress, &line);
    }
    const bool go_on =
        R_ToplevelExec(elapsed >= kCatchingAfter ? check_catching : check_interrupt, nullptr) != FALSE;
    return go_on && !check_error.pending;
}

void progress_init(Progress *pr, bool enabled, double total) {
    pr->enabled = enabled;
    pr->shown = false;
    pr->total = total;
    pr->start = std::chrono::steady_clock::now();
    pr->last_percent = -1;
    check_error.pending = false;
}

Outcome outcome_of(PassStatus s) {
    return s == PassStatus::finished ? Outcome::done
         : s == PassStatus::stopped  ? Outcome::interrupted
                                     : Outcome::out_of_memory;
}

void raise_outcome(Outcome outcome) {
    if (outcome == Outcome::interrupted && check_error.pending) {
        check_error.pending = false;
        Rf_error("%s", check_error.message);
    }
    if (outcome == Outcome::interrupted) Rf_onintr();
    if (outcome == Outcome::out_of_memory)
        Rf_error("not enough memory for the working buffers of this computation");
}

int int_arg(SEXP x, const char *what) {
    if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1) return INTEGER(x)[0];
    if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && !ISNAN(REAL(x)[0])) {
        const double v = REAL(x)[0];
        return v >= 2147483647.0 ? 2147483647 : v <= -2147483647.0 ? -2147483647 : static_cast<int>(v);
    }
    Rf_error("internal: '%s' must be a single integer", what);
    return 0;
}

namespace {

int statistic_of_name(const char *name) {
    for (int k = 0; k < kStatistics; ++k)
        if (strcmp(name, statistic_table[k].name) == 0) return k;
    return -1;
}

}  // namespace

Statistic statistic_arg(SEXP x, const char *what) {
    const int k = TYPEOF(x) == STRSXP && XLENGTH(x) == 1 ? statistic_of_name(CHAR(STRING_ELT(x, 0))) : -1;
    if (k < 0) Rf_error("internal: '%s' must name one statistic", what);
    return static_cast<Statistic>(k);
}

void statistic_flags(SEXP x, bool wanted[kStatistics]) {
    for (int k = 0; k < kStatistics; ++k) wanted[k] = false;
    if (TYPEOF(x) != STRSXP) Rf_error("internal: the statistics must be given by name");
    for (R_xlen_t e = 0; e < XLENGTH(x); ++e) {
        const int k = statistic_of_name(CHAR(STRING_ELT(x, e)));
        if (k < 0) Rf_error("internal: unknown statistic '%s'", CHAR(STRING_ELT(x, e)));
        wanted[k] = true;
    }
}

}  // namespace glue
}  // namespace tarnwick
