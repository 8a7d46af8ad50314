// What the null laws and the tests' warnings need of each column, in one
// pass over the columns on the call's threads: the number of distinct
// values, whether the column is constant, how often its least value occurs,
// whether it holds the values of the first column (in some order), its tie
// groups (sum of lfactorial(t), and t(t - 1), t(t - 1)(t - 2),
// t(t - 1)(2t + 5) summed over the groups) and the power sums s_3 .. s_6 of
// the column centred and scaled to unit length.  Each column's results go to its own slots, so
// nothing depends on the thread count, and each value is computed by the
// operations of the R code it stands for (R/null_laws.R), with its bits:
// long double column sums and colMeans' long double quotient, R's x^k
// (R_pow, formed without pow() where its value is sure: integer_powers),
// and sums in the order of the sorted values.
//
// Also the columns' average ranks (R's rank(ties.method = "average")), and
// their rescaling to the spread of 1..n (midrank_scores).
#include <algorithm>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/block_scheduler.h"
#include "r/entry_points.h"
#include "r/pair_passes.h"
#include "r/r_progress.h"

#include <Rmath.h>

namespace {

using namespace tarnwick::glue;

// R's x^k for k != 2 (R_pow: 1 at x = 1, 0 at x = 0, x + k at NaN, pow()
// otherwise).
inline double r_power(double x, double k) {
    if (x == 1.) return 1.;
    if (x == 0.) return 0.;
    if (isnan(x)) return x + k;
    return pow(x, k);
}

// Where the C library's pow() is known to be within 0.54 units in the last
// place (glibc 2.28 on), r_power(x, k) for k = 3 .. 6 is found without it
// for most x: x^k as an unevaluated sum h + l of two doubles, by exact
// products (Dekker's, without a fused multiply-add), within k 2^-104 of
// x^k relative to it, and h is the double nearest x^k.  Where x^k lies
// within (1/2 - 1/16) of a unit of h's last place from h, every other
// double is more than (1/2 + 1/16) of a unit away, so a pow() within 0.54
// units returns h.  Otherwise (x^k near the midpoint of two doubles, h a
// power of two, whose lower neighbour is nearer, or |x| beyond
// [2^-140, 2^140], where the products' low parts would underflow or the
// split overflow) pow() itself.  About one x^k in eight takes pow().
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
#define TARNWICK_ROUNDED_POWERS 1
#endif

#ifdef TARNWICK_ROUNDED_POWERS
// a = hi + lo, each half of a's significand (Veltkamp's split).
inline void split(double a, double *hi, double *lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    *hi = c - (c - a);
    *lo = a - *hi;
}

// a b = p + e exactly (Dekker's product), for a b far from underflow.
inline void exact_product(double a, double b, double *p, double *e) {
    double ah, al, bh, bl;
    *p = a * b;
    split(a, &ah, &al);
    split(b, &bh, &bl);
    *e = ((ah * bh - *p) + ah * bl + al * bh) + al * bl;
}
#endif

// r_power(x, k) for k = 3 .. top (top <= 6) into out[(k - 3) * stride].
inline void integer_powers(double x, int top, double *out, size_t stride) {
#ifdef TARNWICK_ROUNDED_POWERS
    const double magnitude = fabs(x);
    if (magnitude >= 0x1p-140 && magnitude <= 0x1p140) {
        double h, l;
        exact_product(x, x, &h, &l);
        for (int k = 3; k <= top; ++k) {
            // (h + l) x = h x + l x: h x exactly, l x to its rounding.
            double p, e;
            exact_product(h, x, &p, &e);
            const double tail = e + l * x;
            h = p + tail;
            l = tail - (h - p);
            uint64_t bits;
            memcpy(&bits, &h, sizeof bits);
            const uint64_t exponent = (bits >> 52) & 0x7ff, fraction = bits & ((uint64_t(1) << 52) - 1);
            const uint64_t unit_bits = (exponent - 52) << 52;  // 2^-52 of h's binade; normal here
            double unit;
            memcpy(&unit, &unit_bits, sizeof unit);
            const bool nearest = fraction != 0 && fabs(l) < (0.5 - 1.0 / 16) * unit;
            out[static_cast<size_t>(k - 3) * stride] = nearest ? h : pow(x, k);
        }
        return;
    }
#endif
    for (int k = 3; k <= top; ++k) out[static_cast<size_t>(k - 3) * stride] = r_power(x, k);
}

// colMeans of one column: the long double sum over n, rounded once.
double column_mean(const double *x, int n) {
    long double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i];
    sum /= n;
    return static_cast<double>(sum);
}

