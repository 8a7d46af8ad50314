// .Call entry points of the R package: matrices, sums, maxima and the banded
// scan over blocks of pairs on several threads (the passes are in
// pair_passes.h), the folds a cluster's master applies, and what R reads of
// the statistic table and the block shapes.
//
// Each entry point reads its arguments and allocates its result while no C++
// object is alive, hands plain pointers to a pass that returns a status (every
// thread joined, everything it took released), and only then may raise an R
// error or re-raise an interrupt.  The values of every block are those of the
// per-pair routines, and sums and maxima are folded in pair order on the
// calling thread, so the results have the same bits for any thread count.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/block_scheduler.h"
#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "kernels/pair_counts.h"
#include "r/entry_points.h"
#include "r/pair_passes.h"
#include "r/r_progress.h"

namespace {

using tarnwick::kStatistics;
using tarnwick::PreparedStatistic;
using tarnwick::RowBlocks;
using tarnwick::Statistic;
using tarnwick::pair_cost;
using namespace tarnwick::glue;

// The statistics of one scan, prepared and released together.
struct Prepared {
    PreparedStatistic statistic[kStatistics];
    bool made[kStatistics];
};

Outcome prepare_all(Prepared *pr, const bool wanted[kStatistics], const double *x, const double *y,
                    int n, int p, bool variance_products, int threads, Progress *progress) {
    PreparedStatistic *list[kStatistics];
    Statistic statistics[kStatistics];
    const double *blocks[kStatistics];
    int count = 0;
    for (int k = 0; k < kStatistics; ++k) {
        memset(&pr->statistic[k], 0, sizeof(PreparedStatistic));
        pr->made[k] = false;
        if (!wanted[k]) continue;
        const Statistic s = static_cast<Statistic>(k);
        list[count] = &pr->statistic[k];
        statistics[count] = s;
        blocks[count] = tarnwick::statistic_table[k].reads_ranks ? y : x;
        ++count;
    }
    const Outcome outcome = prepare_threaded(list, statistics, blocks, count, n, p,
                                             variance_products, threads, progress);
    if (outcome == Outcome::done)
        for (int k = 0; k < kStatistics; ++k) pr->made[k] = wanted[k];
    return outcome;
}

void release_all(Prepared *pr) {
    for (int k = 0; k < kStatistics; ++k)
        if (pr->made[k]) tarnwick::statistic_release(&pr->statistic[k]);
}

// Everything of one scan; plain data, so R may allocate around it.
struct ScanResult {
    double sum[kStatistics], maximum[kStatistics], max_index[kStatistics];
    double product_sum, variance_term, pairs;
};

Outcome scan(const double *x, const double *y, int n, int p, int min_gap, const bool wanted[kStatistics],
             const bool sums[kStatistics], bool variance_products, bool variance_term, int threads,
             bool show_progress, ScanResult *result) {
    if (min_gap < 1) min_gap = 1;
    const int64_t pairs = tarnwick::scanned_pairs(p, min_gap);
    result->pairs = static_cast<double>(pairs);
    for (int k = 0; k < kStatistics; ++k) {
        result->sum[k] = 0.0;
        result->maximum[k] = 0.0;
        result->max_index[k] = -1.0;
    }
    result->product_sum = 0.0;
    result->variance_term = NA_REAL;

    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += pair_cost(static_cast<Statistic>(k), n);
    const int64_t cells = tarnwick::observation_pairs(n);
    const bool with_cells = variance_term && wanted[statistic_index(Statistic::dcov)];
    Progress progress;
    const double pair_units = cost * static_cast<double>(pairs);
    const double cell_units = with_cells ? static_cast<double>(cells) * static_cast<double>(pairs) / 8 : 0;
    progress_init(&progress, show_progress, pair_units + cell_units);

    Prepared prepared;
    const Outcome prepared_outcome =
        prepare_all(&prepared, wanted, x, y, n, p, variance_products, threads, &progress);
    if (prepared_outcome != Outcome::done) {
        R_ToplevelExec(end_progress, &progress);
        return prepared_outcome;
    }
    StatisticSet set;
    for (int k = 0; k < kStatistics; ++k) set.prepared[k] = wanted[k] ? &prepared.statistic[k] : nullptr;
    set.variance_products = variance_products;
    PairPass pass(set, min_gap, p, Output::reduce, &progress, 0, cost);
    for (int k = 0; k < kStatistics; ++k) pass.sum_wanted[k] = sums[k];
    Outcome outcome = pass.shape_blocks(n, 0, p, threads) ? pass.run(threads) : Outcome::out_of_memory;
    for (int k = 0; k < kStatistics; ++k) {
        result->sum[k] = pass.folds[k].sum_value;
        result->maximum[k] = pass.folds[k].max_value;
        result->max_index[k] = static_cast<double>(pass.folds[k].max_index);
    }
    result->product_sum = pass.products.sum_value;

    if (outcome == Outcome::done && with_cells) {
        CellPass cells_pass(&prepared.statistic[statistic_index(Statistic::dcov)], min_gap, 0, cells,
                            nullptr, threads, &progress, pair_units, static_cast<double>(pairs) / 8);
        outcome = cells_pass.run(threads);
        // The accumulator's squares in cell order from +0, over n(n - 1)/2
        // formed in double arithmetic.
        result->variance_term = cells_pass.square_sum / tarnwick::observation_pairs_as_double(n);
    }
    release_all(&prepared);
    R_ToplevelExec(end_progress, &progress);
    return outcome;
}

}  // namespace

