// Per-pair null tails P(r^2 >= t) of the correlation coefficients, on every
// thread: the two-Beta tail fitted to each pair's exact permutation moments
// E r^2 and E r^4 (Pearson's r on values, Spearman's rho on mid-ranks,
// Kendall's tau-b with Kendall's tie-corrected variance), the same formulas
// and the same Rmath calls as R/null_laws.R's rank_tail, so that a tail here
// has the bits of the same tail computed in R.
//
// Two uses: the tail of every pair at its own value (pair_tests), and the
// Sidak combination of a maximum, sum over the scanned pairs of
// log1p(-P(r_ij^2 >= t)) at one t, summed per row in long double (as R's
// sum() does) and the row sums added in row order, so that the total has
// the same bits for any thread count.
//
// Pairs whose tail is an exact discrete law (a two-valued column; untied
// pairs where the caller has no single exact value to give) are left to R:
// their tails come back NaN, and a maximum's total leaves them out.
//
// Rmath's pbeta is a pure computation; arguments that are NaN, out of range
// or infinite are settled at its top, before any code that could warn, so
// worker threads can call it.
#include <float.h>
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

enum class Kind { score, kendall };

// The law of one coefficient over the columns, read from R's description.
struct TailLaw {
    Kind kind;
    int p;
    // score: E r^2 and the moment factors, E r^4 = sum_l w_l U[i,l] U[j,l].
    double m2;
    const double *U;  // p x L, column-major
    const double *w;
    int L;
    // kendall: each column's t1, t2, v (p x 3) and base, N0, c2, c1, r4.
    const double *ties;
    double base, N0, c2, c1, r4;
    const int *skip;    // per column: pairs with it are left to R (null: none)
    const int *untied;  // per column: pairs of two such columns take untied_tail
    double untied_tail; // NaN: those pairs are left to R
};

inline double square(double x) { return x * x; }

// R's rank_tail (R/null_laws.R), operation for operation.
double rank_tail(double t, double m2, double m4) {
    const double m22 = square(m2);
    const bool constant = !(m4 - m22 > 1e-12 * m22);
    if (constant) {
        if (isnan(t) || isnan(m2)) return NAN;
        return t <= m2 * (1 + 1e-9) ? 1.0 : 0.0;
    }
    const double v = m4 - m22;
    const double k = m2 * (1 - m2) / v - 1;
    const double first = pbeta(t, m2 * k, (1 - m2) * k, 0, 0);
    const double K = m4 / m22;
    if (!(isfinite(K) && K < 3)) return first;
    const double a = (3 - 3 * K) / (2 * K - 6);
    const double c2 = m2 * (2 * a + 1);
    double x = t / c2;
    if (x > 1) x = 1;
    const double second = pbeta(x, 0.5, a, 0, 0);
    return sqrt(first * second);
}

// The tail of pair (i, j), i > j, at t; NaN where R computes it.
double pair_tail(const TailLaw &law, int i, int j, double t) {
    if (law.skip && (law.skip[i] || law.skip[j])) return NAN;
    if (law.untied && law.untied[i] && law.untied[j]) return law.untied_tail;
    if (law.kind == Kind::score) {
        double m4 = 0;
        for (int l = 0; l < law.L; ++l) {
            const size_t at = static_cast<size_t>(l) * law.p;
            m4 = m4 + law.w[l] * (law.U[at + i] * law.U[at + j]);
        }
        return rank_tail(t, law.m2, m4);
    }
    const size_t p = law.p;
    const double *t1 = law.ties, *t2 = law.ties + p, *v = law.ties + 2 * p;
    const double var_S = (law.base - v[i] - v[j]) / 18 + t2[i] * t2[j] / law.c2 + t1[i] * t1[j] / law.c1;
    const double denominator = (law.N0 - t1[i] / 2) * (law.N0 - t1[j] / 2);
    const double mean_sq = var_S / denominator;
    return rank_tail(t, mean_sq, law.r4 * square(mean_sq));
}

// Columns with the same moments, flags and tie counts have the same tail at
// one t: a Sidak total over few such classes takes log1p(-tail) of each
// ordered pair of classes once, from representative columns in the roles of
// the row and the column (the same operands, so the same bits), rows of the
// table per block.
struct ClassTablePass final : tarnwick::BlockPass {
    const TailLaw *law;
    double t;
    const int *representative;
    int classes;
    double *table;  // classes x classes, row-major: [row class][column class]
    Progress *progress;

    bool begin(int, int) override { return true; }
    void end() override {}
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }
    bool compute(int, int64_t a, int) override {
        for (int b = 0; b < classes; ++b)
            table[static_cast<size_t>(a) * classes + b] =
                log1p(-pair_tail(*law, representative[a], representative[b], t));
        return true;
    }
};