// x centred and scaled to unit length, as R's sweep(S, 2, colMeans(S)) and
// sweep(A, 2, sqrt(colSums(A^2)), "/"), into a; its mean and norm.
void unit_column(const double *x, int n, double *a, double *mean_out, double *norm_out) {
    const double mean = column_mean(x, n);
    long double squares = 0.0;
    for (int i = 0; i < n; ++i) {
        a[i] = x[i] - mean;
        squares += a[i] * a[i];
    }
    const double norm = sqrt(static_cast<double>(squares));
    for (int i = 0; i < n; ++i) a[i] = a[i] / norm;
    *mean_out = mean;
    *norm_out = norm;
}

// The first column's values sorted, its mean and norm, and each of its unit
// values' powers a^3 .. a^top in the order of the sorted values: a column
// that holds the same values (the ranks of untied columns, all of them
// permutations of 1..n) with the same mean and norm has the same unit value
// at each value, and takes its powers from here in place of pow() calls,
// summed in its own order as the pow() terms are.
struct FirstColumn {
    const double *sorted;
    double mean, norm;
    const double *powers;  // (top - 2) x n: [(k - 3) * n + r]
};

struct Summaries {
    int *distinct, *constant, *lower, *alike;
    double *tie_log, *ties;  // ties: p x 3 (t1, t2, v)
    double *power;           // p x (top - 2), or null
    int top;
};

// The columns in blocks of at least 64, about four per worker (a block's
// hand-over costs the runner some microseconds; a column of 20 values a
// fraction of one), with `doubles` of scratch per worker.
struct ScratchColumnPass : ColumnPass {
    size_t doubles = 0;
    WorkerBuffers scratch;
    static constexpr int kPerBlock = 64;

    bool begin(int threads, int) override { return scratch.take(threads, doubles); }
    void end() override { scratch.release(); }
    void run_columns(const double *X_, int n_, int p_, size_t doubles_, int threads) {
        doubles = doubles_;
        const int workers = tarnwick::runner_threads(threads, tarnwick::kMaxThreads);
        const int per_worker = p_ / (4 * workers);
        run(X_, n_, p_, per_worker > kPerBlock ? per_worker : kPerBlock, threads);
    }
};

struct SummaryPass final : ScratchColumnPass {
    const double *log_factorial;  // lfactorial(0..n)
    FirstColumn first;
    bool first_missing;
    Summaries out;

    // Scratch: the sorted values, the unit column, the places, and the unit
    // column's powers (n each).
    static constexpr size_t kScratchColumns = 7;
    void column(int j, int worker) override {
        double *scratch = this->scratch.of(worker);
        const size_t N = n;
        column(j, scratch, scratch + N, reinterpret_cast<int *>(scratch + 2 * N), scratch + 3 * N);
    }

    // The power sums of column j, from the first column's powers where it
    // holds the same values with the same mean and norm, each value's power
    // from the first of the sorted values equal to it (`sorted`: x sorted;
    // neither it nor `place` is read where the column is not alike); the
    // powers of its unit values go to powers_of_a, n per power.
    void powers(const double *x, bool alike, const double *sorted, double *a, int *place, double *powers_of_a,
                double *out_j) {
        const size_t P = p;
        double mean, norm;
        unit_column(x, n, a, &mean, &norm);
        const bool shared = alike && mean == first.mean && norm == first.norm;
        // Where shared, each value's place among the first column's sorted
        // values (equal values, equal powers).
        if (shared)
            for (int i = 0; i < n; ++i)
                place[i] = static_cast<int>(std::lower_bound(sorted, sorted + n, x[i]) - sorted);
        else
            for (int i = 0; i < n; ++i) integer_powers(a[i], out.top, powers_of_a + i, n);
        for (int k = 3; k <= out.top; ++k) {
            long double power = 0.0;
            if (shared) {
                const double *from = first.powers + static_cast<size_t>(k - 3) * n;
                for (int i = 0; i < n; ++i) power += from[place[i]];
            } else {
                const double *from = powers_of_a + static_cast<size_t>(k - 3) * n;
                for (int i = 0; i < n; ++i) power += from[i];
            }
            out_j[(k - 3) * P] = static_cast<double>(power);
        }
    }

