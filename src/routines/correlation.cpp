// Pearson, Spearman (rank-difference formula) and Kendall (tau-a with ties
// counted concordant) coefficients of two vectors, and the sums and maxima of
// their squares over all pairs of variables of a sample block.
//
// Every sum runs in index order from +0 and every division is made in the
// order written: the last bits of each result depend on it.
#include <math.h>

#include <stdint.h>
#include <stdlib.h>

#include "kernels/bit_exact.h"
#include "engine/pair_coefficients.h"
#include "routines/host_allocator.h"
#include "engine/pair_blocks.h"
#include "engine/pair_statistics.h"
#include "routines/tarnwick.h"

extern "C" {

// Two-pass form: means first, then sums of products of deviations.  The
// denominator divides by sqrt(Sxx) and then by sqrt(Syy); it is never formed
// as sqrt(Sxx * Syy).  A constant vector with an exact mean gives 0/0.
double pearson(const double *x, const double *y, const int *n) {
    return tarnwick::pearson_coefficient(x, y, *n);
}

// 1 - 6 S / (N (N^2 - 1)), applied to the values as given.
double spearman(const double *x, const double *y, const int *n) {
    return tarnwick::spearman_coefficient(x, y, *n);
}

// Score over all observation pairs: +1 when the product of the differences is
// >= 0 (ties, -0 and underflow included), -1 otherwise (a NaN product too),
// counted exactly.
double kendall(const double *x, const double *y, const int *n) {
    return tarnwick::kendall_coefficient(x, y, *n);
}

}  // extern "C"

namespace {

using Coefficient = double (*)(const double *, const double *, const int *);

enum class Reduction { sum, maximum };


// The fast road: the engine's values of every pair, a block of rows at a
// time, folded in pair order.  Its working memory comes from malloc after
// the host's requests are all made and goes back before the host's
// releases; when malloc fails it returns false having folded nothing, and
// the caller evaluates pair by pair instead, needing no memory (a host
// request here could not fail gracefully: R_chk_calloc longjmps out, and
// would leak what malloc gave).  Blocks of kAggregateRows rows: the
// kernel's row buffer and the block's values (6 p doubles each) stay in the
// first-level cache together; Pearson and Spearman panels too large for the
// cache take blocks of the kernels' wide calls, which read them from memory
// less often.
constexpr int kAggregateRows = 6;

int aggregate_rows(tarnwick::Statistic statistic, int n, int p) {
    using namespace tarnwick;
    if (statistic != Statistic::pearson && statistic != Statistic::spearman) return kAggregateRows;
    const int per_call = correlation_rows_per_call(n, p);
    return per_call > kAggregateRows ? per_call : kAggregateRows;
}

bool fast_aggregate(const double *block, int n, int p, tarnwick::Statistic statistic,
                    Reduction reduction, double *running) {
    using namespace tarnwick;
    if (p < 2) return false;
    PreparedStatistic prepared;
    StatisticWorkspace workspace = {};
    RowBlocks blocks = {};
    if (!statistic_prepare(statistic, block, n, p, &prepared)) return false;
    double *values = nullptr;
    const int rows = aggregate_rows(statistic, n, p);
    bool ready = make_row_blocks(0, p, 1, INT64_MAX, rows, rows, &blocks);
    if (ready) {
        values = heap_array<double>(static_cast<size_t>(largest_block_pairs(blocks)));
        ready = values != nullptr && workspace_acquire(&prepared, blocks.max_rows, &workspace);
    }
    if (ready) {
        const bool sum = reduction == Reduction::sum;
        PairFolds folds = {sum, true, !sum, *running, *running, -1};
        fold_pair_blocks(&prepared, blocks, 1, &workspace, values, &folds);
        *running = sum ? folds.sum_value : folds.max_value;
    }
    workspace_release(&workspace);
    free(values);
    release_row_blocks(&blocks);
    statistic_release(&prepared);
    return ready;
}

// The common road of the six aggregates: variable rows from the host, the
// pairs in pair order, the output written before anything is released.
void all_pairs_aggregate(const double *block, const int *n_ptr,
                         const int *p_ptr, double *out,
                         tarnwick::Statistic statistic, Coefficient coefficient,
                         Reduction reduction) {
    const int n = *n_ptr;
    const int p = *p_ptr;
    double **rows = alloc_matrix(p, n);
    if (n > 0) transform(block, rows, n, p);
    if (p <= 0) {
        *out = 0.0;
        free_matrix(rows, 0);
        return;
    }
    double running = 0.0;
    if (!fast_aggregate(block, n, p, statistic, reduction, &running)) {
        for (int i = 1; i < p; ++i)
            for (int j = 0; j < i; ++j) {
                const double r = coefficient(rows[i], rows[j], n_ptr);
                if (reduction == Reduction::sum)
                    tarnwick::fold_sum(&r, 1, true, &running);
                else
                    tarnwick::fold_maximum(&r, 1, &running);
            }
    }
    *out = running;
    free_matrix(rows, p);
}

}  // namespace

extern "C" {

void pearson_l2(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, tarnwick::Statistic::pearson, pearson,
                        Reduction::sum);
}
void pearson_max(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, tarnwick::Statistic::pearson, pearson,
                        Reduction::maximum);
}
void spearman_l2(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, tarnwick::Statistic::spearman, spearman,
                        Reduction::sum);
}
void spearman_max(const double *block, const int *n, const int *p,
                  double *out) {
    all_pairs_aggregate(block, n, p, out, tarnwick::Statistic::spearman, spearman,
                        Reduction::maximum);
}
void kendall_l2(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, tarnwick::Statistic::kendall, kendall,
                        Reduction::sum);
}
void kendall_max(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, tarnwick::Statistic::kendall, kendall,
                        Reduction::maximum);
}

}  // extern "C"
