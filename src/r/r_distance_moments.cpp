// The sums of each column's U-centred distance matrix A that the fourth
// cumulant of the unbiased distance covariance needs (R/null_laws.R's
// distance_fourth_coefficients):
//   Y = tr(A^4) = sum_kl (A^2)_kl^2,  F = sum_kl A_kl^4,
//   W = sum_kl A_kl^2 (A^2)_kl,        R = sum_k (sum_l A_kl^2)^2,
// one column per block on the runner, so that a column's sums are the same
// for any thread count.
//
// A is symmetric with a zero diagonal, so A'A = A^2 is symmetric too and
// only its upper triangle is formed: row k of it, (A^2)_kl for l >= k, as
// sum over m of A_km times row m of A from l = k on.  Each entry is summed
// over m in order, several entries side by side in vectors (GCC's vector
// extension: nothing reassociated and, contraction being off, no fused
// multiply-adds): n^3 / 2 multiplications and additions per column.  The
// diagonal (A^2)_kk = sum_l A_kl^2 gives R; the entries off it count twice
// in Y and W.  Each row's sums are added up in long double.
#include <math.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>

#include "engine/block_scheduler.h"
#include "r/entry_points.h"
#include "r/pair_passes.h"
#include "r/r_progress.h"

namespace {

using namespace tarnwick::glue;

// Two doubles: a register of SSE2 or NEON, so that GCC and Clang keep these
// in registers on any target (wider vectors than the target has go through
// the stack).
typedef double double2 __attribute__((vector_size(16), aligned(8), may_alias));

// (A^2)_kl = sum_m A_km A_ml for l = k .. n - 1 into row[l], each summed
// over m = 0 .. n - 1 in order; sixteen entries at a time are held in
// registers across m, so each step loads a piece of row m of A and nothing
// else.
void square_row(const double *A, int n, int k, double *row) {
    const size_t N = static_cast<size_t>(n);
    const double *a = A + k * N;
    int l = k;
    for (; l + 16 <= n; l += 16) {
        double2 s0 = {0, 0}, s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (int m = 0; m < n; ++m) {
            const double2 akm = {a[m], a[m]};
            const double2 *am = reinterpret_cast<const double2 *>(A + m * N + l);
            s0 += akm * am[0];
            s1 += akm * am[1];
            s2 += akm * am[2];
            s3 += akm * am[3];
            s4 += akm * am[4];
            s5 += akm * am[5];
            s6 += akm * am[6];
            s7 += akm * am[7];
        }
        const double2 sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
        for (int i = 0; i < 8; ++i) {
            row[l + 2 * i] = sums[i][0];
            row[l + 2 * i + 1] = sums[i][1];
        }
    }
    for (; l + 2 <= n; l += 2) {
        double2 s0 = {0, 0};
        for (int m = 0; m < n; ++m) {
            const double2 akm = {a[m], a[m]};
            s0 += akm * *reinterpret_cast<const double2 *>(A + m * N + l);
        }
        row[l] = s0[0];
        row[l + 1] = s0[1];
    }
    for (; l < n; ++l) {
        double s = 0.0;
        for (int m = 0; m < n; ++m) s += a[m] * A[m * N + l];
        row[l] = s;
    }
}

struct FourthMomentPass final : tarnwick::BlockPass {
    const double *X;
    const double *Q;  // the columns' Q; a column with Q > 0 false keeps its zeros
    int n, p;
    double *out;      // p x 4: Y, F, W, R
    WorkerBuffers scratch;  // A (n x n) and one row of A^2 per worker
    Progress *progress;

    bool begin(int threads, int) override {
        return scratch.take(threads, static_cast<size_t>(n) * n + n);
    }
    void end() override { scratch.release(); }
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }

    bool compute(int worker, int64_t b, int) override {
        const int v = static_cast<int>(b);
        if (!(Q[v] > 0)) return true;
        const size_t N = static_cast<size_t>(n);
        const double *x = X + static_cast<size_t>(v) * N;
        double *A = scratch.of(worker);
        double *row = A + N * N;

        // U-centring: A_kl = D_kl - u_k - u_l + c off the diagonal, with
        // u = rowSums(D) / (n - 2) and c = sum(D) / ((n - 1)(n - 2)).
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            double *d = A + k * N;
            double s = 0.0;
            for (int l = 0; l < n; ++l) {
                d[l] = fabs(x[k] - x[l]);
                s += d[l];
            }
            row[k] = s;
            total += s;
        }
        for (int k = 0; k < n; ++k) row[k] = row[k] / (n - 2);
        const double c = total / (static_cast<double>(n - 1) * (n - 2));
        for (int k = 0; k < n; ++k) {
            double *a = A + k * N;
            for (int l = 0; l < n; ++l) a[l] = a[l] - row[k] - row[l] + c;
            a[k] = 0.0;
        }

        long double Y = 0.0L, F = 0.0L, W = 0.0L, R = 0.0L;
        for (int k = 0; k < n; ++k) {
            const double *a = A + k * N;
            square_row(A, n, k, row);
            const double diagonal = row[k];
            R += static_cast<long double>(diagonal) * diagonal;
            double y = 0.0, f = 0.0, w = 0.0;
            for (int l = k + 1; l < n; ++l) {
                const double s = a[l] * a[l];
                y += row[l] * row[l];
                f += s * s;
                w += s * row[l];
            }
            Y += static_cast<long double>(diagonal) * diagonal + 2.0L * y;
            F += 2.0L * f;
            W += 2.0L * w;
        }
        out[v] = static_cast<double>(Y);
        out[p + v] = static_cast<double>(F);
        out[2 * static_cast<size_t>(p) + v] = static_cast<double>(W);
        out[3 * static_cast<size_t>(p) + v] = static_cast<double>(R);
        return true;
    }
};

}  // namespace

extern "C" SEXP tw_distance_fourth_moments(SEXP X_arg, SEXP Q_arg, SEXP threads_arg) {
    if (TYPEOF(X_arg) != REALSXP || !Rf_isMatrix(X_arg)) Rf_error("internal: 'X' must be a double matrix");
    const int n = Rf_nrows(X_arg), p = Rf_ncols(X_arg);
    if (TYPEOF(Q_arg) != REALSXP || XLENGTH(Q_arg) != p) Rf_error("internal: 'Q' must hold a double per column");
    if (n < 4 && p > 0) Rf_error("internal: the distance moments need at least 4 observations");
    const int threads = int_arg(threads_arg, "threads");
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, p, 4));
    double *out = REAL(result);
    for (R_xlen_t i = 0; i < XLENGTH(result); ++i) out[i] = 0.0;
    Progress progress;
    progress_init(&progress, false, 0);
    FourthMomentPass pass;
    pass.X = REAL(X_arg);
    pass.Q = REAL(Q_arg);
    pass.n = n;
    pass.p = p;
    pass.out = out;
    pass.progress = &progress;
    pass.block_count = p;
    pass.ordered_folds = false;
    raise_outcome(outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval)));
    UNPROTECT(1);
    return result;
}