    void column(int j, double *sorted, double *a, int *place, double *powers_of_a) {
        const double *x = X + static_cast<size_t>(j) * n;
        const size_t P = p;
        bool missing = false, constant = true;
        for (int i = 0; i < n; ++i) {
            missing = missing || isnan(x[i]);
            constant = constant && x[i] == x[0];
        }
        out.constant[j] = n > 0 && constant;
        if (missing) {
            if (out.power) powers(x, false, nullptr, a, nullptr, powers_of_a, out.power + j);
            out.distinct[j] = n >= 2 ? NA_INTEGER : n;
            out.lower[j] = NA_INTEGER;
            out.tie_log[j] = NA_REAL;
            out.alike[j] = false;
            for (int k = 0; k < 3; ++k) out.ties[k * P + j] = NA_REAL;
            return;
        }
        memcpy(sorted, x, sizeof(double) * n);
        std::sort(sorted, sorted + n);
        bool alike = true;
        for (int i = 0; i < n && alike; ++i) alike = sorted[i] == first.sorted[i];
        out.alike[j] = alike && !first_missing;
        if (out.power) powers(x, alike, sorted, a, place, powers_of_a, out.power + j);
        int distinct = 0, lower = 0;
        long double log_sum = 0.0, t1 = 0.0, t2 = 0.0, v = 0.0;
        for (int i = 0; i < n;) {
            int k = i + 1;
            while (k < n && sorted[k] == sorted[i]) ++k;
            const int length = k - i;
            if (distinct == 0) lower = length;
            ++distinct;
            log_sum += log_factorial[length];
            if (length > 1) {
                const double t = length;
                t1 += t * (t - 1);
                t2 += t * (t - 1) * (t - 2);
                v += t * (t - 1) * (2 * t + 5);
            }
            i = k;
        }
        out.distinct[j] = distinct;
        out.lower[j] = lower;
        // An untied column's sum is of zeros: 0 (tie_log_factorials).
        out.tie_log[j] = distinct < n ? static_cast<double>(log_sum) : 0.0;
        out.ties[j] = static_cast<double>(t1);
        out.ties[P + j] = static_cast<double>(t2);
        out.ties[2 * P + j] = static_cast<double>(v);
    }
};

SEXP set_names(SEXP list, const char *const *names, int count) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(out, k, Rf_mkChar(names[k]));
    Rf_setAttrib(list, R_NamesSymbol, out);
    UNPROTECT(1);
    return list;
}

}  // namespace

// The summaries of every column of the double matrix X: a list of distinct
// (NA for a column holding NaN), constant, lower (the count of the least
// value), tie_log, ties (p x 3), power (s_3 .. s_top, p x (top - 2), or NULL
// for top < 3) and alike (the column's sorted values are the first column's,
// none NaN).
extern "C" SEXP tw_column_summaries(SEXP X_arg, SEXP threads_arg, SEXP top_arg) {
    if (TYPEOF(X_arg) != REALSXP || !Rf_isMatrix(X_arg)) Rf_error("internal: 'X' must be a double matrix");
    const int n = Rf_nrows(X_arg), p = Rf_ncols(X_arg);
    const int threads = int_arg(threads_arg, "threads");
    const int top = int_arg(top_arg, "top");
    if (top > 6) Rf_error("internal: power sums up to s_6");
    const char *names[] = {"distinct", "constant", "lower", "tie_log", "ties", "power", "alike"};
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 7));
    set_names(result, names, 7);
    SET_VECTOR_ELT(result, 0, Rf_allocVector(INTSXP, p));
    SET_VECTOR_ELT(result, 1, Rf_allocVector(LGLSXP, p));
    SET_VECTOR_ELT(result, 2, Rf_allocVector(INTSXP, p));
    SET_VECTOR_ELT(result, 3, Rf_allocVector(REALSXP, p));
    SET_VECTOR_ELT(result, 4, Rf_allocMatrix(REALSXP, p, 3));
    if (top >= 3) SET_VECTOR_ELT(result, 5, Rf_allocMatrix(REALSXP, p, top - 2));
    SET_VECTOR_ELT(result, 6, Rf_allocVector(LGLSXP, p));
    // lfactorial(t) = lgamma(t + 1), here on the calling thread.
    double *log_factorial = reinterpret_cast<double *>(R_alloc(n + 1, sizeof(double)));
    for (int t = 0; t <= n; ++t) log_factorial[t] = lgammafn(t + 1.0);
    double *first = reinterpret_cast<double *>(R_alloc(n > 0 ? n : 1, sizeof(double)));
    double *unit = reinterpret_cast<double *>(R_alloc(n > 0 ? n : 1, sizeof(double)));
    double *first_powers = reinterpret_cast<double *>(R_alloc(n > 0 && top >= 3 ? (top - 2) * n : 1, sizeof(double)));
    FirstColumn head = {first, NAN, NAN, first_powers};
    bool first_missing = false;
    for (int i = 0; p > 0 && i < n; ++i) first_missing = first_missing || isnan(REAL(X_arg)[i]);
    // A first column holding NaN is alike no column (none is sorted with it).
    if (p > 0 && n > 0 && !first_missing) {
        memcpy(first, REAL(X_arg), sizeof(double) * n);
        std::sort(first, first + n);
        unit_column(REAL(X_arg), n, unit, &head.mean, &head.norm);
        for (int r = 0; r < n; ++r) unit[r] = (first[r] - head.mean) / head.norm;
        for (int r = 0; r < n; ++r) integer_powers(unit[r], top, first_powers + r, n);
    }
    SummaryPass pass;
    pass.log_factorial = log_factorial;
    pass.first = head;
    pass.first_missing = first_missing;
    pass.out.alike = LOGICAL(VECTOR_ELT(result, 6));
    pass.out.distinct = INTEGER(VECTOR_ELT(result, 0));
    pass.out.constant = LOGICAL(VECTOR_ELT(result, 1));
    pass.out.lower = INTEGER(VECTOR_ELT(result, 2));
    pass.out.tie_log = REAL(VECTOR_ELT(result, 3));
    pass.out.ties = REAL(VECTOR_ELT(result, 4));
    pass.out.power = top >= 3 ? REAL(VECTOR_ELT(result, 5)) : nullptr;
    pass.out.top = top;
    pass.run_columns(REAL(X_arg), n, p, SummaryPass::kScratchColumns * static_cast<size_t>(n), threads);
    UNPROTECT(1);
    return result;
}

