// .Call entry point of the R package: the scans of many permuted samples,
// each a whole single-threaded scan of one permutation, the permutations
// shared out over the worker threads of the block scheduler.
//
// A permutation comes as one uniform draw per entry of the sample: column v
// is permuted by the order of its n draws, ties kept in row order, which is
// R's order(column, draws).  The permuted sample is gathered, prepared, and
// its pairs computed in row blocks and folded in pair order, exactly as the
// threaded scan folds them: its sums and maxima have the bits of that scan on
// the permuted matrix, for any thread count.  Small
// scans use threads badly; many of them side by side keep every thread busy
// with no synchronisation inside a scan.
//
// The entry point checks its arguments and allocates its result while no C++
// object is alive, runs the pass (every thread joined, every buffer released),
// and only then may raise an R error or re-raise an interrupt.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "engine/block_scheduler.h"
#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "r/entry_points.h"
#include "r/r_progress.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

namespace glue = tarnwick::glue;
using glue::Outcome;
using tarnwick::kStatistics;
using tarnwick::Statistic;
using tarnwick::statistic_table;

constexpr double kCheckInterval = 0.2;

// The result's columns: every statistic's sum, then the maxima of those that
// have one, in the statistic table's order.
int column_count() {
    int columns = kStatistics;
    for (int k = 0; k < kStatistics; ++k) columns += statistic_table[k].has_maximum;
    return columns;
}

// Sorts order[0..n) (0 .. n-1 on entry) by key, stably: a bottom-up merge
// through `scratch` (n entries).
void stable_order(const double *key, int n, int *order, int *scratch) {
    int *from = order, *to = scratch;
    for (int width = 1; width < n; width *= 2) {
        for (int lo = 0; lo < n; lo += 2 * width) {
            const int mid = lo + width < n ? lo + width : n;
            const int hi = lo + 2 * width < n ? lo + 2 * width : n;
            int a = lo, b = mid, k = lo;
            while (a < mid && b < hi) to[k++] = key[from[b]] < key[from[a]] ? from[b++] : from[a++];
            while (a < mid) to[k++] = from[a++];
            while (b < hi) to[k++] = from[b++];
        }
        int *t = from;
        from = to;
        to = t;
    }
    if (from != order) memcpy(order, from, sizeof(int) * static_cast<size_t>(n));
}

struct WorkerState {
    double *x, *y;                         // the permuted sample, observation-major
    int *order, *scratch;                  // one column's permutation
    double *values;                        // one block's values
    bool ready[kStatistics];               // workspace acquired
    tarnwick::StatisticWorkspace workspace[kStatistics];
};

struct PermutationPass final : tarnwick::BlockPass {
    const double *x, *y;     // the sample, column-major n x p
    const double *draws;     // per permutation n * p uniform draws, column-major
    int n, p, min_gap;
    bool wanted[kStatistics];
    tarnwick::RowBlocks blocks;
    WorkerState *workers;
    double *out;             // permutations x column_count(), column-major
    double na;               // R's NA, copied on R's thread
    bool stop;               // set by the checkpoint, read by the workers (atomically)
    glue::Progress *progress;
    double progress_offset;
    int threads;             // the workers begin() prepared

