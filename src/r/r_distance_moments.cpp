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
// in Y and W, and in t = tr(A^3) = sum_kl A_kl (A^2)_kl, which comes free
// here and exact (the streaming form below loses digits on outlying
// columns).  Each row's sums are added up in long double.
//
// The third-cumulant sums Q = tr(A^2), T = sum_kl A_kl^3 and t = tr(A^3)
// (R/null_laws.R's distance_moments) stream over the rows of D in O(n^2)
// time and O(n) memory per column: with r the row sums of D, u = r / (n - 2)
// and c = sum(r) / ((n - 1)(n - 2)), A = M - diag(M) for
// M = D + U C U' (U = [u, 1], C = [0, -1; -1, c]), diag(M) = c - 2u, and
//   tr(A^3) = tr(M^3) - 3 sum_k M_kk (M^2)_kk + 2 sum_k M_kk^3,
//   tr(M^3) = tr(D^3) + 3 tr(E C) + 3 tr(H C G C) + tr((G C)^3),
// where G = U'U, H = U'DU and E = (DU)'(DU) are 2 x 2, and
// tr(D^3) = 6 sum over k < l < o of (x_l - x_k)(x_o - x_l)(x_o - x_k), a sum
// of prefix sums of the sorted values.
#include <algorithm>
#include <float.h>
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

// A pass over the columns of X (n x p), one column per block, writing a
// p x k matrix of sums out (zero where a column leaves them).
struct ColumnSumsPass : ColumnPass {
    double *out = nullptr;
};

// Y, F, W, R and t = tr(A^3) = sum_kl A_kl (A^2)_kl of each column: out is
// p x 5.
struct FourthMomentPass final : ColumnSumsPass {
    const double *Q;  // the columns' Q; a column with Q > 0 false keeps its zeros
    WorkerBuffers scratch;  // A (n x n) and one row of A^2 per worker

    bool begin(int threads, int) override {
        return scratch.take(threads, static_cast<size_t>(n) * n + n);
    }
    void end() override { scratch.release(); }

    void column(int v, int worker) override {
        if (!(Q[v] > 0)) return;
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

        long double Y = 0.0L, F = 0.0L, W = 0.0L, R = 0.0L, trA3 = 0.0L;
        for (int k = 0; k < n; ++k) {
            const double *a = A + k * N;
            square_row(A, n, k, row);
            const double diagonal = row[k];
            R += static_cast<long double>(diagonal) * diagonal;
            double y = 0.0, f = 0.0, w = 0.0, t = 0.0;
            for (int l = k + 1; l < n; ++l) {
                const double s = a[l] * a[l];
                y += row[l] * row[l];
                f += s * s;
                w += s * row[l];
                t += a[l] * row[l];
            }
            Y += static_cast<long double>(diagonal) * diagonal + 2.0L * y;
            F += 2.0L * f;
            W += 2.0L * w;
            trA3 += 2.0L * t;
        }
        out[v] = static_cast<double>(Y);
        out[p + v] = static_cast<double>(F);
        out[2 * static_cast<size_t>(p) + v] = static_cast<double>(W);
        out[3 * static_cast<size_t>(p) + v] = static_cast<double>(R);
        out[4 * static_cast<size_t>(p) + v] = static_cast<double>(trA3);
    }
};


// Beyond this many observations tr(A^3) is not summed from A's entries (a
// second a column at n = 1000, n^3 / 2 multiplications and additions).
constexpr int kDirectTraceMaxN = 1000;