// ---- Constant columns and average ranks -------------------------------------------

// Whether every entry of each column equals its first (so a column holding
// NaN is not constant), as constant_columns compares them.
extern "C" SEXP tw_constant_columns(SEXP X_arg) {
    if (TYPEOF(X_arg) != REALSXP || !Rf_isMatrix(X_arg)) Rf_error("internal: 'X' must be a double matrix");
    const int n = Rf_nrows(X_arg), p = Rf_ncols(X_arg);
    SEXP result = PROTECT(Rf_allocVector(LGLSXP, p));
    const double *X = REAL(X_arg);
    for (int j = 0; j < p; ++j) {
        const double *x = X + static_cast<size_t>(j) * n;
        bool constant = n > 0;
        for (int i = 1; i < n && constant; ++i) constant = x[i] == x[0];
        constant = constant && x[0] == x[0];
        LOGICAL(result)[j] = constant;
    }
    UNPROTECT(1);
    return result;
}

namespace {

// Columns [b * per_block, (b + 1) * per_block) of X ranked and rescaled into
// R's columns (tw_column_ranks).
struct RankPass final : ScratchColumnPass {
    double *out;
    bool rank, rescale;

    void column(int j, int worker) override {
        int *order = reinterpret_cast<int *>(scratch.of(worker));  // n indices
        const double centre = (n + 1) / 2.0;
        const double target = n * (static_cast<double>(n) * n - 1) / 12;
        const double *x = X + static_cast<size_t>(j) * n;
        double *r = out + static_cast<size_t>(j) * n;
        if (rank) {
            for (int i = 0; i < n; ++i) order[i] = i;
            std::sort(order, order + n, [x](int a, int b) { return x[a] < x[b] || (x[a] == x[b] && a < b); });
            for (int i = 0; i < n;) {
                int k = i;
                while (k < n - 1 && x[order[k + 1]] == x[order[i]]) ++k;
                const double average = (i + k + 2) / 2.;
                for (int q = i; q <= k; ++q) r[order[q]] = average;
                i = k + 1;
            }
        } else {
            for (int i = 0; i < n; ++i) r[i] = x[i];
        }
        if (!rescale) return;
        long double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = r[i] - centre;
            sum += d * d;
        }
        const double spread = static_cast<double>(sum);
        if (spread != target && spread > 0) {
            const double factor = sqrt(target / spread);
            for (int i = 0; i < n; ++i) r[i] = centre + (r[i] - centre) * factor;
        }
    }
};

}  // namespace

