#include "r/r_progress.h"

extern "C" void Rf_onintr(void);

namespace tarnwick {
namespace glue {

namespace {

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
    if (pr->enabled) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pr->start).count();
        if (elapsed >= 1.0 || pr->shown) {
            ProgressLine line = {pr, done};
            R_ToplevelExec(print_progress, &line);
        }
    }
    return R_ToplevelExec(check_interrupt, nullptr) != FALSE;
}

void progress_init(Progress *pr, bool enabled, double total) {
    pr->enabled = enabled;
    pr->shown = false;
    pr->total = total;
    pr->start = std::chrono::steady_clock::now();
    pr->last_percent = -1;
}

Outcome outcome_of(PassStatus s) {
    return s == PassStatus::finished ? Outcome::done
         : s == PassStatus::stopped  ? Outcome::interrupted
                                     : Outcome::out_of_memory;
}

void raise_outcome(Outcome outcome) {
    if (outcome == Outcome::interrupted) Rf_onintr();
    if (outcome == Outcome::out_of_memory)
        Rf_error("not enough memory for the working buffers of this computation");
}

int int_arg(SEXP x, const char *what) {
    if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1) return INTEGER(x)[0];
    if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1) return static_cast<int>(REAL(x)[0]);
    Rf_error("internal: '%s' must be a single integer", what);
    return 0;
}

}  // namespace glue
}  // namespace tarnwick