// Sidak: rows [row[b], row[b + 1]) per block, each block writing its own
// rows' sums; tails: pairs [b * chunk, (b + 1) * chunk) of the given ones,
// each block writing their tails.  Nothing is folded during the pass.
struct TailPass final : tarnwick::BlockPass {
    TailLaw law;
    int gap;
    const double *t;     // one t (Sidak) or one per pair
    bool sidak;
    double *out;         // tails per pair, or sums per row
    int *row;            // Sidak: block_count + 1 row bounds
    const int *pair_i, *pair_j;  // tails: the pairs, 1-based
    int64_t pairs, chunk;
    const int *column_class;  // Sidak: each column's class in `table` (null: no table)
    const double *table;
    int classes;
    Progress *progress;

    static int64_t offset(int i, int gap) {
        const int64_t r = i - gap;
        return r * (r + 1) / 2;
    }

    bool begin(int, int) override { return true; }
    void end() override {}
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }

    bool compute(int, int64_t b, int) override {
        if (!sidak) {
            const int64_t end = (b + 1) * chunk < pairs ? (b + 1) * chunk : pairs;
            for (int64_t q = b * chunk; q < end; ++q)
                out[q] = pair_tail(law, pair_i[q] - 1, pair_j[q] - 1, t[q]);
            return true;
        }
        for (int i = row[b]; i < row[b + 1]; ++i) {
            {
                long double s = 0;
                if (table) {
                    const double *from = table + static_cast<size_t>(column_class[i]) * classes;
                    for (int j = 0; j <= i - gap; ++j) {
                        if (law.skip && (law.skip[i] || law.skip[j])) continue;
                        s += from[column_class[j]];
                    }
                } else for (int j = 0; j <= i - gap; ++j) {
                    if (law.skip && (law.skip[i] || law.skip[j])) continue;
                    s += log1p(-pair_tail(law, i, j, t[0]));
                }
                out[i] = s > DBL_MAX ? INFINITY : s < -DBL_MAX ? -INFINITY : static_cast<double>(s);
            }
        }
        return true;
    }
};

SEXP element(SEXP list, const char *name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; k < XLENGTH(list); ++k)
        if (strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
    return R_NilValue;
}

double real_element(SEXP list, const char *name) {
    SEXP x = element(list, name);
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1) Rf_error("internal: tail law's '%s' must be one double", name);
    return REAL(x)[0];
}

const double *reals_element(SEXP list, const char *name, R_xlen_t length) {
    SEXP x = element(list, name);
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != length)
        Rf_error("internal: tail law's '%s' must hold %lld doubles", name, static_cast<long long>(length));
    return REAL(x);
}

const int *flags_element(SEXP list, const char *name, int p) {
    SEXP x = element(list, name);
    if (Rf_isNull(x)) return nullptr;
    if (TYPEOF(x) != LGLSXP || XLENGTH(x) != p) Rf_error("internal: tail law's '%s' must be p flags", name);
    return LOGICAL(x);
}

}  // namespace

