// Pearson, Spearman (rank-difference formula) and Kendall (tau-a with ties
// counted concordant) coefficients of two vectors, and the sums and maxima of
// their squares over all pairs of variables of a sample block.
//
// Every sum runs in index order from +0 and every division is made in the
// order written: the last bits of each result depend on it.
#include <math.h>

#include <stdint.h>
#include <stdlib.h>

#include "bit_exact.h"
#include "correlation_kernels.h"
#include "host_allocator.h"
#include "tarnwick.h"

namespace {
// Below this many observations direct enumeration beats sorting (and needs
// no memory).
constexpr int kSortedKendallFrom = 256;
}  // namespace

extern "C" {

// Two-pass form: means first, then sums of products of deviations.  The
// denominator divides by sqrt(Sxx) and then by sqrt(Syy); it is never formed
// as sqrt(Sxx * Syy).  A constant vector with an exact mean gives 0/0.
double pearson(const double *x, const double *y, const int *n_ptr) {
    const int n = *n_ptr;
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < n; ++i) {
        sx = sx + x[i];
        sy = sy + y[i];
    }
    double mx = 0.0, my = 0.0;
    if (n >= 1) {
        mx = sx / static_cast<double>(n);
        my = sy / static_cast<double>(n);
    }
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = x[i] - mx;
        const double dy = y[i] - my;
        sxy = sxy + dx * dy;
        sxx = sxx + dx * dx;
        syy = syy + dy * dy;
    }
    return (sxy / sqrt(sxx)) / sqrt(syy);
}

// 1 - 6 S / (N (N^2 - 1)), evaluated as 1 - ((6 S) / N) / (N N - 1) with N a
// double, so N N - 1 cannot overflow.  Applied to the values as given.
double spearman(const double *x, const double *y, const int *n_ptr) {
    const int n = *n_ptr;
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = x[i] - y[i];
        s = s + d * d;
    }
    const double big_n = static_cast<double>(n);
    double q = (6.0 * s) / big_n;
    q = q / (big_n * big_n - 1.0);
    return 1.0 - q;
}

// Score over all observation pairs: +1 when the product of the differences is
// >= 0 (ties, -0 and underflow included), -1 otherwise (a NaN product too).
// The score is a whole number, so it is counted exactly: by sorting where
// that provably counts the same pairs (kendall_count.cpp), by vectorised
// direct enumeration otherwise.  Beyond kKendallExactScoreLimit a running
// double sum of +-1 would no longer be exact, and only the sum in its own
// order gives the defined value.
double kendall(const double *x, const double *y, const int *n_ptr) {
    const int n = *n_ptr;
    if (n > tarnwick::kKendallExactScoreLimit) {
        double s = 0.0;
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < i; ++j) {
                const double product = (x[i] - x[j]) * (y[i] - y[j]);
                if (product >= 0.0)
                    s = s + 1.0;
                else
                    s = s - 1.0;
            }
        return ((2.0 * s) / static_cast<double>(n)) / static_cast<double>(n - 1);
    }
    int64_t score = 0;
    if (n >= 2 && (n < kSortedKendallFrom || !tarnwick::kendall_score_mergesort(x, y, n, &score)))
        score = tarnwick::kendall_score_direct(x, y, n);
    return ((2.0 * static_cast<double>(score)) / static_cast<double>(n)) /
           static_cast<double>(n - 1);
}

}  // extern "C"