// Q, T and t of one column x (n values, centred) into out[0..2], from the
// scratch s and r of n doubles each.
void third_moments(const double *x, int n, double *s, double *r, double out[3]) {
    const double dn = n;
    // Row sums of D, each summed over l in order; their total in long double.
    long double total = 0.0L;
    for (int k = 0; k < n; ++k) {
        double sum = 0.0;
        for (int l = 0; l < n; ++l) sum += fabs(x[k] - x[l]);
        r[k] = sum;
        total += sum;
    }
    const double rsum = static_cast<double>(total);
    const double c = rsum / ((dn - 1) * (dn - 2));

    // tr(D^3) from the sorted values: for the k-th smallest s_k, the sums
    // over i < k of (s_k - s_i) and (s_k - s_i)^2, and over i > k of
    // (s_i - s_k) and (s_i - s_k)^2, from prefix sums.
    for (int k = 0; k < n; ++k) s[k] = x[k];
    std::sort(s, s + n);
    long double P1 = 0.0L, P2 = 0.0L;
    for (int k = 0; k < n; ++k) {
        P1 += s[k];
        P2 += static_cast<long double>(s[k]) * s[k];
    }
    long double below1 = 0.0L, below2 = 0.0L, trD3 = 0.0L;
    for (int k = 0; k < n; ++k) {
        const long double v = s[k], v2 = v * v;
        const long double above1 = P1 - below1 - v, above2 = P2 - below2 - v2;
        const long double a1 = k * v - below1, a2 = k * v2 - 2 * v * below1 + below2;
        const long double b1 = above1 - (n - 1 - k) * v;
        const long double b2 = above2 - 2 * v * above1 + (n - 1 - k) * v2;
        trD3 += a2 * b1 + a1 * b2;
        below1 += v;
        below2 += v2;
    }
    trD3 *= 6;

    // One pass over the rows of D: (Du)_k, the row sums of M^2 (diagonal
    // included), and Q and T off the diagonal.
    long double uu = 0.0L, usum = 0.0L, uDu = 0.0L, uDr = 0.0L, rr = 0.0L,
                Du_Du = 0.0L, Du_r = 0.0L, diagM_rowM2 = 0.0L, diagM3 = 0.0L, Q = 0.0L, T = 0.0L;
    for (int k = 0; k < n; ++k) {
        const double uk = r[k] / (dn - 2);
        double du = 0.0, rowM2 = 0.0, q = 0.0, t = 0.0;
        for (int l = 0; l < n; ++l) {
            const double d = fabs(x[k] - x[l]);
            const double ul = r[l] / (dn - 2);
            du += d * ul;
            const double m = d - uk - ul + c;
            const double m2 = m * m;
            rowM2 += m2;
            if (l != k) {
                q += m2;
                t += m2 * m;
            }
        }
        const double diagM = c - 2 * uk;
        uu += static_cast<long double>(uk) * uk;
        usum += uk;
        uDu += static_cast<long double>(uk) * du;
        uDr += static_cast<long double>(uk) * r[k];
        rr += static_cast<long double>(r[k]) * r[k];
        Du_Du += static_cast<long double>(du) * du;
        Du_r += static_cast<long double>(du) * r[k];
        diagM_rowM2 += static_cast<long double>(diagM) * rowM2;
        diagM3 += static_cast<long double>(diagM) * diagM * diagM;
        Q += q;
        T += t;
    }
    // G = U'U = [uu, usum; usum, n]; H = U'DU = [u'Du, u'r; r'u, sum r]
    // (D symmetric, so 1'Du = r'u); E = (DU)'(DU) = [Du'Du, Du'r; Du'r, r'r];
    // C = [0, -1; -1, c].
    typedef long double M2[2][2];
    const M2 C = {{0.0L, -1.0L}, {-1.0L, c}};
    const M2 G = {{uu, usum}, {usum, static_cast<long double>(n)}};
    const M2 H = {{uDu, uDr}, {uDr, total}};
    const M2 E = {{Du_Du, Du_r}, {Du_r, rr}};
    auto product = [](const M2 &a, const M2 &b, M2 &out) {
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j];
    };
    auto trace = [](const M2 &a) { return a[0][0] + a[1][1]; };
    M2 EC, GC, HC, HCGC, GC2, GC3;
    product(E, C, EC);
    product(G, C, GC);
    product(H, C, HC);
    product(HC, GC, HCGC);
    product(GC, GC, GC2);
    product(GC2, GC, GC3);
    const long double parts[6] = {trD3, 3 * trace(EC), 3 * trace(HCGC), trace(GC3),
                                  -3 * diagM_rowM2, 2 * diagM3};
    long double trA3 = 0.0L, size = 0.0L;
    for (int i = 0; i < 6; ++i) {
        trA3 += parts[i];
        size += fabsl(parts[i]);
    }
    const double q = static_cast<double>(Q);
    // Some columns have a U-centred matrix that vanishes (one value apart
    // from all the others, which are equal; or two values placed
    // symmetrically about them): Q is then rounding noise against the
    // squared mean distance, and the column's sums are zeros.  Decided
    // before tr(A^3) is looked at, since the parts' rounding dwarfs a noise
    // Q and would send the column to the O(n^3) sum below for nothing.
    const double mean_distance = rsum / (dn * dn);
    if (q / (dn * (dn - 3)) <= 1e-14 * mean_distance * mean_distance) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    out[0] = q;
    out[1] = static_cast<double>(T);
    // The six parts grow with the distances while A does not: on a column
    // with far outlying values they are many orders of magnitude larger
    // than tr(A^3) (1e4 times at an outlier 40 standard deviations out,
    // 1e20 at 1e7), and their rounding, a few units of double precision
    // of the largest (r, u and D U are doubles), swamps it.  Where that
    // could exceed 1e-10 of Q^1.5 (the bound on |tr(A^3)|), tr(A^3) is
    // summed from A's entries instead, in O(n^3) time, up to
    // kDirectTraceMaxN observations; beyond, t is NaN (unknown) where the
    // rounding could exceed 1e-3 of Q^1.5.
    const double rounding = static_cast<double>(size) * DBL_EPSILON;
    if (rounding > 1e-10 * q * sqrt(q) && n > kDirectTraceMaxN) {
        if (rounding > 1e-3 * q * sqrt(q)) trA3 = NAN;
    } else if (rounding > 1e-10 * q * sqrt(q)) {
        trA3 = 0.0L;
        double *u = r;  // r / (n - 2) in place: the row sums are no longer needed
        for (int l = 0; l < n; ++l) u[l] = r[l] / (dn - 2);
        for (int k = 0; k < n; ++k) {
            // Row k of A in s (the sorted copy is no longer needed), then
            // sum over l of A_kl (A a)_l with A's entries formed as needed.
            for (int l = 0; l < n; ++l) s[l] = l == k ? 0.0 : fabs(x[k] - x[l]) - u[k] - u[l] + c;
            double row = 0.0;
            for (int l = 0; l < n; ++l) {
                if (l == k) continue;
                double g = 0.0;
                for (int m = 0; m < n; ++m)
                    if (m != l) g += (fabs(x[l] - x[m]) - u[l] - u[m] + c) * s[m];
                row += s[l] * g;
            }
            trA3 += row;
        }
    }
    out[2] = static_cast<double>(trA3);
}