// The average ranks of each column of X (`rank`), as rank(x, ties.method =
// "average") gives them: a tie group at sorted positions i..k, 0-based,
// takes (i + k + 2) / 2.  NULL if X holds NaN (R's rank keeps it NA there).
// With `rescale`, each column of those ranks (or of X itself, which then
// holds ranks) is rescaled to the spread of 1..n as midrank_scores does it:
// centre + (R - centre) * sqrt(target / spread), spread the long double sum
// of (R - centre)^2, where it differs from target and is positive (so an
// untied or constant column stays as it is).  Columns in blocks on the
// call's threads, each into its own place.
extern "C" SEXP tw_column_ranks(SEXP X_arg, SEXP rank_arg, SEXP rescale_arg, SEXP threads_arg) {
    if (TYPEOF(X_arg) != REALSXP || !Rf_isMatrix(X_arg)) Rf_error("internal: 'X' must be a double matrix");
    const int n = Rf_nrows(X_arg), p = Rf_ncols(X_arg);
    const int threads = int_arg(threads_arg, "threads");
    const bool rank = Rf_asLogical(rank_arg) == TRUE, rescale = Rf_asLogical(rescale_arg) == TRUE;
    const double *X = REAL(X_arg);
    if (rank)
        for (R_xlen_t k = 0; k < XLENGTH(X_arg); ++k)
            if (isnan(X[k])) return R_NilValue;
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, p));
    RankPass pass;
    pass.out = REAL(result);
    pass.rank = rank;
    pass.rescale = rescale;
    pass.run_columns(X, n, p, n, threads);
    UNPROTECT(1);
    return result;
}

// ---- Moment factors and finite values ---------------------------------------------

// moment_factors' U (R/null_laws.R) from the columns' power sums (p x K):
// for each part l and each of its terms t (term_part[t] = l, 1-based, the
// terms of a part in order), U[, l] = U[, l] + coef[t] * (s_k1 * s_k2 * ..),
// the product of the term's power sums taken left to right (Reduce(`*`, .))
// from U[, l] = 0: R's operations in R's order, element by element.
extern "C" SEXP tw_moment_factors(SEXP power_sums, SEXP parts_arg, SEXP term_part, SEXP coef, SEXP powers) {
    if (TYPEOF(power_sums) != REALSXP || !Rf_isMatrix(power_sums) || TYPEOF(term_part) != INTSXP ||
        TYPEOF(coef) != REALSXP || TYPEOF(powers) != VECSXP || XLENGTH(coef) != XLENGTH(term_part) ||
        XLENGTH(powers) != XLENGTH(term_part))
        Rf_error("internal: moment factors' arguments");
    const int p = Rf_nrows(power_sums), K = Rf_ncols(power_sums), parts = int_arg(parts_arg, "parts");
    const R_xlen_t terms = XLENGTH(coef);
    for (R_xlen_t t = 0; t < terms; ++t) {
        SEXP k = VECTOR_ELT(powers, t);
        if (TYPEOF(k) != INTSXP || XLENGTH(k) < 1 || INTEGER(term_part)[t] < 1 || INTEGER(term_part)[t] > parts)
            Rf_error("internal: moment factors' term %lld", static_cast<long long>(t + 1));
        for (R_xlen_t q = 0; q < XLENGTH(k); ++q)
            if (INTEGER(k)[q] < 1 || INTEGER(k)[q] > K) Rf_error("internal: moment factors' power");
    }
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, p, parts));
    double *U = REAL(result);
    const double *S = REAL(power_sums);
    const size_t P = p;
    for (size_t k = 0; k < P * static_cast<size_t>(parts); ++k) U[k] = 0;
    for (R_xlen_t t = 0; t < terms; ++t) {
        double *u = U + static_cast<size_t>(INTEGER(term_part)[t] - 1) * P;
        const int *k = INTEGER(VECTOR_ELT(powers, t));
        const R_xlen_t factors = XLENGTH(VECTOR_ELT(powers, t));
        const double c = REAL(coef)[t];
        for (size_t i = 0; i < P; ++i) {
            double product = S[static_cast<size_t>(k[0] - 1) * P + i];
            for (R_xlen_t q = 1; q < factors; ++q) product = product * S[static_cast<size_t>(k[q] - 1) * P + i];
            u[i] = u[i] + c * product;
        }
    }
    UNPROTECT(1);
    return result;
}

// Whether every value of the double vector X is finite (all(is.finite(X))).
extern "C" SEXP tw_all_finite(SEXP X) {
    if (TYPEOF(X) != REALSXP) Rf_error("internal: 'X' must be double");
    const double *x = REAL(X);
    const R_xlen_t length = XLENGTH(X);
    bool finite = true;
    for (R_xlen_t from = 0; from < length && finite; from += 4096) {
        const R_xlen_t end = from + 4096 < length ? from + 4096 : length;
        bool all = true;
        for (R_xlen_t k = from; k < end; ++k) all = all & (isfinite(x[k]) != 0);
        finite = all;
    }
    return Rf_ScalarLogical(finite);
}
