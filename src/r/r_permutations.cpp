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
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "engine/block_scheduler.h"
#include "engine/pair_statistics.h"
#include "r/r_progress.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

namespace glue = tarnwick::glue;
using glue::Outcome;
using tarnwick::Statistic;

constexpr int kStatistics = 4;  // indexed by Statistic: pearson, spearman, kendall, dcov
constexpr int kColumns = 7;     // four sums, then the maxima of pearson, spearman, kendall
constexpr double kCheckInterval = 0.2;

bool from_ranks(int k) {
    return k == static_cast<int>(Statistic::spearman) || k == static_cast<int>(Statistic::kendall);
}

// Rows per block of one scan: dcov re-centres every cell once per block, so
// it wants many rows (the glue's 128); Pearson and Spearman whole calls of
// their 12-row kernel.  Fewer rows when a block alone would run for long,
// since a stop request is seen between blocks.
int rows_per_block(const bool wanted[kStatistics], int n, int p) {
    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += tarnwick::pair_cost(static_cast<Statistic>(k), n);
    int rows = wanted[3] ? 128 : 96;
    while (rows > 12 && rows * static_cast<double>(p) * cost > 2e8) rows /= 2;
    return rows;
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

struct PermutationPass final : glue::BlockPass {
    const double *x, *y;     // the sample, column-major n x p
    const double *draws;     // per permutation n * p uniform draws, column-major
    int n, p, min_gap;
    bool wanted[kStatistics];
    glue::RowBlocks blocks;
    WorkerState *workers;
    double *out;             // permutations x kColumns, column-major
    bool stop;               // set by the checkpoint, read by the workers (atomically)
    glue::Progress *progress;
    double progress_offset;

    // One permutation's whole scan.
    bool compute(int worker, int64_t b, int) override {
        WorkerState &w = workers[worker];
        const size_t np = static_cast<size_t>(n) * static_cast<size_t>(p);
        const double *u = draws + static_cast<size_t>(b) * np;
        const bool need_x = wanted[0] || wanted[3], need_y = wanted[1] || wanted[2];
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
            if (!tarnwick::statistic_prepare_values(static_cast<Statistic>(k), from_ranks(k) ? w.y : w.x,
                                                    n, p, &prepared))
                return false;
            if (!w.ready[k]) {
                ok = tarnwick::workspace_acquire(&prepared, blocks.max_rows, &w.workspace[k]);
                w.ready[k] = ok;
            }
            for (int64_t r = 0; ok && r < blocks.count; ++r) {
                if (__atomic_load_n(&stop, __ATOMIC_RELAXED)) break;
                const tarnwick::PairBlock block = {blocks.row_begin[r], blocks.row_begin[r + 1], min_gap};
                const int64_t count = blocks.pair_offset[r + 1] - blocks.pair_offset[r];
                tarnwick::statistic_values(&prepared, block, &w.workspace[k], w.values, nullptr);
                if (k == static_cast<int>(Statistic::dcov)) {
                    tarnwick::fold_sum(w.values, count, false, &sum[k]);
                } else {
                    tarnwick::fold_sum(w.values, count, true, &sum[k]);
                    tarnwick::fold_maximum(w.values, count, &maximum[k]);
                }
            }
            tarnwick::statistic_release(&prepared);
        }
        if (!ok) return false;
        // Row b of the result; no other block writes it.
        const size_t rows = static_cast<size_t>(block_count);
        for (int k = 0; k < kStatistics; ++k) out[static_cast<size_t>(b) + k * rows] = wanted[k] ? sum[k] : NA_REAL;
        for (int k = 0; k < 3; ++k)
            out[static_cast<size_t>(b) + (kStatistics + k) * rows] = wanted[k] ? maximum[k] : NA_REAL;
        return true;
    }

    void fold(int64_t, int) override {}

    bool checkpoint(int64_t done) override {
        const bool go_on = glue::progress_checkpoint(progress, progress_offset + static_cast<double>(done));
        if (!go_on) __atomic_store_n(&stop, true, __ATOMIC_RELAXED);
        return go_on;
    }
};

