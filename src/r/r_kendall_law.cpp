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
#include <stddef.h>

#include <R.h>
#include <Rinternals.h>

#include "r/entry_points.h"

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

}  // namespace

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
