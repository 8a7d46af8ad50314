// .Call entry points of a cluster worker: statistics prepared once and kept
// behind a handle, the values (or maxima) of blocks of rows of pairs, the
// banded scan's cell sums, and the dcov variance products' sum that the
// master computes itself.  The master folds what the workers send in pair
// (cell) order, so a cluster's results have the bits of one process's.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "kernels/pair_counts.h"
#include "r/entry_points.h"
#include "r/pair_passes.h"
#include "r/r_progress.h"

namespace {

using tarnwick::kStatistics;
using tarnwick::PairBlock;
using tarnwick::PreparedStatistic;
using tarnwick::Statistic;
using namespace tarnwick::glue;

// A statistic prepared on a cluster worker, kept between its blocks.
struct WorkerStatistic {
    PreparedStatistic prepared;
    int n, p;
};

void finalize_statistic(SEXP handle) {
    WorkerStatistic *w = static_cast<WorkerStatistic *>(R_ExternalPtrAddr(handle));
    if (!w) return;
    tarnwick::statistic_release(&w->prepared);
    free(w);
    R_ClearExternalPtr(handle);
}

SEXP statistic_tag() { return Rf_install("tarnwick_prepared_statistic"); }

WorkerStatistic *statistic_of(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != statistic_tag())
        Rf_error("internal: not a prepared statistic");
    WorkerStatistic *w = static_cast<WorkerStatistic *>(R_ExternalPtrAddr(handle));
    if (!w) Rf_error("internal: the prepared statistic was released (a saved or copied handle?)");
    return w;
}

}  // namespace

extern "C" {

// The statistic named `statistic` prepared for the block, kept until the
// handle is garbage-collected.
SEXP tw_prepare(SEXP x, SEXP n_, SEXP p_, SEXP statistic_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const Statistic statistic = tarnwick::glue::statistic_arg(statistic_, "statistic");
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, statistic_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, finalize_statistic, TRUE);
    WorkerStatistic *w = static_cast<WorkerStatistic *>(calloc(1, sizeof(WorkerStatistic)));
    if (!w) Rf_error("not enough memory to prepare the statistic");
    w->n = n;
    w->p = p;
    if (!tarnwick::statistic_prepare_values(statistic, xv, n, p, &w->prepared)) {
        free(w);
        Rf_error("not enough memory to prepare the statistic");
    }
    R_SetExternalPtrAddr(handle, w);
    UNPROTECT(1);
    return handle;
}

// Releases a prepared statistic now rather than when its handle is collected
// (R does not see the memory it holds); the handle then refuses any use.
SEXP tw_release_statistic(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != statistic_tag())
        Rf_error("internal: not a prepared statistic");
    finalize_statistic(handle);
    return R_NilValue;
}