namespace {

using Coefficient = double (*)(const double *, const double *, const int *);

enum class Reduction { sum, maximum };

inline void fold(double q, Reduction reduction, double *running) {
    if (reduction == Reduction::sum)
        *running = *running + q;
    else if (*running <= q)
        *running = q;
}

// Rows of coefficients computed per call of the Pearson and Spearman kernels.
constexpr int kRowsPerBlock = 12;

// The fast road: every coefficient of rows i (a block at a time) against the
// rows before them, then folded in pair order.  Its working memory comes from
// malloc after the host's requests are all made and goes back before the
// host's releases; when malloc fails it returns false having folded nothing
// and the caller evaluates pair by pair instead, needing no memory (a host
// request here could not fail gracefully: R_chk_calloc longjmps out, and
// would leak what malloc gave).
bool fast_aggregate(const double *block, double *const *rows, int n, int p,
                    Coefficient coefficient, Reduction reduction, double *running) {
    if (p < 2 || n < 1) return false;
    const size_t up = static_cast<size_t>(p);
    if (coefficient == kendall) {
        if (n < 2 || n > tarnwick::kKendallExactScoreLimit) return false;
        double *tau = static_cast<double *>(malloc(up * sizeof(double)));
        tarnwick::KendallPrepared prepared;
        if (tau == nullptr ||
            !tarnwick::kendall_prepare(rows, n, p, tarnwick::KendallMethod::automatic,
                                       &prepared)) {
            free(tau);
            return false;
        }
        for (int i = 1; i < p; ++i) {
            tarnwick::kendall_row(&prepared, i, i, tau);
            for (int j = 0; j < i; ++j) fold(tau[j] * tau[j], reduction, running);
        }
        tarnwick::kendall_release(&prepared);
        free(tau);
        return true;
    }
    const bool is_pearson = coefficient == pearson;
    double *r = static_cast<double *>(malloc(kRowsPerBlock * up * sizeof(double)));
    tarnwick::PearsonPrepared deviations;
    tarnwick::VariablePanels values;
    const bool prepared = r != nullptr && (is_pearson ? tarnwick::pearson_prepare(block, n, p, &deviations)
                                                      : tarnwick::spearman_prepare(block, n, p, &values));
    if (!prepared) {
        free(r);
        return false;
    }
    for (int i_first = 1; i_first < p; i_first += kRowsPerBlock) {
        const int count = i_first + kRowsPerBlock <= p ? kRowsPerBlock : p - i_first;
        const int j_end = i_first + count - 1;  // the last row needs j < j_end
        if (is_pearson)
            tarnwick::pearson_rows(&deviations, i_first, count, j_end, r, p);
        else
            tarnwick::spearman_rows(&values, i_first, count, j_end, r, p);
        for (int k = 0; k < count; ++k) {
            const double *row = r + static_cast<size_t>(k) * up;
            for (int j = 0; j < i_first + k; ++j) fold(row[j] * row[j], reduction, running);
        }
    }
    if (is_pearson)
        tarnwick::pearson_release(&deviations);
    else
        tarnwick::spearman_release(&values);
    free(r);
    return true;
}

// The common road of the six aggregates: variable rows from the host, the
// pairs in pair order, the output written before anything is released.
void all_pairs_aggregate(const double *block, const int *n_ptr,
                         const int *p_ptr, double *out,
                         Coefficient coefficient, Reduction reduction) {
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
    if (!fast_aggregate(block, rows, n, p, coefficient, reduction, &running)) {
        for (int i = 1; i < p; ++i)
            for (int j = 0; j < i; ++j) {
                const double r = coefficient(rows[i], rows[j], n_ptr);
                fold(r * r, reduction, &running);
            }
    }
    *out = running;
    free_matrix(rows, p);
}

}  // namespace

extern "C" {

void pearson_l2(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, pearson, Reduction::sum);
}
void pearson_max(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, pearson, Reduction::maximum);
}
void spearman_l2(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, spearman, Reduction::sum);
}
void spearman_max(const double *block, const int *n, const int *p,
                  double *out) {
    all_pairs_aggregate(block, n, p, out, spearman, Reduction::maximum);
}
void kendall_l2(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, kendall, Reduction::sum);
}
void kendall_max(const double *block, const int *n, const int *p, double *out) {
    all_pairs_aggregate(block, n, p, out, kendall, Reduction::maximum);
}

}  // extern "C"