// Runs the pass on `threads` workers; takes and releases all its memory.
Outcome run_permutations(PermutationPass &pass, int threads) {
    if (pass.block_count == 0) return Outcome::done;
    if (threads > pass.block_count) threads = static_cast<int>(pass.block_count);
    if (threads < 1) threads = 1;
    // Nothing is folded, so no block need wait for an earlier one.
    pass.slot_count = static_cast<int>(pass.block_count < 1 << 20 ? pass.block_count : 1 << 20);
    const int rows = rows_per_block(pass.wanted, pass.n, pass.p);
    if (!glue::make_row_blocks(0, pass.p, pass.min_gap, int64_t(1) << 40, rows, rows,
                                         &pass.blocks))
        return Outcome::out_of_memory;
    int64_t block_pairs = 1;
    for (int64_t r = 0; r < pass.blocks.count; ++r) {
        const int64_t c = pass.blocks.pair_offset[r + 1] - pass.blocks.pair_offset[r];
        if (c > block_pairs) block_pairs = c;
    }
    const size_t np = static_cast<size_t>(pass.n) * static_cast<size_t>(pass.p);
    pass.workers = static_cast<WorkerState *>(calloc(static_cast<size_t>(threads), sizeof(WorkerState)));
    bool ok = pass.workers != nullptr;
    for (int t = 0; ok && t < threads; ++t) {
        WorkerState &w = pass.workers[t];
        w.x = static_cast<double *>(malloc(sizeof(double) * (np ? np : 1)));
        w.y = static_cast<double *>(malloc(sizeof(double) * (np ? np : 1)));
        w.values = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(block_pairs)));
        w.order = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(pass.n)));
        w.scratch = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(pass.n)));
        ok = w.x && w.y && w.values && w.order && w.scratch;
    }
    Outcome outcome = ok ? glue::outcome_of(
                               glue::run_pass(pass, threads, kCheckInterval))
                         : Outcome::out_of_memory;
    if (pass.workers) {
        for (int t = 0; t < threads; ++t) {
            WorkerState &w = pass.workers[t];
            for (int k = 0; k < kStatistics; ++k)
                if (w.ready[k]) tarnwick::workspace_release(&w.workspace[k]);
            free(w.x);
            free(w.y);
            free(w.values);
            free(w.order);
            free(w.scratch);
        }
        free(pass.workers);
    }
    glue::release_row_blocks(&pass.blocks);
    return outcome;
}

}  // namespace

extern "C" {

// The scans, over the pairs (i, j) with i - j >= min_gap, of the permuted
// samples x[o_b] (Spearman and Kendall from y[o_b]), o_b = R's order(column,
// draws[, b]), one row per permutation b: pearson, spearman, kendall and dcov
// sums, then the pearson, spearman and kendall maxima (NA where not
// `wanted`).  x and y are column-major n x p; draws holds n * p numbers (no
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
    if (TYPEOF(wanted_) != LGLSXP || XLENGTH(wanted_) != kStatistics)
        Rf_error("internal: 'wanted' must have %d flags", kStatistics);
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

    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(permutations), kColumns));
    PermutationPass pass;
    pass.x = xv;
    pass.y = yv;
    pass.draws = draws;
    pass.stop = false;
    pass.n = n;
    pass.p = p;
    pass.min_gap = min_gap;
    for (int k = 0; k < kStatistics; ++k) pass.wanted[k] = LOGICAL(wanted_)[k] == TRUE;
    pass.block_count = permutations;
    pass.out = REAL(out);
    glue::Progress progress;
    glue::progress_init(&progress, show, total);
    // The bar appears once the run, not this call, has lasted a second.
    progress.start -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(elapsed));
    pass.progress = &progress;
    pass.progress_offset = offset;
    const Outcome outcome = run_permutations(pass, threads);
    if (last || outcome != Outcome::done) R_ToplevelExec(glue::end_progress, &progress);
    UNPROTECT(1);
    glue::raise_outcome(outcome);
    return out;
}

}  // extern "C"