// The values of the pairs of rows [i_begin, i_end) with i - j >= min_gap, in
// pair order, for each prepared statistic in the list (of distinct
// statistics).
// For a statistic named in `maxima` (one with a maximum) the block's fold of squares
// into a maximum from +0 instead: c(maximum, index of the last pair taken
// within the block, or -1).  Folding these in block order (take a block's
// maximum when it has an index and the running maximum is <= it) gives the
// maximum and pair of the fold over all the pairs in order.
SEXP tw_block_values(SEXP handles, SEXP i_begin_, SEXP i_end_, SEXP min_gap_, SEXP maxima_,
                     SEXP threads_) {
    if (TYPEOF(handles) != VECSXP) Rf_error("internal: a list of prepared statistics is needed");
    const int count = Rf_length(handles);
    bool maxima[kStatistics];
    statistic_flags(maxima_, maxima);
    const int i_begin = int_arg(i_begin_, "i_begin"), i_end = int_arg(i_end_, "i_end");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const int threads = int_arg(threads_, "threads");
    StatisticSet values_set, maxima_set;  // shipped as values; folded here
    for (int k = 0; k < kStatistics; ++k) values_set.prepared[k] = maxima_set.prepared[k] = nullptr;
    int n = -1, p = -1;
    int order[kStatistics];
    bool seen[kStatistics] = {false, false, false, false};
    for (int h = 0; h < count && h < kStatistics; ++h) {
        WorkerStatistic *w = statistic_of(VECTOR_ELT(handles, h));
        const int k = statistic_index(w->prepared.statistic);
        if (seen[k] || (p >= 0 && (w->p != p || w->n != n)))
            Rf_error("internal: the statistics must be distinct and of one sample");
        seen[k] = true;
        const bool maximum = maxima[k];
        if (maximum && !tarnwick::statistic_table[k].has_maximum)
            Rf_error("internal: no maximum of %s", tarnwick::statistic_table[k].name);
        (maximum ? maxima_set : values_set).prepared[k] = &w->prepared;
        order[h] = k;
        n = w->n;
        p = w->p;
    }
    if (count > kStatistics || (count > 0 && (i_begin < 0 || i_end > p || i_begin > i_end)))
        Rf_error("internal: rows out of range");
    values_set.variance_products = maxima_set.variance_products = false;
    const int64_t pairs = tarnwick::pair_count(PairBlock{i_begin, i_end, min_gap});
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    double *vectors[kStatistics] = {nullptr, nullptr, nullptr, nullptr};
    for (int h = 0; h < count; ++h) {
        const bool maximum = maxima_set.prepared[order[h]] != nullptr;
        SET_VECTOR_ELT(out, h, Rf_allocVector(REALSXP, maximum ? 2 : static_cast<R_xlen_t>(pairs)));
        double *o = REAL(VECTOR_ELT(out, h));
        if (maximum) {
            o[0] = 0.0;
            o[1] = -1.0;
        } else {
            vectors[order[h]] = o;
        }
    }
    Outcome outcome = Outcome::done;
    for (int round = 0; round < 2 && outcome == Outcome::done && pairs > 0; ++round) {
        const StatisticSet &set = round == 0 ? values_set : maxima_set;
        bool any = false;
        for (int k = 0; k < kStatistics; ++k) any |= set.prepared[k] != nullptr;
        if (!any) continue;
        Progress progress;
        progress_init(&progress, false, 1);
        PairPass pass(set, min_gap, p, round == 0 ? Output::vectors : Output::reduce, &progress, 0, 0);
        if (round == 0)
            for (int k = 0; k < kStatistics; ++k) pass.vectors[k] = vectors[k];
        outcome = pass.shape_blocks(n, i_begin, i_end, threads) ? pass.run(threads)
                                                                : Outcome::out_of_memory;
        if (round == 1 && outcome == Outcome::done)
            for (int h = 0; h < count; ++h)
                if (set.prepared[order[h]]) {
                    double *o = REAL(VECTOR_ELT(out, h));
                    o[0] = pass.folds[order[h]].max_value;
                    o[1] = static_cast<double>(pass.folds[order[h]].max_index);
                }
    }
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The rows a job of the named statistics' pairs of p variables at least
// min_gap apart should come in multiples of, for a worker of `threads`
// threads: the height of the bands its pass takes over all the rows (dcov:
// 64 rows or more, whose centring of every column per chunk a lower band
// would repeat for fewer products), 1 when the statistics have no bands.
SEXP tw_job_quantum(SEXP statistics, SEXP n_, SEXP p_, SEXP min_gap_, SEXP threads_) {
    bool wanted[kStatistics];
    statistic_flags(statistics, wanted);
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p"), threads = int_arg(threads_, "threads");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const PairBlock all = {0, p > 0 ? p : 0, min_gap};
    if (!wanted[statistic_index(Statistic::dcov)] || tarnwick::pair_count(all) == 0)
        return Rf_ScalarInteger(1);
    const tarnwick::BlockShape shape = tarnwick::block_shape(
        wanted, n, tarnwick::pair_count(all), all.i_end - tarnwick::first_pair_row(all), threads);
    return Rf_ScalarInteger(shape.row_quantum);
}

// The banded scan's cell sums of cells [cell_begin, cell_begin + count).
SEXP tw_cell_values(SEXP handle, SEXP min_gap_, SEXP cell_begin_, SEXP count_, SEXP threads_) {
    WorkerStatistic *w = statistic_of(handle);
    if (w->prepared.statistic != Statistic::dcov) Rf_error("internal: cell sums need dcov");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const double begin = Rf_asReal(cell_begin_), count = Rf_asReal(count_);
    const double cells = static_cast<double>(tarnwick::observation_pairs(w->n));
    if (!(begin >= 0 && count >= 0 && begin + count <= cells)) Rf_error("internal: cells out of range");
    const int threads = int_arg(threads_, "threads");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count)));
    Progress progress;
    progress_init(&progress, false, 1);
    // The pass covers cells [0, count) of its own vector, offset by begin.
    CellPass pass(&w->prepared, min_gap, static_cast<int64_t>(begin), static_cast<int64_t>(count),
                  REAL(out), threads, &progress, 0, 0);
    const Outcome outcome = pass.run(threads);
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The sum over the pairs (i, j), i - j >= min_gap, in pair order from +0, of
// the dcov pairs' variance products: what the scan's variance_product_sum
// is, from each variable's own sum alone (a cluster's master computes it so,
// and the workers send only the covariances).
SEXP tw_variance_product_sum(SEXP x, SEXP n_, SEXP p_, SEXP min_gap_, SEXP threads_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    int min_gap = int_arg(min_gap_, "min_gap");
    if (min_gap < 1) min_gap = 1;
    const int threads = int_arg(threads_, "threads");
    Progress progress;
    progress_init(&progress, false, 1);
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    PreparedStatistic *list[1] = {&prepared};
    const Statistic dcov = Statistic::dcov;
    const double *blocks[1] = {xv};
    Outcome outcome = prepare_threaded(list, &dcov, blocks, 1, n, p, true, threads, &progress);
    double sum = 0.0;
    if (outcome == Outcome::done && p > min_gap) {
        double *row = static_cast<double *>(malloc(sizeof(double) * static_cast<size_t>(p)));
        if (row) {
            for (int i = min_gap; i < p; ++i) {
                const PairBlock block = {i, i + 1, min_gap};
                tarnwick::dcov_variance_products(&prepared, block, row);
                tarnwick::fold_sum(row, i - min_gap + 1, false, &sum);
            }
        } else {
            outcome = Outcome::out_of_memory;
        }
        free(row);
    }
    tarnwick::statistic_release(&prepared);
    raise_outcome(outcome);
    return Rf_ScalarReal(sum);
}

}  // extern "C"

