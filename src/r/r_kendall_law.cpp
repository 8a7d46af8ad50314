// Kendall's exact null law without ties: P(|S| >= s) for s = 0 .. N0,
// N0 = n(n - 1)/2, the table that the tails of untied tau pairs look up.
//
// The number of discordant pairs I of a uniform permutation is a sum of
// independent uniforms on {0, .., j - 1}, j = 1 .. n (its inversion table).
// Its law is built by convolving them one at a time, each convolution a
// difference of prefix sums:
//   f_j(k) = (F_{j-1}(k) - F_{j-1}(k - j)) / j,  F the prefix sums of f.
// S = N0 - 2I, so |S| >= s exactly when I <= floor((N0 - s)/2) or, by the
// symmetry of I, I >= N0 - floor((N0 - s)/2); for s > 0 the two are apart
// and the tail is twice the lower one.  Only lower tails are read, where the
// prefix sums are small, so they keep their relative accuracy.
//
// The arithmetic is R's own for the same recursion (cumsum in long double,
// each prefix rounded to double as it is stored; the differences and
// quotients in double), so the table has the bits the R code gave.
//
// Also the sums over the scanned pairs of tau-b's tie-corrected moments for
// the law of the sum of squared coefficients (tw_kendall_tie_sums below).
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

#include "r/entry_points.h"
#include "r/pair_passes.h"
#include "r/r_progress.h"

namespace {

// The table into out[0 .. N0], with f and prefix two work arrays of
// N0 + 1 doubles each.
void kendall_tail_table(int n, double *out, double *f, double *prefix) {
    const size_t N0 = static_cast<size_t>(n) * static_cast<size_t>(n - 1) / 2;
    size_t length = 1;  // f holds the law of I for j - 1 uniforms: length (j-1)(j-2)/2 + 1
    f[0] = 1.0;
    for (int j = 2; j <= n; ++j) {
        const size_t width = static_cast<size_t>(j);
        const size_t next = length + width - 1;
        long double running = 0.0L;
        for (size_t k = 0; k < next; ++k) {
            if (k < length) running += f[k];
            prefix[k] = static_cast<double>(running);
        }
        const double divisor = static_cast<double>(j);
        for (size_t k = 0; k < next; ++k) {
            const double below = k >= width ? prefix[k - width] : 0.0;
            f[k] = (prefix[k] - below) / divisor;
        }
        length = next;
    }
    long double running = 0.0L;
    for (size_t k = 0; k <= N0; ++k) {
        running += f[k];
        prefix[k] = static_cast<double>(running);  // P(I <= k)
    }
    out[0] = 1.0;
    for (size_t s = 1; s <= N0; ++s) {
        const double tail = 2.0 * prefix[(N0 - s) / 2];
        out[s] = tail > 1.0 ? 1.0 : tail;
    }
}

// ---- Sums of the tied moments over the scanned pairs --------------------------
//
// With ties, E tau_b^2 of the pair (i, j) is Kendall's tie-corrected variance
// of S over the tau-b denominator,
//   mu = [(b - v_i - v_j)/18 + t2_i t2_j / c9 + t1_i t1_j / c2]
//        / ((N0 - t1_i/2)(N0 - t1_j/2)),
// from each column's tie sums t1 = sum t(t-1), t2 = sum t(t-1)(t-2),
// v = sum t(t-1)(2t+5), and E tau_b^4 = r4 mu^2, E tau_b^6 = r6 mu^3 (r4, r6
// those of the untied law).  The law of the sum needs, over the pairs at
// least g apart, the sums of mu, of m4 - mu^2 and of m6 - 3 mu m4 + 2 mu^3,
// each formed with the operations, in the order, of the R loop it stands for
// (sum_cumulants in R/null_laws.R): each row's sums in long double over
// j = 1, 2, ... (R's sum), the rows' sums added in row order, mu^3 by pow
// (R's x^3), so the law keeps the bits it had when R summed each row.

using namespace tarnwick::glue;

struct TieMoments {
    const double *t1, *t2, *v;  // the columns of the p x 3 tie sums
    double base, N0, c9, c2, r4, r6;