// Q, T and t of each column: out is p x 3.
struct ThirdMomentPass final : ColumnSumsPass {
    WorkerBuffers scratch;  // the centred column, its sorted copy and its row sums

    bool begin(int threads, int) override { return scratch.take(threads, 3 * static_cast<size_t>(n)); }
    void end() override { scratch.release(); }

    void column(int v, int worker) override {
        const size_t N = static_cast<size_t>(n);
        const double *values = X + static_cast<size_t>(v) * N;
        double *x = scratch.of(worker);
        long double sum = 0.0L;
        for (int k = 0; k < n; ++k) sum += values[k];
        const double mean = static_cast<double>(sum / n);
        for (int k = 0; k < n; ++k) x[k] = values[k] - mean;
        double moments[3];
        third_moments(x, n, x + N, x + 2 * N, moments);
        for (int i = 0; i < 3; ++i) out[static_cast<size_t>(i) * p + v] = moments[i];
    }
};

// Runs `pass` over the columns of X_arg into a p x `sums` matrix of zeros.
SEXP column_sums(ColumnSumsPass &pass, SEXP X_arg, int sums, SEXP threads_arg) {
    const int n = Rf_nrows(X_arg), p = Rf_ncols(X_arg);
    if (n < 4 && p > 0) Rf_error("internal: the distance moments need at least 4 observations");
    const int threads = int_arg(threads_arg, "threads");
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, p, sums));
    double *out = REAL(result);
    for (R_xlen_t i = 0; i < XLENGTH(result); ++i) out[i] = 0.0;
    pass.out = out;
    pass.run(REAL(X_arg), n, p, 1, threads);
    UNPROTECT(1);
    return result;
}

}  // namespace

extern "C" SEXP tw_distance_fourth_moments(SEXP X_arg, SEXP Q_arg, SEXP threads_arg) {
    if (TYPEOF(X_arg) != REALSXP || !Rf_isMatrix(X_arg)) Rf_error("internal: 'X' must be a double matrix");
    if (TYPEOF(Q_arg) != REALSXP || XLENGTH(Q_arg) != Rf_ncols(X_arg))
        Rf_error("internal: 'Q' must hold a double per column");
    FourthMomentPass pass;
    pass.Q = REAL(Q_arg);
    return column_sums(pass, X_arg, 5, threads_arg);
}

extern "C" SEXP tw_distance_moments(SEXP X_arg, SEXP threads_arg) {
    if (TYPEOF(X_arg) != REALSXP || !Rf_isMatrix(X_arg)) Rf_error("internal: 'X' must be a double matrix");
    ThirdMomentPass pass;
    return column_sums(pass, X_arg, 3, threads_arg);
}