extern "C" {

// Sums and maxima over the pairs (i, j) with i - j >= min_gap of the
// statistics named in `statistics` (Spearman and Kendall from `y`), with the
// dcov pairs' variance products and the variance term when `products` and
// `variance`.  Named results: <statistic>_sum, <statistic>_max and
// <statistic>_index (of those with a maximum), variance_product_sum,
// variance_term and pairs; NA where not asked for.  An attribute "sums" of
// `statistics` names the coefficients whose sums are wanted (all when it is
// absent): the others' are not folded (NA), which leaves the calling thread
// nothing but a join per block for a scan of maxima.  The dcov sum is always
// folded.
SEXP tw_pair_scan(SEXP x, SEXP y, SEXP n_, SEXP p_, SEXP min_gap_, SEXP statistics_,
                  SEXP products_, SEXP variance_, SEXP threads_, SEXP progress_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const double *yv = block_arg(y, n, p, "y");
    const int min_gap = int_arg(min_gap_, "min_gap");
    const int threads = int_arg(threads_, "threads");
    bool wanted[kStatistics];
    tarnwick::glue::statistic_flags(statistics_, wanted);
    bool sums[kStatistics];
    const SEXP sums_ = Rf_getAttrib(statistics_, Rf_install("sums"));
    if (sums_ == R_NilValue)
        for (int k = 0; k < kStatistics; ++k) sums[k] = true;
    else
        tarnwick::glue::statistic_flags(sums_, sums);
    sums[statistic_index(Statistic::dcov)] = true;
    const bool products = Rf_asLogical(products_) == TRUE, variance = Rf_asLogical(variance_) == TRUE;
    const bool show = Rf_asLogical(progress_) == TRUE;
    const bool dcov = wanted[statistic_index(Statistic::dcov)];

    int maxima = 0;
    for (int k = 0; k < kStatistics; ++k) maxima += tarnwick::statistic_table[k].has_maximum;
    const int length = kStatistics + 2 * maxima + 3;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, length));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, length));
    Rf_setAttrib(out, R_NamesSymbol, names);

    ScanResult r;
    const Outcome outcome = scan(xv, yv, n, p, min_gap, wanted, sums, products, variance, threads, show, &r);
    double *o = REAL(out);
    int at = 0;
    const auto put = [&](const char *name, const char *suffix, double value) {
        char label[64];
        snprintf(label, sizeof label, "%s%s", name, suffix);
        SET_STRING_ELT(names, at, Rf_mkChar(label));
        o[at++] = value;
    };
    for (int k = 0; k < kStatistics; ++k)
        put(tarnwick::statistic_table[k].name, "_sum", wanted[k] && sums[k] ? r.sum[k] : NA_REAL);
    for (int k = 0; k < kStatistics; ++k)
        if (tarnwick::statistic_table[k].has_maximum) {
            put(tarnwick::statistic_table[k].name, "_max", wanted[k] ? r.maximum[k] : NA_REAL);
            put(tarnwick::statistic_table[k].name, "_index",
                wanted[k] && r.max_index[k] >= 0 ? r.max_index[k] : NA_REAL);
        }
    put("variance_product_sum", "", products && dcov ? r.product_sum : NA_REAL);
    put("variance_term", "", r.variance_term);
    put("pairs", "", r.pairs);
    UNPROTECT(2);
    raise_outcome(outcome);
    return out;
}

}  // extern "C"