    double mean_sq(int i, int j) const {
        const double var_S = (base - v[i] - v[j]) / 18 + t2[i] * t2[j] / c9 + t1[i] * t1[j] / c2;
        return var_S / ((N0 - t1[i] / 2) * (N0 - t1[j] / 2));
    }
};

// R's x^3 (R_pow: 1 at x = 1, 0 at x = 0, pow() otherwise; NaN propagates).
inline double cube(double x) {
    if (x == 1.) return 1.;
    if (x == 0.) return 0.;
    if (isnan(x)) return x + 3.0;
    return pow(x, 3.0);
}

// Row i (0-based) of the pairs (i, j), j < i - g + 1: its three sums.
struct TieRowsPass final : ColumnPass {
    TieMoments law;
    int gap = 1;
    double *out = nullptr;  // 3 per row

    bool begin(int, int) override { return true; }
    void end() override {}
    void column(int i, int) override {
        long double mean = 0.0L, variance = 0.0L, third = 0.0L;
        for (int j = 0; j <= i - gap; ++j) {
            const double mu = law.mean_sq(i, j);
            const double m4 = law.r4 * (mu * mu);
            const double mu3 = cube(mu);  // R forms mu^3 twice, the same value
            const double m6 = law.r6 * mu3;
            mean += mu;
            variance += m4 - mu * mu;
            third += (m6 - 3 * mu * m4) + 2 * mu3;
        }
        out[3 * static_cast<size_t>(i)] = static_cast<double>(mean);
        out[3 * static_cast<size_t>(i) + 1] = static_cast<double>(variance);
        out[3 * static_cast<size_t>(i) + 2] = static_cast<double>(third);
    }
};

}  // namespace

// c(mean, variance, third) of sum_cumulants' loop over the pairs at least
// `gap` (>= 1) apart.  ties: p x 3 (t1, t2, v); constants: b, N0, c9, c2,
// r4, r6.
extern "C" SEXP tw_kendall_tie_sums(SEXP ties_arg, SEXP constants_arg, SEXP gap_arg, SEXP threads_arg) {
    if (!Rf_isReal(ties_arg) || !Rf_isMatrix(ties_arg) || Rf_ncols(ties_arg) != 3)
        Rf_error("internal: 'ties' must be a double matrix of 3 columns");
    if (!Rf_isReal(constants_arg) || XLENGTH(constants_arg) != 6)
        Rf_error("internal: 'constants' must be 6 doubles");
    const int p = Rf_nrows(ties_arg);
    const int gap = int_arg(gap_arg, "gap");
    const int threads = int_arg(threads_arg, "threads");
    if (gap < 1) Rf_error("internal: 'gap' must be at least 1");
    const double *c = REAL(constants_arg);
    const size_t P = static_cast<size_t>(p);

    TieRowsPass pass;
    pass.law = TieMoments{REAL(ties_arg), REAL(ties_arg) + P, REAL(ties_arg) + 2 * P, c[0], c[1], c[2], c[3],
                          c[4], c[5]};
    pass.gap = gap;
    pass.out = reinterpret_cast<double *>(R_alloc(3 * P + 1, sizeof(double)));
    // Rows of about 2^17 pairs a block.
    const int per_block = static_cast<int>(1 + (int64_t(1) << 18) / (int64_t(p) + 1));
    pass.run(nullptr, 0, p, per_block, threads);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    double *sums = REAL(out);
    sums[0] = sums[1] = sums[2] = 0.0;
    for (int i = gap; i < p; ++i)
        for (int k = 0; k < 3; ++k) sums[k] = sums[k] + pass.out[3 * static_cast<size_t>(i) + k];
    UNPROTECT(1);
    return out;
}

extern "C" SEXP tw_kendall_tail_table(SEXP n_arg) {
    if (!Rf_isInteger(n_arg) || XLENGTH(n_arg) != 1 || INTEGER(n_arg)[0] == NA_INTEGER ||
        INTEGER(n_arg)[0] < 2 || INTEGER(n_arg)[0] > 65536)
        Rf_error("internal: 'n' must be one integer in 2 .. 65536");
    const int n = INTEGER(n_arg)[0];
    const R_xlen_t cells = static_cast<R_xlen_t>(n) * (n - 1) / 2 + 1;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, cells));
    double *f = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(cells), sizeof(double)));
    double *prefix =
        reinterpret_cast<double *>(R_alloc(static_cast<size_t>(cells), sizeof(double)));
    kendall_tail_table(n, REAL(out), f, prefix);
    UNPROTECT(1);
    return out;
}