    // The row blocks of one scan and each worker's buffers.
    bool begin(int count, int) override {
        threads = count;
        const int rows = tarnwick::scan_rows_per_block(wanted, n, p);
        if (!tarnwick::make_row_blocks(0, p, min_gap, int64_t(1) << 40, rows, rows, &blocks))
            return false;
        int64_t block_pairs = tarnwick::largest_block_pairs(blocks);
        if (block_pairs < 1) block_pairs = 1;
        const size_t np = static_cast<size_t>(n) * static_cast<size_t>(p);
        workers = static_cast<WorkerState *>(calloc(static_cast<size_t>(threads), sizeof(WorkerState)));
        bool ok = workers != nullptr;
        for (int t = 0; ok && t < threads; ++t) {
            WorkerState &w = workers[t];
            w.x = static_cast<double *>(malloc(sizeof(double) * (np ? np : 1)));
            w.y = static_cast<double *>(malloc(sizeof(double) * (np ? np : 1)));
            w.values = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(block_pairs)));
            w.order = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n)));
            w.scratch = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(n)));
            ok = w.x && w.y && w.values && w.order && w.scratch;
        }
        return ok;
    }

    void end() override {
        if (workers) {
            for (int t = 0; t < threads; ++t) {
                WorkerState &w = workers[t];
                for (int k = 0; k < kStatistics; ++k)
                    if (w.ready[k]) tarnwick::workspace_release(&w.workspace[k]);
                free(w.x);
                free(w.y);
                free(w.values);
                free(w.order);
                free(w.scratch);
            }
            free(workers);
            workers = nullptr;
        }
        tarnwick::release_row_blocks(&blocks);
    }

    // One permutation's whole scan.
    bool compute(int worker, int64_t b, int) override {
        WorkerState &w = workers[worker];
        const size_t np = static_cast<size_t>(n) * static_cast<size_t>(p);
        const double *u = draws + static_cast<size_t>(b) * np;
        bool need_x = false, need_y = false;
        for (int k = 0; k < kStatistics; ++k)
            if (wanted[k]) (statistic_table[k].reads_ranks ? need_y : need_x) = true;
        for (int v = 0; v < p; ++v) {
            const size_t column = static_cast<size_t>(v) * static_cast<size_t>(n);
            for (int t = 0; t < n; ++t) w.order[t] = t;
            stable_order(u + column, n, w.order, w.scratch);
            for (int t = 0; t < n; ++t) {
                const size_t from = column + static_cast<size_t>(w.order[t]);
                const size_t to = static_cast<size_t>(t) * p + v;
                if (need_x) w.x[to] = x[from];
                if (need_y) w.y[to] = y[from];
            }
        }
        double sum[kStatistics], maximum[kStatistics];
        bool ok = true;
        for (int k = 0; ok && k < kStatistics; ++k) {
            sum[k] = 0.0;
            maximum[k] = 0.0;
            if (!wanted[k]) continue;
            tarnwick::PreparedStatistic prepared;
            if (!tarnwick::statistic_prepare_values(static_cast<Statistic>(k),
                                                    statistic_table[k].reads_ranks ? w.y : w.x,
                                                    n, p, &prepared))
                return false;
            if (!w.ready[k]) {
                ok = tarnwick::workspace_acquire(&prepared, blocks.max_rows, &w.workspace[k]);
                w.ready[k] = ok;
            }
            if (ok) {
                w.workspace[k].stop = chunk_stop_of(worker);  // checked inside each block too
                tarnwick::PairFolds folds = tarnwick::pair_folds_of(static_cast<Statistic>(k));
                tarnwick::fold_pair_blocks(&prepared, blocks, min_gap, &w.workspace[k], w.values,
                                           &folds, &stop);
                sum[k] = folds.sum_value;
                maximum[k] = folds.max_value;
            }
            tarnwick::statistic_release(&prepared);
        }
        if (!ok) return false;
        // Row b of the result; no other block writes it.  NA_REAL is R's
        // global: workers write the copy `na` taken on R's thread.
        const size_t rows = static_cast<size_t>(block_count);
        size_t column = 0;
        for (int k = 0; k < kStatistics; ++k)
            out[static_cast<size_t>(b) + column++ * rows] = wanted[k] ? sum[k] : na;
        for (int k = 0; k < kStatistics; ++k)
            if (statistic_table[k].has_maximum)
                out[static_cast<size_t>(b) + column++ * rows] = wanted[k] ? maximum[k] : na;
        return true;
    }

    void fold(int64_t, int) override {}

    bool checkpoint(int64_t done) override {
        const bool go_on = glue::progress_checkpoint(progress, progress_offset + static_cast<double>(done));
        if (!go_on) __atomic_store_n(&stop, true, __ATOMIC_RELAXED);
        return go_on;
    }
};

}  // namespace