namespace {

// dcor(i, j) = (dcov(i, j) / sqrt(dvar_i)) / sqrt(dvar_j), i > j, both
// entries: each root is of one variance, so no product of two tiny or two
// huge variances under- or overflows.  The diagonal is 1 (NaN for a column
// of zero distance variance).
void dcor_from_dcov(double *matrix, const double *variances, int p) {
    const size_t up = static_cast<size_t>(p);
    for (int i = 0; i < p; ++i) {
        const double root_i = sqrt(variances[i]);
        for (int j = 0; j < i; ++j) {
            const double v = (matrix[i + j * up] / root_i) / sqrt(variances[j]);
            matrix[i + j * up] = v;
            matrix[j + i * up] = v;
        }
        matrix[i + i * up] = variances[i] > 0 ? 1.0 : R_NaN;
    }
}

// The p x p matrix of statistic s, or of dcor when `dcor` (s dcov).
Outcome pair_matrix(const double *x, int n, int p, Statistic s, bool dcor, int threads, bool show,
                    double *matrix) {
    const bool dcov = s == Statistic::dcov;
    const int64_t pairs = tarnwick::scanned_pairs(p, 1);
    const double cost = pair_cost(s, n);
    Progress progress;
    progress_init(&progress, show, cost * static_cast<double>(pairs));

    const size_t up = static_cast<size_t>(p);
    double *variances = nullptr;
    PreparedStatistic prepared;
    memset(&prepared, 0, sizeof prepared);
    Outcome outcome = Outcome::done;
    if (dcov) {
        variances = static_cast<double *>(malloc(sizeof(double) * (up ? up : 1)));
        if (!variances) return Outcome::out_of_memory;
        outcome = distance_variances(x, n, p, threads, &progress, variances, &prepared);
    } else {
        PreparedStatistic *list[1] = {&prepared};
        const double *blocks[1] = {x};
        outcome = prepare_threaded(list, &s, blocks, 1, n, p, false, threads, &progress);
    }
    if (outcome == Outcome::done) {
        StatisticSet set = {{nullptr, nullptr, nullptr, nullptr}, false};
        set.prepared[statistic_index(s)] = &prepared;
        PairPass pass(set, 1, p, Output::matrix, &progress, 0, cost);
        pass.matrix = matrix;
        outcome = pass.shape_blocks(n, 0, p, threads) ? pass.run(threads) : Outcome::out_of_memory;
    }
    tarnwick::statistic_release(&prepared);
    if (outcome == Outcome::done) {
        if (dcor) {
            dcor_from_dcov(matrix, variances, p);
        } else {
            for (size_t i = 0; i < up; ++i) matrix[i + i * up] = dcov ? variances[i] : 1.0;
        }
    }
    free(variances);
    R_ToplevelExec(end_progress, &progress);
    return outcome;
}

}  // namespace

