// The per-pair coefficients of two vectors of n observations, as the
// exported pearson, spearman and kendall define them (those routines return
// these).  The engine's straightforward road calls them for sizes its
// kernels do not take.
//
// Every sum runs in index order from +0 and every division is made in the
// order written: the last bits of each result depend on it.
#include "engine/pair_coefficients.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "kernels/bit_exact.h"
#include "kernels/correlation_kernels.h"
#include "kernels/kendall_count.h"

namespace tarnwick {

namespace {
// Below this many observations direct enumeration beats sorting (and needs
// no memory).
constexpr int kSortedKendallFrom = 256;
}  // namespace

// Two-pass form: means first, then sums of products of deviations.  The
// denominator divides by sqrt(Sxx) and then by sqrt(Syy); it is never formed
// as sqrt(Sxx * Syy).  A constant vector with an exact mean gives 0/0.
double pearson_coefficient(const double *x, const double *y, int n) {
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
double spearman_coefficient(const double *x, const double *y, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = x[i] - y[i];
        s = s + d * d;
    }
    return spearman_from_sum(s, n);
}

// Score over all observation pairs: +1 when the product of the differences is
// >= 0 (ties, -0 and underflow included), -1 otherwise (a NaN product too).
// The score is a whole number, so it is counted exactly: by sorting where
// that provably counts the same pairs (kendall_count.cpp), by vectorised
// direct enumeration otherwise.  Beyond kKendallExactScoreLimit a running
// double sum of +-1 would no longer be exact, and only the sum in its own
// order gives the defined value (a whole number still, below 2^63, so the
// score it converts to is exact).
double kendall_coefficient(const double *x, const double *y, int n) {
    if (n > kKendallExactScoreLimit) {
        double s = 0.0;
        for (int i = 1; i < n; ++i)
            for (int j = 0; j < i; ++j) {
                const double product = (x[i] - x[j]) * (y[i] - y[j]);
                if (product >= 0.0)
                    s = s + 1.0;
                else
                    s = s - 1.0;
            }
        return kendall_from_score(static_cast<int64_t>(s), n);
    }
    // The sorted count works in memory of its own from malloc; without it
    // (or outside its bound) the pairs are enumerated.
    int64_t score = 0;
    bool counted = false;
    if (n >= kSortedKendallFrom) {
        void *scratch = malloc(kendall_sort_scratch_bytes(n));
        counted = scratch != nullptr && kendall_score_sorted(x, y, n, scratch, &score);
        free(scratch);
    }
    if (n >= 2 && !counted) score = kendall_score_direct(x, y, n, best_target());
    return kendall_from_score(score, n);
}

}  // namespace tarnwick