extern "C" {

// The master's placement of one job's values in the p x p matrix it is
// assembling: rows i_begin .. i_end - 1 of pairs, row i holding the values of
// (i, 0), ..., (i, i - 1) in pair order, each written to both (i, j) and
// (j, i).  The matrix is the caller's own, allocated for this assembly and
// never shared, so it is written in place: the assembly then needs the result
// and the job's values, and no copy of either.
SEXP tw_place_pair_rows(SEXP matrix, SEXP values, SEXP i_begin_, SEXP i_end_) {
    const int p = Rf_nrows(matrix);
    const double i_begin = Rf_asReal(i_begin_), i_end = Rf_asReal(i_end_);
    if (TYPEOF(matrix) != REALSXP || Rf_ncols(matrix) != p || TYPEOF(values) != REALSXP ||
        !(i_begin >= 0 && i_begin <= i_end && i_end <= p))
        Rf_error("internal: a square double matrix, double values and rows within it are needed");
    const int first = static_cast<int>(i_begin), last = static_cast<int>(i_end);
    if (XLENGTH(values) != tarnwick::scanned_pairs(last, 1) - tarnwick::scanned_pairs(first, 1))
        Rf_error("internal: one value per pair of the rows is needed");
    double *m = REAL(matrix);
    const double *v = REAL(values);
    const size_t up = static_cast<size_t>(p);
    for (int i = first; i < last; ++i)
        for (int j = 0; j < i; ++j, ++v) m[j + i * up] = m[i + j * up] = *v;
    return R_NilValue;
}

}  // extern "C"