extern "C" SEXP tw_pair_tails(SEXP t, SEXP law_arg, SEXP min_gap, SEXP i_arg, SEXP j_arg,
                              SEXP threads_arg) {
    // The classes of columns whose tails are alike (optional):
    //   class: each column's class, 0-based; representative: a column of each.
    if (TYPEOF(law_arg) != VECSXP) Rf_error("internal: the tail law must be a list");
    TailLaw law;
    memset(&law, 0, sizeof law);
    SEXP kind = element(law_arg, "kind");
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1) Rf_error("internal: tail law's kind");
    law.kind = strcmp(CHAR(STRING_ELT(kind, 0)), "kendall") == 0 ? Kind::kendall : Kind::score;
    law.p = int_arg(element(law_arg, "p"), "p");
    const int gap = int_arg(min_gap, "min_gap") < 1 ? 1 : int_arg(min_gap, "min_gap");
    const int threads = int_arg(threads_arg, "threads");
    const bool sidak = Rf_isNull(i_arg);
    const int p = law.p;
    if (p < 0) Rf_error("internal: tail law's p");
    if (law.kind == Kind::score) {
        law.m2 = real_element(law_arg, "m2");
        SEXP w = element(law_arg, "w");
        if (TYPEOF(w) != REALSXP) Rf_error("internal: tail law's 'w'");
        law.L = static_cast<int>(XLENGTH(w));
        law.w = REAL(w);
        law.U = reals_element(law_arg, "U", static_cast<R_xlen_t>(p) * law.L);
    } else {
        law.ties = reals_element(law_arg, "ties", static_cast<R_xlen_t>(p) * 3);
        const double *c = reals_element(law_arg, "constants", 5);
        law.base = c[0]; law.N0 = c[1]; law.c2 = c[2]; law.c1 = c[3]; law.r4 = c[4];
    }
    law.skip = flags_element(law_arg, "skip", p);
    law.untied = flags_element(law_arg, "untied", p);
    law.untied_tail = NAN;
    if (law.untied) law.untied_tail = real_element(law_arg, "untied_tail");
    if (ISNA(law.untied_tail)) law.untied_tail = NAN;

    const int64_t pairs = sidak ? (p > gap ? TailPass::offset(p, gap) : 0) : XLENGTH(i_arg);
    if (!sidak) {
        if (TYPEOF(i_arg) != INTSXP || TYPEOF(j_arg) != INTSXP || XLENGTH(j_arg) != pairs)
            Rf_error("internal: 'i' and 'j' must be integer vectors of one length");
        const int *pi = INTEGER(i_arg), *pj = INTEGER(j_arg);
        for (int64_t q = 0; q < pairs; ++q)
            if (pi[q] < 1 || pi[q] > p || pj[q] < 1 || pj[q] > p)
                Rf_error("internal: pair %lld is not a pair of columns", static_cast<long long>(q + 1));
    }
    if (TYPEOF(t) != REALSXP || XLENGTH(t) != (sidak ? 1 : pairs))
        Rf_error("internal: 't' must be one double (Sidak) or one per pair");
    SEXP result = PROTECT(Rf_allocVector(REALSXP, sidak ? 1 : pairs));
    double *row_sums = sidak ? reinterpret_cast<double *>(R_alloc(p > 0 ? p : 1, sizeof(double))) : nullptr;

    // Blocks of rows of about the same number of pairs, eight per thread.
    const int workers = tarnwick::runner_threads(threads, tarnwick::kMaxThreads);
    int64_t per_block = pairs / (8 * static_cast<int64_t>(workers));
    if (per_block < 256) per_block = 256;
    int *row = reinterpret_cast<int *>(R_alloc(p + 2, sizeof(int)));
    int blocks = 0;
    row[0] = gap < p ? gap : p;
    for (int i = row[0]; i < p;) {
        int64_t in_block = 0;
        while (i < p && in_block < per_block) in_block += i++ - gap + 1;
        row[++blocks] = i;
    }

    Progress progress;
    progress_init(&progress, false, 0);

    // Sidak with classes few enough that their table costs under an eighth
    // of the pairs.
    SEXP class_arg = element(law_arg, "class"), representative_arg = element(law_arg, "representative");
    double *table = nullptr;
    int classes = 0;
    if (sidak && TYPEOF(class_arg) == INTSXP && XLENGTH(class_arg) == p &&
        TYPEOF(representative_arg) == INTSXP) {
        classes = static_cast<int>(XLENGTH(representative_arg));
        const int *rep = INTEGER(representative_arg), *cls = INTEGER(class_arg);
        bool valid = classes > 0;
        for (int k = 0; valid && k < classes; ++k) valid = rep[k] >= 0 && rep[k] < p;
        for (int k = 0; valid && k < p; ++k) valid = cls[k] >= 0 && cls[k] < classes;
        if (!valid) Rf_error("internal: tail law's column classes");
        if (static_cast<double>(classes) * classes <= static_cast<double>(pairs) / 8) {
            table = reinterpret_cast<double *>(
                R_alloc(static_cast<size_t>(classes) * classes, sizeof(double)));
            ClassTablePass build;
            build.law = &law;
            build.t = REAL(t)[0];
            build.representative = rep;
            build.classes = classes;
            build.table = table;
            build.progress = &progress;
            build.block_count = classes;
            build.ordered_folds = false;
            raise_outcome(outcome_of(tarnwick::run_pass(build, threads, kCheckInterval)));
        }
    }

    TailPass pass;
    pass.column_class = table ? INTEGER(class_arg) : nullptr;
    pass.table = table;
    pass.classes = classes;
    pass.law = law;
    pass.gap = gap;
    pass.t = REAL(t);
    pass.sidak = sidak;
    pass.out = sidak ? row_sums : REAL(result);
    pass.row = row;
    pass.block_count = blocks;
    pass.pair_i = sidak ? nullptr : INTEGER(i_arg);
    pass.pair_j = sidak ? nullptr : INTEGER(j_arg);
    pass.pairs = pairs;
    pass.chunk = per_block;
    if (!sidak) pass.block_count = (pairs + per_block - 1) / per_block;
    pass.ordered_folds = false;
    pass.progress = &progress;
    const Outcome outcome = outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval));
    raise_outcome(outcome);
    if (sidak) {
        double total = 0;
        for (int i = row[0]; i < p; ++i) total = total + row_sums[i];
        REAL(result)[0] = total;
    }
    UNPROTECT(1);
    return result;
}
