// Pearson, Spearman (rank-difference formula) and Kendall (tau-a with ties
// counted concordant) coefficients of two vectors, and the sums and maxima of
// their squares over all pairs of variables of a sample block.
//
// Every sum runs in index order from +0 and every division is made in the
// order written: the last bits of each result depend on it.
#include <math.h>

#include "bit_exact.h"
#include "host_allocator.h"
#include "tarnwick.h"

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
double kendall(const double *x, const double *y, const int *n_ptr) {
    const int n = *n_ptr;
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

}  // extern "C"

namespace {

using Coefficient = double (*)(const double *, const double *, const int *);

enum class Reduction { sum, maximum };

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
    for (int i = 1; i < p; ++i)
        for (int j = 0; j < i; ++j) {
            const double r = coefficient(rows[i], rows[j], n_ptr);
            const double q = r * r;
            if (reduction == Reduction::sum)
                running = running + q;
            else if (running <= q)
                running = q;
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