extern "C" {

// The p x p matrix of the statistic named by `method` (a name of the
// statistic table, or "dcor") of the columns of the observation-major block x.
SEXP tw_pair_matrix(SEXP x, SEXP n_, SEXP p_, SEXP method_, SEXP threads_, SEXP progress_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const bool dcor = TYPEOF(method_) == STRSXP && XLENGTH(method_) == 1 &&
                      strcmp(CHAR(STRING_ELT(method_, 0)), "dcor") == 0;
    const Statistic s = dcor ? Statistic::dcov : tarnwick::glue::statistic_arg(method_, "method");
    const int threads = int_arg(threads_, "threads");
    const bool show = Rf_asLogical(progress_) == TRUE;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    const Outcome outcome = pair_matrix(xv, n, p, s, dcor, threads, show, REAL(out));
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The columns' unbiased squared distance variances.
SEXP tw_distance_variances(SEXP x, SEXP n_, SEXP p_, SEXP threads_) {
    const int n = int_arg(n_, "n"), p = int_arg(p_, "p");
    const double *xv = block_arg(x, n, p, "x");
    const int threads = int_arg(threads_, "threads");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
    Progress progress;
    progress_init(&progress, false, 1);
    const Outcome outcome = distance_variances(xv, n, p, threads, &progress, REAL(out), nullptr);
    UNPROTECT(1);
    raise_outcome(outcome);
    return out;
}

// The matrix of distance correlations from a dcov matrix and the columns'
// distance variances, for `M <- .Call(C_tw_dcor_from_dcov, M, variances)`:
// as R's own replacement functions do, the matrix is converted in place when
// nothing but that one binding refers to it (so a p x p assembly needs one
// matrix, not two), and copied first when it is shared.
SEXP tw_dcor_from_dcov(SEXP dcov, SEXP variances) {
    if (TYPEOF(dcov) != REALSXP || !Rf_isMatrix(dcov) || Rf_ncols(dcov) != Rf_nrows(dcov) ||
        TYPEOF(variances) != REALSXP || XLENGTH(variances) != Rf_nrows(dcov))
        Rf_error("internal: a square double matrix and one variance per column are needed");
    const int p = Rf_nrows(dcov);
    SEXP out = PROTECT(MAYBE_SHARED(dcov) ? Rf_duplicate(dcov) : dcov);
    dcor_from_dcov(REAL(out), REAL(variances), p);
    UNPROTECT(1);
    return out;
}

// Folds values onto a running sum (of squares when `square`), in order.
SEXP tw_fold_sum(SEXP values, SEXP start, SEXP square) {
    if (TYPEOF(values) != REALSXP) Rf_error("internal: double values needed");
    double sum = Rf_asReal(start);
    tarnwick::fold_sum(REAL(values), XLENGTH(values), Rf_asLogical(square) == TRUE, &sum);
    return Rf_ScalarReal(sum);
}

// Folds squares of values into a running maximum, in order: c(maximum,
// 0-based index of the last value taken or -1).
SEXP tw_fold_maximum(SEXP values, SEXP start) {
    if (TYPEOF(values) != REALSXP) Rf_error("internal: double values needed");
    double maximum = Rf_asReal(start);
    const int64_t last = tarnwick::fold_maximum(REAL(values), XLENGTH(values), &maximum);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = maximum;
    REAL(out)[1] = static_cast<double>(last);
    UNPROTECT(1);
    return out;
}

}  // extern "C"

extern "C" {

// The statistic table, for R to read at load time: list(name, reads_ranks,
// has_maximum), in the one order of the statistics.
SEXP tw_statistic_table(void) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SEXP name = Rf_allocVector(STRSXP, kStatistics);
    SET_VECTOR_ELT(out, 0, name);
    SEXP ranks = Rf_allocVector(LGLSXP, kStatistics);
    SET_VECTOR_ELT(out, 1, ranks);
    SEXP maximum = Rf_allocVector(LGLSXP, kStatistics);
    SET_VECTOR_ELT(out, 2, maximum);
    for (int k = 0; k < kStatistics; ++k) {
        SET_STRING_ELT(name, k, Rf_mkChar(tarnwick::statistic_table[k].name));
        LOGICAL(ranks)[k] = tarnwick::statistic_table[k].reads_ranks;
        LOGICAL(maximum)[k] = tarnwick::statistic_table[k].has_maximum;
    }
    SET_STRING_ELT(names, 0, Rf_mkChar("name"));
    SET_STRING_ELT(names, 1, Rf_mkChar("reads_ranks"));
    SET_STRING_ELT(names, 2, Rf_mkChar("has_maximum"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

// The summed pair_cost of the named statistics for samples of n: work units
// of one pair, about a nanosecond of one core each.
SEXP tw_pair_cost(SEXP statistics, SEXP n_) {
    bool wanted[kStatistics];
    tarnwick::glue::statistic_flags(statistics, wanted);
    const int n = int_arg(n_, "n");
    double cost = 0;
    for (int k = 0; k < kStatistics; ++k)
        if (wanted[k]) cost += pair_cost(static_cast<Statistic>(k), n);
    return Rf_ScalarReal(cost);
}

// Row blocks of the pairs of p variables at least min_gap apart, each of
// about `target` pairs (at least one row): list(begin, end, offset, pairs),
// rows 0-based (integers), offset the pairs before the block and pairs its
// own (doubles).
SEXP tw_row_blocks(SEXP p_, SEXP min_gap_, SEXP target_) {
    const int p = int_arg(p_, "p"), min_gap = int_arg(min_gap_, "min_gap");
    // A block ends once it holds `target` pairs or more: ceil(target) for
    // whole numbers of pairs.
    const double target = ceil(Rf_asReal(target_));
    const int64_t pairs = !(target >= 1) ? 1 : target > 4e18 ? int64_t(4e18) : static_cast<int64_t>(target);
    // The blocks are made twice: once for their count, so that every R
    // allocation (which may end the call) happens while no block array is
    // held, and once more, deterministically, to fill the R vectors.
    RowBlocks blocks;
    if (!tarnwick::make_row_blocks(0, p, min_gap, pairs, 1, p > 1 ? p : 1, &blocks))
        Rf_error("not enough memory for the row blocks");
    const R_xlen_t count = static_cast<R_xlen_t>(blocks.count);
    tarnwick::release_row_blocks(&blocks);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char *labels[4] = {"begin", "end", "offset", "pairs"};
    for (int c = 0; c < 4; ++c) {
        SET_VECTOR_ELT(out, c, Rf_allocVector(c < 2 ? INTSXP : REALSXP, count));
        SET_STRING_ELT(names, c, Rf_mkChar(labels[c]));
    }
    if (!tarnwick::make_row_blocks(0, p, min_gap, pairs, 1, p > 1 ? p : 1, &blocks))
        Rf_error("not enough memory for the row blocks");
    for (R_xlen_t b = 0; b < count; ++b) {
        INTEGER(VECTOR_ELT(out, 0))[b] = blocks.row_begin[b];
        INTEGER(VECTOR_ELT(out, 1))[b] = blocks.row_begin[b + 1];
        REAL(VECTOR_ELT(out, 2))[b] = static_cast<double>(blocks.pair_offset[b]);
        REAL(VECTOR_ELT(out, 3))[b] = static_cast<double>(blocks.pair_offset[b + 1] - blocks.pair_offset[b]);
    }
    tarnwick::release_row_blocks(&blocks);
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

}  // extern "C"