extern "C" {

// The scans, over the pairs (i, j) with i - j >= min_gap, of the permuted
// samples x[o_b] (Spearman and Kendall from y[o_b]), o_b = R's order(column,
// draws[, b]), one row per permutation b, of the statistics named in
// `wanted`: the columns <statistic>_sum of every statistic, then
// <statistic>_max of those with a maximum (NA where not wanted).  x and y are column-major n x p; draws holds n * p numbers (no
// NaN) per permutation.
// progress: NULL, or c(permutations done before this call, all of them, last
// call of the run (0 or 1), seconds since the run began).
SEXP tw_permutation_scans(SEXP x, SEXP y, SEXP n_, SEXP p_, SEXP min_gap_, SEXP wanted_, SEXP draws_,
                          SEXP threads_, SEXP progress_) {
    const int n = glue::int_arg(n_, "n"), p = glue::int_arg(p_, "p");
    if (TYPEOF(x) != REALSXP || TYPEOF(y) != REALSXP || XLENGTH(x) != static_cast<R_xlen_t>(n) * p ||
        XLENGTH(y) != XLENGTH(x))
        Rf_error("internal: the samples must be double vectors of n * p values");
    const double *xv = REAL(x), *yv = REAL(y);
    int min_gap = glue::int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const int threads = glue::int_arg(threads_, "threads");
    const R_xlen_t np = static_cast<R_xlen_t>(n) * p;
    if (TYPEOF(draws_) != REALSXP || np == 0 || XLENGTH(draws_) % np != 0)
        Rf_error("internal: 'draws' must be a double vector of n * p draws per permutation");
    const double *draws = REAL(draws_);
    for (R_xlen_t q = 0; q < XLENGTH(draws_); ++q)
        if (ISNAN(draws[q])) Rf_error("internal: a draw is NaN");
    const R_xlen_t permutations = XLENGTH(draws_) / np;
    bool show = false, last = true;
    double offset = 0, total = static_cast<double>(permutations), elapsed = 0;
    if (!Rf_isNull(progress_)) {
        if (TYPEOF(progress_) != REALSXP || XLENGTH(progress_) != 4)
            Rf_error("internal: 'progress' must be NULL or c(done, total, last, elapsed)");
        show = true;
        offset = REAL(progress_)[0];
        total = REAL(progress_)[1];
        last = REAL(progress_)[2] != 0;
        elapsed = REAL(progress_)[3] > 0 ? REAL(progress_)[3] : 0;
    }

    const int columns = column_count();
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(permutations), columns));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, columns));
    for (int k = 0, c = 0; k < kStatistics; ++k) {
        char label[64];
        snprintf(label, sizeof label, "%s_sum", statistic_table[k].name);
        SET_STRING_ELT(names, k, Rf_mkChar(label));
        if (statistic_table[k].has_maximum) {
            snprintf(label, sizeof label, "%s_max", statistic_table[k].name);
            SET_STRING_ELT(names, kStatistics + c++, Rf_mkChar(label));
        }
    }
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, names);
    Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
    PermutationPass pass;
    pass.ordered_folds = false;
    pass.na = NA_REAL;
    pass.workers = nullptr;
    pass.blocks = tarnwick::RowBlocks();
    pass.threads = 0;
    pass.x = xv;
    pass.y = yv;
    pass.draws = draws;
    pass.stop = false;
    pass.n = n;
    pass.p = p;
    pass.min_gap = min_gap;
    glue::statistic_flags(wanted_, pass.wanted);
    pass.block_count = permutations;
    pass.out = REAL(out);
    glue::Progress progress;
    glue::progress_init(&progress, show, total);
    // The bar appears once the run, not this call, has lasted a second.
    progress.start -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(elapsed));
    pass.progress = &progress;
    pass.progress_offset = offset;
    const Outcome outcome = glue::outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval));
    if (last || outcome != Outcome::done) R_ToplevelExec(glue::end_progress, &progress);
    UNPROTECT(3);
    glue::raise_outcome(outcome);
    return out;
}

}  // extern "C"
