// Per-pair null tails P(r^2 >= t) of the correlation coefficients, on every
// thread: the two-Beta tail fitted to each pair's exact permutation moments
// E r^2 and E r^4 (Pearson's r on values, Spearman's rho on mid-ranks,
// Kendall's tau-b with Kendall's tie-corrected variance), the same formulas
// and the same Rmath calls as R/null_laws.R's rank_tail, so that a tail here
// has the bits of the same tail computed in R; and Kendall's exact law of
// untied pairs, looked up in R's table of it.
//
// Three uses: the tail of every pair at its own value (pair_tests); the
// Sidak combination of a maximum, sum over the scanned pairs of
// log1p(-P(r_ij^2 >= t)) at one t, summed per row in long double and the
// row sums added in row order, so that the total has the same bits for any
// thread count; and the range of the pairs' moment over the scanned pairs
// (tw_fitted_tail_range), from which R bounds the smallest r^2 that can
// reach a level.
//
// At one t a pair's fitted tail depends on the pair only through one
// scalar s: its E r^4 (E r^2 is 1/(n - 1) for every pair of score columns),
// or for tau-b its E r^2 (E r^4 is r4 (E r^2)^2).  The Sidak total
// therefore needs f(s) = log1p(-tail(t; s)) only on the span of the pairs'
// s, and takes it from Chebyshev interpolants of f on pieces of that span,
// each checked against the exact f at the extrema of the next degree
// (interleaving its nodes, the ends included) to a relative error below
// kInterpolationTolerance; a piece that cannot be checked within the
// degrees and bisections allowed evaluates its pairs exactly.  rank_tail is
// piecewise in s (a constant law, the second Beta's support below t, the
// platykurtic and the leptokurtic forms), so each pair's branch is decided
// by rank_tail's own tests and every smooth branch has its own pieces over
// the span of its own pairs.  The exact per-pair total stays reachable
// (the law's `exact_sidak`) as the interpolants' oracle.
//
// Pairs whose tail is an exact discrete law R computes (a two-valued
// column; untied Spearman pairs at small n) are left to R: their tails come
// back NaN, and a maximum's total leaves them out.
//
// Rmath's pbeta settles NaN arguments at its top, before any code that
// could warn.  Otherwise its only warnings seen over 10^8 random calls
// (shapes 1e-8 to 1e15, x from 1e-323 to 1) come from a subnormal x, where
// its asymptotic expansion underflows; worker threads call it only with a
// normal or zero x and shapes in [1e-8, 1e15] (beta_upper), and leave any
// other call to the calling thread (a refused pair's tail is NaN, which R
// recomputes, and a refused row of a Sidak total is summed again there), so
// that R's warning() is never reached from a worker.
#include <algorithm>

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
    double untied_tail; // NaN: those pairs take exact_table, or are left to R
    // Kendall's exact law of untied pairs: P(|S| >= s), s = 0..N0 (null: none).
    const double *exact_table;
};

inline double square(double x) { return x * x; }

// pbeta's upper tail where no warning can be reached; with `refused` (a
// worker thread) any other call is declined: *refused is set and NaN
// returned, and the calling thread computes it again without `refused`.
double beta_upper(double x, double a, double b, bool *refused) {
    if (refused && !(isnan(x) || isnan(a) || isnan(b)) &&
        !((x <= 0 || x >= DBL_MIN) && a >= 1e-8 && a <= 1e15 && b >= 1e-8 && b <= 1e15)) {
        *refused = true;
        return NAN;
    }
    return pbeta(x, a, b, 0, 0);
}

// R's rank_tail (R/null_laws.R), operation for operation.
double rank_tail(double t, double m2, double m4, bool *refused) {
    const double m22 = square(m2);
    const bool constant = !(m4 - m22 > 1e-12 * m22);
    if (constant) {
        if (isnan(t) || isnan(m2)) return NAN;
        return t <= m2 * (1 + 1e-9) ? 1.0 : 0.0;
    }
    const double v = m4 - m22;
    const double k = m2 * (1 - m2) / v - 1;
    const double first = beta_upper(t, m2 * k, (1 - m2) * k, refused);
    const double K = m4 / m22;
    if (!(isfinite(K) && K < 3)) return first;
    const double a = (3 - 3 * K) / (2 * K - 6);
    const double c2 = m2 * (2 * a + 1);
    double x = t / c2;
    if (x > 1) x = 1;
    const double second = beta_upper(x, 0.5, a, refused);
    return sqrt(first * second);
}

// The branches of rank_tail at one t, by its own tests: its law constant;
// the second Beta's support below t (the tail is 0 whatever the first Beta
// gives, when that is a number); the platykurtic and the leptokurtic forms.
enum Branch { constant_law = -2, support_below = -1, platykurtic = 0, leptokurtic = 1 };

int tail_branch(double t, double m2, double m4) {
    const double m22 = square(m2);
    if (!(m4 - m22 > 1e-12 * m22)) return constant_law;
    const double K = m4 / m22;
    if (!(isfinite(K) && K < 3)) return leptokurtic;
    const double a = (3 - 3 * K) / (2 * K - 6);
    const double c2 = m2 * (2 * a + 1);
    const double k = m2 * (1 - m2) / (m4 - m22) - 1;
    // pbeta(1, ., a) is 0 for a > 0; a first Beta with valid shapes is a number.
    if (t / c2 >= 1 && a > 0 && m2 * k > 0 && (1 - m2) * k > 0 && t >= 0) return support_below;
    return platykurtic;
}

// tail_branch of score pairs (E r^2 fixed) without its divisions where the
// answer is plain: K = m4 / m22 is within an ulp or two of m4 * (1 / m22),
// and the second Beta's support ends below t (t / c2 >= 1) exactly when
// a <= A = (t / m2 - 1) / 2, that is K <= K_A = (3 + 6A) / (2A + 3), a is
// increasing in K; within a relative 1e-9 of the thresholds (or for
// Kendall's pairs) tail_branch decides.
struct BranchTests {
    double t, m2, m22, inverse_m22, K_A, r4;
    bool score;
    void init(double t_, double m2_, double r4_, bool score_) {
        t = t_; m2 = m2_; r4 = r4_; score = score_;
        m22 = square(m2);
        inverse_m22 = 1 / m22;
        const double A = (t / m2 - 1) / 2;
        K_A = (3 + 6 * A) / (2 * A + 3);
    }
    int of(double m4) const {
        if (score) {
            if (!(m4 - m22 > 1e-12 * m22)) return constant_law;
            const double K = m4 * inverse_m22;
            if (K >= 3 * (1 + 1e-9)) return leptokurtic;
            if (K >= 1.001 && K <= 3 * (1 - 1e-9) && t >= 0) {
                if (K > K_A * (1 + 1e-9)) return platykurtic;
                if (K < K_A * (1 - 1e-9) && m4 < m2 * (1 - 1e-9)) return support_below;
            }
            return tail_branch(t, m2, m4);
        }
        return tail_branch(t, m4, r4 * square(m4));  // Kendall: s is E r^2
    }
};

// The scalar s of pair (i, j): E r^4 (score) or E r^2 (Kendall).
double pair_scalar(const TailLaw &law, int i, int j) {
    if (law.kind == Kind::score) {
        double m4 = 0;
        for (int l = 0; l < law.L; ++l) {
            const size_t at = static_cast<size_t>(l) * law.p;
            m4 = m4 + law.w[l] * (law.U[at + i] * law.U[at + j]);
        }
        return m4;
    }
    const size_t p = law.p;
    const double *t1 = law.ties, *t2 = law.ties + p, *v = law.ties + 2 * p;
    const double var_S = (law.base - v[i] - v[j]) / 18 + t2[i] * t2[j] / law.c2 + t1[i] * t1[j] / law.c1;
    const double denominator = (law.N0 - t1[i] / 2) * (law.N0 - t1[j] / 2);
    return var_S / denominator;
}

// The scalars of pairs (i, 0), ..., (i, count - 1), as pair_scalar gives
// them: each pair's own sum in l order, the pairs side by side.
void row_scalars(const TailLaw &law, int i, int count, double *s) {
    if (law.kind == Kind::score) {
        for (int j = 0; j < count; ++j) s[j] = 0;
        for (int l = 0; l < law.L; ++l) {
            const double *Ul = law.U + static_cast<size_t>(l) * law.p;
            const double c = Ul[i], wl = law.w[l];
            for (int j = 0; j < count; ++j) s[j] = s[j] + wl * (c * Ul[j]);
        }
        return;
    }
    for (int j = 0; j < count; ++j) s[j] = pair_scalar(law, i, j);
}

double m2_of(const TailLaw &law, double s) { return law.kind == Kind::score ? law.m2 : s; }
double m4_of(const TailLaw &law, double s) { return law.kind == Kind::score ? s : law.r4 * square(s); }

double fitted_tail(const TailLaw &law, double t, double s, bool *refused) {
    return rank_tail(t, m2_of(law, s), m4_of(law, s), refused);
}

bool untied_pair(const TailLaw &law, int i, int j) {
    return law.untied && law.untied[i] && law.untied[j];
}

// Kendall's exact tail of an untied pair at t = tau^2: the nearest
// attainable score (S has the parity of N0), as R's
// table[pmin(N0, round(sqrt(t) * N0)) + 1].
double exact_kendall_tail(const TailLaw &law, double t) {
    double s = nearbyint(sqrt(t) * law.N0);
    if (isnan(s)) return NAN;
    if (s > law.N0) s = law.N0;
    return law.exact_table[static_cast<size_t>(s)];
}

// The tail of pair (i, j), i > j, at t; NaN where R computes it.
double pair_tail(const TailLaw &law, int i, int j, double t, bool *refused) {
    if (law.skip && (law.skip[i] || law.skip[j])) return NAN;
    if (untied_pair(law, i, j)) {
        if (!isnan(law.untied_tail) || !law.exact_table) return law.untied_tail;
        return exact_kendall_tail(law, t);
    }
    return fitted_tail(law, t, pair_scalar(law, i, j), refused);
}

// ---- Chebyshev interpolants of f(s) = log1p(-tail(t; s)) ----------------------

constexpr double kInterpolationTolerance = 1e-14;
constexpr int kMaxDegree = 24;
constexpr int kMaxDepth = 16;
constexpr int kMaxPieces = 512;
constexpr int kEvaluationBudget = 40000;

// polynomial: the interpolant; value: f is `c[0]` on the piece; exact: each
// pair's f is computed.
enum class PieceKind { polynomial, value, exact };

struct Piece {
    double lo, hi;  // the piece covers s in [lo, hi]
    double mid, scale;
    PieceKind kind;
    int degree;
    double c[kMaxDegree + 1];  // zero beyond the degree
};

// The interpolant at x in [-1, 1]; with c zero beyond the piece's degree,
// any degree at least the piece's gives the same bits.
inline double clenshaw(const double *c, int degree, double x) {
    double b1 = 0, b2 = 0;
    for (int k = degree; k >= 1; --k) {
        const double b = 2 * x * b1 - b2 + c[k];
        b2 = b1;
        b1 = b;
    }
    return x * b1 - b2 + c[0];
}

inline double piece_x(const Piece &piece, double s) { return (s - piece.mid) * piece.scale; }

// The interpolants at the points `which[0..n)` of s, each point q in piece
// piece_of[q], into value[q]: eight Clenshaw recurrences side by side, each
// its own in k order from the highest degree among the eight (a piece's zero
// coefficients beyond its own degree keep its sums at +0, so each value has
// the bits of clenshaw() on its own piece); the lanes only overlap the
// latency of the recurrences' additions.
constexpr int kLanes = 8;

void interpolant_values(const Piece *pieces, const double *s, const int *piece_of, const int *which, int n,
                        double *value) {
    int q = 0;
    for (; q + kLanes <= n; q += kLanes) {
        const Piece *P[kLanes];
        double x[kLanes], a[kLanes], b[kLanes];
        int top = 0;
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l) {
            const int at = which[q + l];
            P[l] = &pieces[piece_of[at]];
            x[l] = piece_x(*P[l], s[at]);
            a[l] = 0;
            b[l] = 0;
            if (P[l]->degree > top) top = P[l]->degree;
        }
        for (int k = top; k >= 1; --k)
#pragma GCC unroll 8
            for (int l = 0; l < kLanes; ++l) {
                const double next = 2 * x[l] * a[l] - b[l] + P[l]->c[k];
                b[l] = a[l];
                a[l] = next;
            }
#pragma GCC unroll 8
        for (int l = 0; l < kLanes; ++l) value[which[q + l]] = x[l] * a[l] - b[l] + P[l]->c[0];
    }
    for (; q < n; ++q) {
        const int at = which[q];
        const Piece &P = pieces[piece_of[at]];
        value[at] = clenshaw(P.c, P.degree, piece_x(P, s[at]));
    }
}

// The branches' spans over the pairs: least[b], most[b] for b = constant_law
// .. leptokurtic (index b + 2).
constexpr int kBranches = 4;

struct Interpolation {
    const TailLaw *law;
    double t;
    int evaluations;
    // Every piece, in order of s; the branches' spans are disjoint when
    // `by_span`, and a pair's piece is then found from its s alone.
    Piece *pieces;
    int count;
    int degree;  // the largest of the polynomial pieces'
    bool by_span;

    double f(double s) {
        ++evaluations;
        return log1p(-fitted_tail(*law, t, s, nullptr));
    }

    // A degree-D interpolant on [lo, hi], checked: 1 if it passes, 0 if it
    // fails, -1 if f is not finite there (an infinite log1p(-1) is no
    // function to interpolate: its pairs are summed exactly).
    int fit(double lo, double hi, int D, Piece *piece) {
        const double mid = lo + (hi - lo) / 2, half = (hi - lo) / 2;
        double values[kMaxDegree + 1];
        for (int k = 0; k <= D; ++k) {
            double s = mid + half * cos(M_PI * (k + 0.5) / (D + 1));
            if (s < lo) s = lo;
            if (s > hi) s = hi;
            values[k] = f(s);
            if (!isfinite(values[k])) return -1;
        }
        memset(piece, 0, sizeof *piece);
        piece->lo = lo; piece->hi = hi; piece->mid = mid; piece->scale = 1 / half;
        piece->kind = PieceKind::polynomial;
        piece->degree = D;
        for (int j = 0; j <= D; ++j) {
            double sum = 0;
            for (int k = 0; k <= D; ++k) sum += values[k] * cos(M_PI * j * (k + 0.5) / (D + 1));
            piece->c[j] = 2 * sum / (D + 1);
        }
        piece->c[0] /= 2;
        for (int k = 0; k <= D + 1; ++k) {
            double s = k == 0 ? hi : k == D + 1 ? lo : mid + half * cos(M_PI * k / (D + 1));
            if (s < lo) s = lo;
            if (s > hi) s = hi;
            const double exact = f(s), error = fabs(clenshaw(piece->c, D, piece_x(*piece, s)) - exact);
            if (!isfinite(exact)) return -1;
            if (error <= kInterpolationTolerance * fabs(exact)) continue;
            // The exact f's own rounding: its change between neighbouring
            // doubles of s, where the tail's arguments are ill-conditioned.
            double spread = 0, next = s, previous = s;
            for (int step = 0; step < 2; ++step) {
                next = nextafter(next, INFINITY);
                previous = nextafter(previous, -INFINITY);
                spread = fmax(spread, fmax(fabs(f(next) - exact), fabs(f(previous) - exact)));
            }
            if (!(error <= kInterpolationTolerance * fabs(exact) + 2 * spread)) return 0;
        }
        return 1;
    }

    void add(const Piece &piece) {
        if (count < kMaxPieces) {
            pieces[count++] = piece;
        } else {
            // Out of room: the last piece widens to an exact one.
            Piece &last = pieces[count - 1];
            last.kind = PieceKind::exact;
            last.hi = piece.hi;
        }
    }

    void exact_piece(double lo, double hi) {
        Piece piece;
        memset(&piece, 0, sizeof piece);
        piece.lo = lo; piece.hi = hi;
        piece.kind = PieceKind::exact;
        add(piece);
    }

    void value_piece(double lo, double hi, double value) {
        Piece piece;
        memset(&piece, 0, sizeof piece);
        piece.lo = lo; piece.hi = hi;
        piece.kind = PieceKind::value;
        piece.c[0] = value;
        add(piece);
    }

    // Low degrees first, halving the piece before going higher; the
    // highest degrees only on small pieces.
    void build(double lo, double hi, int depth) {
        if (!(hi > lo)) {
            // One s: its exact f (the same call as a pair's).
            if (hi == lo) value_piece(lo, hi, f(lo));
            else exact_piece(lo, hi);
            return;
        }
        if (evaluations < kEvaluationBudget) {
            Piece piece;
            const int top = depth < 10 ? 8 : kMaxDegree;
            int fitted = 0;
            for (int D = 4; D <= top && fitted == 0; D += 4) fitted = fit(lo, hi, D, &piece);
            if (fitted == 1) {
                add(piece);
                return;
            }
            const double mid = lo + (hi - lo) / 2;
            if (fitted == 0 && depth < kMaxDepth && mid > lo && mid < hi) {
                build(lo, mid, depth + 1);
                build(nextafter(mid, INFINITY), hi, depth + 1);
                return;
            }
        }
        exact_piece(lo, hi);
    }

    // The pieces of each branch over its span, the branches in order of
    // their spans.
    void plan(const double least[kBranches], const double most[kBranches], Piece *storage) {
        pieces = storage;
        count = 0;
        int order[kBranches], used = 0;
        for (int b = 0; b < kBranches; ++b)
            if (least[b] <= most[b]) order[used++] = b;
        for (int x = 1; x < used; ++x)
            for (int y = x; y > 0 && least[order[y]] < least[order[y - 1]]; --y) {
                const int swap = order[y]; order[y] = order[y - 1]; order[y - 1] = swap;
            }
        by_span = true;
        for (int x = 1; x < used; ++x)
            if (!(most[order[x - 1]] < least[order[x]])) by_span = false;
        for (int x = 0; x < used; ++x) {
            const int b = order[x] - 2;
            const int first = count;
            if (b == support_below) value_piece(least[order[x]], most[order[x]], log1p(-0.0));
            else if (b == constant_law) exact_piece(least[order[x]], most[order[x]]);
            else build(least[order[x]], most[order[x]], 0);
            // Without disjoint spans each branch keeps its own pieces.
            if (!by_span) branch_first[order[x]] = first, branch_count[order[x]] = count - first;
        }
        degree = 0;
        for (int k = 0; k < count; ++k)
            if (pieces[k].kind == PieceKind::polynomial && pieces[k].degree > degree) degree = pieces[k].degree;
    }
    int branch_first[kBranches] = {0, 0, 0, 0}, branch_count[kBranches] = {0, 0, 0, 0};

    // The piece holding s among pieces [first, first + n), or -1.
    int find(double s, int first, int n) const {
        int lo = first, hi = first + n - 1;
        if (n <= 0) return -1;
        while (lo < hi) {  // the last piece starting at or below s
            const int m = (lo + hi + 1) / 2;
            if (pieces[m].lo <= s) lo = m; else hi = m - 1;
        }
        return pieces[lo].lo <= s && s <= pieces[lo].hi ? lo : -1;
    }

    // With disjoint spans, a grid of cells over the pieces: cell c holds
    // the first piece reaching into cell c - 1, so that the piece of any s
    // the cell's arithmetic puts in c is found by stepping forward.
    static constexpr int kCells = 4096;
    int *cell_first;
    double grid_lo, grid_scale;

    void index(int *storage) {
        cell_first = storage;
        grid_lo = count ? pieces[0].lo : 0;
        const double width = count ? pieces[count - 1].hi - grid_lo : 0;
        grid_scale = width > 0 ? kCells / width : 0;
        int k = 0;
        for (int c = 0; c < kCells; ++c) {
            const double edge = grid_scale > 0 ? grid_lo + (c - 1) / grid_scale : -INFINITY;
            while (k < count - 1 && pieces[k].hi < edge) ++k;
            cell_first[c] = k;
        }
    }

    // The piece of a pair's term (-1: computed exactly).
    int piece_of(double s) const {
        if (by_span) {
            if (!(s >= grid_lo) || count == 0) return -1;
            const double at = (s - grid_lo) * grid_scale;
            const int c = at < kCells - 1 ? static_cast<int>(at) : kCells - 1;
            // The piece lies in [cell_first[c], cell_first[c + 2]] (the
            // last piece beyond the grid's last cells).
            int lo = cell_first[c], hi = c + 2 < kCells ? cell_first[c + 2] : count - 1;
            while (lo < hi) {  // the first piece ending at or above s
                const int m = (lo + hi) / 2;
                if (pieces[m].hi < s) lo = m + 1; else hi = m;
            }
            return pieces[lo].lo <= s && s <= pieces[lo].hi ? lo : -1;
        }
        const int b = tail_branch(t, m2_of(*law, s), m4_of(*law, s)) + 2;
        return find(s, branch_first[b], branch_count[b]);
    }
};

// ---- The passes ------------------------------------------------------------------

inline bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// A pass whose blocks each write their own results: nothing to take, fold
// or release, and checkpoints that only check.
struct UnfoldedPass : tarnwick::BlockPass {
    Progress *progress;
    bool begin(int, int) override { return true; }
    void end() override {}
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }
};

// Columns with the same moments, flags and tie counts have the same tail at
// one t: a Sidak total over few such classes takes log1p(-tail) of each
// ordered pair of classes once, from representative columns in the roles of
// the row and the column (the same operands, so the same bits), rows of the
// table per block.  A score pair's moment is a sum of products U[i, l] U[j, l],
// the same bits with i and j exchanged, and so is its tail: for score laws
// each row takes the classes up to its own, and the rest is mirrored.  A
// tau-b pair's moment is a sum of tie counts, whole numbers whose sums are
// exact, so that it too has the same bits either way round in all but
// overflowing cases: each row then also fills the mirrored entries of the
// classes below its own, with the same tail where the two moments agree bit
// for bit (each entry is written by one row only).
struct ClassTablePass final : UnfoldedPass {
    const TailLaw *law;
    double t;
    const int *representative;
    int classes;
    bool symmetric;
    double *table;  // classes x classes, row-major: [row class][column class]
    unsigned char *refused;  // per row of the table

    // The rows grow with their class: the blocks take the largest first, so
    // that no long row is left to end the pass alone.
    bool compute(int, int64_t b, int) override { return fill(classes - 1 - b, true); }
    bool fill(int64_t a, bool guarded) {
        bool declined = false;
        bool *refusal = guarded ? &declined : nullptr;
        const int ra = representative[a];
        for (int b = 0; b <= a; ++b)
            table[static_cast<size_t>(a) * classes + b] =
                log1p(-pair_tail(*law, ra, representative[b], t, refusal));
        if (!symmetric)
            for (int b = 0; b < a; ++b) {
                const int rb = representative[b];
                double &mirror = table[static_cast<size_t>(b) * classes + a];
                if (law->skip && (law->skip[ra] || law->skip[rb])) mirror = log1p(-NAN);
                else if (untied_pair(*law, ra, rb) || same_bits(pair_scalar(*law, ra, rb), pair_scalar(*law, rb, ra)))
                    mirror = table[static_cast<size_t>(a) * classes + b];
                else mirror = log1p(-pair_tail(*law, rb, ra, t, refusal));
            }
        refused[a] = declined;
        return true;
    }
};

// Rows [row[b], row[b + 1]) per block, each block writing its own rows'
// results.  Sidak: each row's sum; range: each row's least and greatest s
// per branch (t NaN: every fitted pair in branch 0).  Tails: pairs
// [b * chunk, (b + 1) * chunk) of the given ones, each block writing their
// tails.  Nothing is folded during the pass.
struct TailPass final : tarnwick::BlockPass {
    enum class Mode { tails, sidak, range };
    Mode mode;
    TailLaw law;
    int gap;
    const double *t;     // one t (Sidak) or one per pair
    double *out;         // tails per pair, or sums per row
    double *least, *most;  // range: kBranches x p, [(branch + 2) * p + row]
    unsigned char *refused;  // Sidak: per row
    int *row;            // Sidak and range: block_count + 1 row bounds
    const int *pair_i, *pair_j;  // tails: the pairs, 1-based
    int64_t pairs, chunk;
    const int *column_class;  // Sidak: each column's class in `table` (null: no table)
    const double *table;
    int classes;
    const Interpolation *interpolation;  // Sidak: null for the exact sum
    Progress *progress;
    WorkerBuffers buffers;  // per worker: p scalars, p terms, p piece numbers

    static int64_t offset(int i, int gap) {
        const int64_t r = i - gap;
        return r * (r + 1) / 2;
    }
    size_t stride() const { return 3 * static_cast<size_t>(law.p > 0 ? law.p : 1); }

    bool begin(int threads, int) override { return mode == Mode::tails || buffers.take(threads, stride()); }
    void end() override { buffers.release(); }
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }

    bool skipped(int i, int j) const { return law.skip && (law.skip[i] || law.skip[j]); }

    // Row i's Sidak sum; false if a worker declined one of its calls.
    bool sidak_row(int i, double *s, bool guarded) {
        bool declined = false;
        bool *refusal = guarded ? &declined : nullptr;
        const int count = i - gap + 1;
        long double sum = 0;
        if (table) {
            const double *from = table + static_cast<size_t>(column_class[i]) * classes;
            for (int j = 0; j < count; ++j) {
                if (skipped(i, j)) continue;
                sum += from[column_class[j]];
            }
        } else if (interpolation) {
            const size_t p = static_cast<size_t>(law.p > 0 ? law.p : 1);
            double *term = s + p;
            int *piece = reinterpret_cast<int *>(s + 2 * p);
            int *which = piece + p;
            row_scalars(law, i, count, s);
            const double untied_term = log1p(-law.untied_tail);
            int polynomial = 0;
            for (int j = 0; j < count; ++j) {
                if (skipped(i, j)) continue;
                if (untied_pair(law, i, j)) {
                    term[j] = untied_term;
                    continue;
                }
                const int k = interpolation->piece_of(s[j]);
                piece[j] = k;
                const PieceKind kind = k < 0 ? PieceKind::exact : interpolation->pieces[k].kind;
                if (kind == PieceKind::polynomial) which[polynomial++] = j;
                else if (kind == PieceKind::value) term[j] = interpolation->pieces[k].c[0];
                else term[j] = log1p(-fitted_tail(law, t[0], s[j], refusal));
            }
            interpolant_values(interpolation->pieces, s, piece, which, polynomial, term);
            // Four running sums, pair j in sum j % 4, so that the additions
            // overlap; the same order for any thread count.
            long double part[4] = {0, 0, 0, 0};
            if (law.skip) {
                for (int j = 0; j < count; ++j)
                    if (!skipped(i, j)) part[j & 3] += term[j];
            } else {
                int j = 0;
                for (; j + 4 <= count; j += 4) {
                    part[0] += term[j];
                    part[1] += term[j + 1];
                    part[2] += term[j + 2];
                    part[3] += term[j + 3];
                }
                for (; j < count; ++j) part[j & 3] += term[j];
            }
            sum = (part[0] + part[1]) + (part[2] + part[3]);
        } else {
            row_scalars(law, i, count, s);
            const double untied_term = log1p(-law.untied_tail);
            for (int j = 0; j < count; ++j) {
                if (skipped(i, j)) continue;
                sum += untied_pair(law, i, j) ? untied_term : log1p(-fitted_tail(law, t[0], s[j], refusal));
            }
        }
        out[i] = sum > DBL_MAX ? INFINITY : sum < -DBL_MAX ? -INFINITY : static_cast<double>(sum);
        return !declined;
    }

    BranchTests branches;

    void range_row(int i, double *s) {
        const int count = i - gap + 1;
        row_scalars(law, i, count, s);
        for (int j = 0; j < count; ++j) {
            if (skipped(i, j) || untied_pair(law, i, j)) continue;
            const int b = isnan(t[0]) ? 0 : branches.of(s[j]) + 2;
            double &lo = least[static_cast<size_t>(b) * law.p + i];
            double &hi = most[static_cast<size_t>(b) * law.p + i];
            if (s[j] < lo) lo = s[j];
            if (s[j] > hi) hi = s[j];
        }
    }

    bool compute(int worker, int64_t b, int) override {
        if (mode == Mode::tails) {
            const int64_t end = (b + 1) * chunk < pairs ? (b + 1) * chunk : pairs;
            for (int64_t q = b * chunk; q < end; ++q) {
                bool declined = false;
                out[q] = pair_tail(law, pair_i[q] - 1, pair_j[q] - 1, t[q], &declined);
            }
            return true;
        }
        double *s = buffers.of(worker);
        for (int i = row[b]; i < row[b + 1]; ++i) {
            if (mode == Mode::range) range_row(i, s);
            else refused[i] = !sidak_row(i, s, true);
        }
        return true;
    }
};

// ---- Sidak totals of score pairs without visiting every pair --------------------
//
// A score column (centred, unit length: s1 = 0, s2 = 1) has moment factors
// U[i, l] that depend on the column only through its fourth power sum
// x_i = s4, which is itself one of the factors (the monomial of the
// partition (4)), and each U[, l] is affine in it: U[i, l] = c_l x_i + d_l up
// to rounding.  A pair's E r^4 is then s(x_i, x_j) = sum_l w_l (c_l x_i + d_l)
// (c_l x_j + d_l), bilinear and symmetric, and its term
// F(u, v) = f(s(u, v)) is smooth on any rectangle of (x_i, x_j) whose s stays
// inside one smooth branch of the tail.  With the columns sorted by x and
// cut into bins, each cell of two bins (a rectangle) takes a tensor Chebyshev
// interpolant of F (values from the one-dimensional interpolants of f),
// checked at the extrema of the next degree on both axes (the corners
// included); its pairs' total is sum_kl c_kl M_k^a M_l^b,
// M_k the sum of T_k over a bin's columns at their local coordinates, and on
// a diagonal cell half of that less the i = j terms, sum_kl c_kl
// (M_{k+l} + M_{|k-l|}) / 2 by T_k T_l = (T_{k+l} + T_{|k-l|}) / 2.  A cell
// that fails is halved (at the midpoint of the wider x range), and a small one
// summed pair by pair as the per-pair pass sums it.  s is bilinear, so its
// range over a cell is the range over the cell's corners; the branches'
// spans over s are intervals (a constant law, the second Beta's support
// below t, platykurtic, leptokurtic, in that order as E r^4 grows), whose
// bounds are found by bisection on rank_tail's own tests, and the pairs
// within a relative kBranchMargin of a bound take their exact term.  Every
// cell is summed over all its pairs; the pairs of the band the scan leaves
// out (i - j < gap) are then subtracted pair by pair (bands of at most a
// quarter of the pairs, so that the subtraction loses little).  Every term
// has one sign, so a cell's error, at most its pairs times its largest error
// at the check points, is measured against the total itself: the cells'
// errors are held to a typical term each and their sum to kGridBound of the
// total.  Each cell of two bins is one block of a pass on the call's threads,
// its total in its own slot, and the totals are added in the cells' order:
// the same bits for any thread count.

constexpr int kGridMaxDegree = 12;
constexpr int kGridMoments = 2 * kGridMaxDegree + 1;
// A cell's interpolant is kept when its largest error at the check points is
// within kGridTolerance of a typical term (the mean over a sample of pairs),
// and the total when the cells' errors, summed as each cell's largest error
// times its pairs, are within kGridBound of it (otherwise the per-pair
// pass sums it).
constexpr double kGridTolerance = 1e-12;
constexpr double kGridBound = 2e-13;
constexpr double kBranchMargin = 1e-9;
constexpr int64_t kGridLeafPairs = 512;
// Points evaluated together: a fit's checks, or a row of a cell's pairs.
constexpr int kGridBatch = (kGridMaxDegree + 2) * (kGridMaxDegree + 2);

// The cosines of a degree-D tensor fit (PairGrid::fit): its nodes, the
// Chebyshev polynomials at the nodes, and both at the extrema of the next
// degree; the same expressions as computed in place, formed once per call.
struct ChebyshevTable {
    double nodes[kGridMaxDegree + 1], basis[kGridMaxDegree + 1][kGridMaxDegree + 1];
    double at[kGridMaxDegree + 2][kGridMaxDegree + 1], points[kGridMaxDegree + 2];
    void init(int D) {
        const int n = D + 1, e = D + 2;
        for (int k = 0; k < n; ++k) nodes[k] = cos(M_PI * (k + 0.5) / n);
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) basis[j][k] = cos(M_PI * j * (k + 0.5) / n);
        for (int k = 0; k < e; ++k) {
            points[k] = k == 0 ? 1 : k == e - 1 ? -1 : cos(M_PI * k / (D + 1));
            for (int j = 0; j < n; ++j) at[k][j] = cos(M_PI * j * k / (D + 1));
        }
    }
};
constexpr int kGridDegrees = kGridMaxDegree / 4 + 1;  // D = 0, 4, .., kGridMaxDegree

struct GridRange {
    int lo, hi;  // sorted positions [lo, hi)
    double mid, scale;
};

struct PairGrid {
    const TailLaw *law;
    const Interpolation *interpolation;
    double t;
    int count;        // the columns taken, by increasing x
    const int *column;
    const double *x;
    const double *c, *d;  // U[, l] = c_l x + d_l
    const double *factors;  // count x L: U[column[q], l] at [q * L + l]
    double span_lo[kBranches], span_hi[kBranches];
    int64_t pair_budget, pairs_summed = 0;
    bool failed = false;
    long double total = 0;
    double typical = 0;  // the mean |term| of a sample of pairs
    bool *refused = nullptr;  // on a worker: a pbeta call it declined
    double error_bound = 0;
    const ChebyshevTable *tables;  // [D / 4]

    double scalar(double u, double v) const {
        double s = 0;
        for (int l = 0; l < law->L; ++l) s = s + law->w[l] * ((c[l] * u + d[l]) * (c[l] * v + d[l]));
        return s;
    }

    // F at s[0..n), n <= kGridBatch, through the interpolants; where a pair's
    // term is exact, NaN (`exact` false) or that term (`exact` true: as the
    // per-pair pass takes it).
    void terms_of(const double *s, int n, bool exact, double *value) const {
        int piece[kGridBatch], which[kGridBatch], polynomial = 0;
        // The pieces are disjoint (the grid needs disjoint spans): a piece
        // holding s is the one piece_of finds, so the last one is tried first.
        const Piece *pieces = interpolation->pieces;
        int last = -1;
        for (int q = 0; q < n; ++q) {
            const int k = last >= 0 && pieces[last].lo <= s[q] && s[q] <= pieces[last].hi
                              ? last : interpolation->piece_of(s[q]);
            last = k;
            piece[q] = k;
            const PieceKind kind = k < 0 ? PieceKind::exact : interpolation->pieces[k].kind;
            if (kind == PieceKind::polynomial) which[polynomial++] = q;
            else if (kind == PieceKind::value) value[q] = interpolation->pieces[k].c[0];
            else value[q] = exact ? log1p(-fitted_tail(*law, t, s[q], refused)) : NAN;
        }
        interpolant_values(interpolation->pieces, s, piece, which, polynomial, value);
    }

    // The term of pair (i, j) of columns, as the per-pair pass takes it.
    double term(int i, int j) const {
        const double s = pair_scalar(*law, i, j);
        double value;
        terms_of(&s, 1, true, &value);
        return value;
    }

    GridRange range(int lo, int hi) const {
        GridRange r;
        r.lo = lo; r.hi = hi;
        const double a = x[lo], b = x[hi - 1];
        r.mid = a + (b - a) / 2;
        const double half = (b - a) / 2;
        r.scale = half > 0 ? 1 / half : 0;
        return r;
    }
    double half(const GridRange &r) const { return (x[r.hi - 1] - x[r.lo]) / 2; }

    // M_k = sum over the range of T_k(local x), k = 0 .. top.
    void moments(const GridRange &r, int top, double *M) const {
        for (int k = 0; k <= top; ++k) M[k] = 0;
        for (int q = r.lo; q < r.hi; ++q) {
            const double y = (x[q] - r.mid) * r.scale;
            double T0 = 1, T1 = y;
            M[0] += 1;
            if (top >= 1) M[1] += y;
            for (int k = 2; k <= top; ++k) {
                const double T2 = 2 * y * T1 - T0;
                M[k] += T2;
                T0 = T1;
                T1 = T2;
            }
        }
    }

    // Whether s over the rectangle stays inside one smooth branch's span.
    bool one_branch(const GridRange &a, const GridRange &b) const {
        const double corners[4] = {scalar(x[a.lo], x[b.lo]), scalar(x[a.lo], x[b.hi - 1]),
                                   scalar(x[a.hi - 1], x[b.lo]), scalar(x[a.hi - 1], x[b.hi - 1])};
        double lo = corners[0], hi = corners[0];
        for (int k = 1; k < 4; ++k) {
            lo = fmin(lo, corners[k]);
            hi = fmax(hi, corners[k]);
        }
        lo -= 1e-12 * fabs(lo);
        hi += 1e-12 * fabs(hi);
        for (int b = support_below; b <= leptokurtic; ++b)
            if (span_lo[b + 2] <= lo && hi <= span_hi[b + 2]) return true;
        return false;
    }

    // A degree-D tensor interpolant of F on the rectangle a x b: its
    // coefficients in C ((D + 1) x (D + 1), row-major) and its largest error
    // at the extrema of the next degree on both axes (the corners included),
    // or NaN where F has an exact term.
    double fit(const GridRange &a, const GridRange &b, int D, double *C) const {
        const int n = D + 1;
        const ChebyshevTable &table = tables[D / 4];
        const double *nodes = table.nodes;
        const auto &basis = table.basis;
        const double ha = half(a), hb = half(b);
        double S[kGridBatch], F[kGridBatch], V[kGridMaxDegree + 1][kGridMaxDegree + 1];
        double W[kGridMaxDegree + 1][kGridMaxDegree + 1];
        for (int k = 0; k < n; ++k)
            for (int m = 0; m < n; ++m) S[k * n + m] = scalar(a.mid + ha * nodes[k], b.mid + hb * nodes[m]);
        terms_of(S, n * n, false, F);
        for (int k = 0; k < n; ++k)
            for (int m = 0; m < n; ++m) {
                V[k][m] = F[k * n + m];
                if (isnan(V[k][m])) return NAN;
            }
        for (int k = 0; k < n; ++k)
            for (int l = 0; l < n; ++l) {
                double sum = 0;
                for (int m = 0; m < n; ++m) sum += V[k][m] * basis[l][m];
                W[k][l] = sum;
            }
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < n; ++l) {
                double sum = 0;
                for (int k = 0; k < n; ++k) sum += basis[j][k] * W[k][l];
                C[j * n + l] = sum * (j == 0 ? 1.0 : 2.0) * (l == 0 ? 1.0 : 2.0) / (n * n);
            }
        // At the extrema of T_{D+1}: T_j there is cos(pi j k / (D + 1)).
        const int e = D + 2;
        const auto &at = table.at;
        const double *points = table.points;
        double Z[kGridMaxDegree + 2][kGridMaxDegree + 1];
        for (int k = 0; k < e; ++k)
            for (int l = 0; l < n; ++l) {
                double sum = 0;
                for (int j = 0; j < n; ++j) sum += at[k][j] * C[j * n + l];
                Z[k][l] = sum;
            }
        for (int k = 0; k < e; ++k)
            for (int m = 0; m < e; ++m) S[k * e + m] = scalar(a.mid + ha * points[k], b.mid + hb * points[m]);
        terms_of(S, e * e, false, F);
        double error = 0;
        for (int k = 0; k < e; ++k)
            for (int m = 0; m < e; ++m) {
                double value = 0;
                for (int l = 0; l < n; ++l) value += Z[k][l] * at[m][l];
                const double exact = F[k * e + m];
                if (isnan(exact)) return NAN;
                error = fmax(error, fabs(value - exact));
                if (isnan(value)) return INFINITY;
            }
        return error;
    }

    // The pairs' terms in their order, kGridBatch at a time, added in that
    // order.
    void pair_by_pair(const GridRange &a, const GridRange &b, bool diagonal) {
        long double sum = 0;
        double S[kGridBatch], F[kGridBatch];
        const int L = law->L;
        const double *w = law->w;
        for (int p = a.lo; p < a.hi; ++p) {
            const int end = diagonal ? p : b.hi;
            const double *u = factors + static_cast<size_t>(p) * L;
            for (int from = b.lo; from < end; from += kGridBatch) {
                const int count = end - from < kGridBatch ? end - from : kGridBatch;
                // pair_scalar's sums (its products are the same with the
                // columns exchanged), from the factors in sorted order.
                for (int q = 0; q < count; ++q) {
                    const double *v = factors + static_cast<size_t>(from + q) * L;
                    double m4 = 0;
                    for (int l = 0; l < L; ++l) m4 = m4 + w[l] * (u[l] * v[l]);
                    S[q] = m4;
                }
                terms_of(S, count, true, F);
                for (int q = 0; q < count; ++q) sum += F[q];
            }
            pairs_summed += end - b.lo;
        }
        if (!isfinite(static_cast<double>(sum)) || pairs_summed > pair_budget) failed = true;
        if (refused && *refused) failed = true;
        total += sum;
    }

    // The wider range's split point (at the midpoint of its x), or -1.
    int split_point(const GridRange &r) const {
        if (r.hi - r.lo < 2) return -1;
        const double middle = r.mid;
        int lo = r.lo + 1, hi = r.hi - 1;  // the first position with x above the middle
        while (lo < hi) {
            const int m = lo + (hi - lo) / 2;
            if (x[m] <= middle) lo = m + 1; else hi = m;
        }
        if (!(x[lo] > middle) || lo <= r.lo || lo >= r.hi) lo = r.lo + (r.hi - r.lo) / 2;
        return lo;
    }

    // The pairs of a x b (a's positions above b's), or of a with itself.
    void cell(const GridRange &a, const GridRange &b, bool diagonal, int depth, const double *Ma,
              const double *Mb) {
        if (failed) return;
        const int64_t na = a.hi - a.lo, nb = b.hi - b.lo;
        const int64_t pairs = diagonal ? na * (na - 1) / 2 : na * nb;
        if (pairs == 0) return;
        if (pairs <= kGridLeafPairs || depth > 60) {
            pair_by_pair(a, b, diagonal);
            return;
        }
        if (one_branch(a, b)) {
            double C[(kGridMaxDegree + 1) * (kGridMaxDegree + 1)];
            // Degree 8, and 12 on cells too small to halve further cheaply.
            const int top = pairs < 64 * kGridLeafPairs ? kGridMaxDegree : 8;
            for (int D = 8; D <= top; D += 4) {
                const double error = fit(a, b, D, C);
                if (isnan(error)) break;
                if (!(error < INFINITY)) continue;
                double own_a[kGridMoments], own_b[kGridMoments];
                const int need = diagonal ? 2 * D : D;
                const double *Na = Ma, *Nb = Mb;
                if (!Na) { moments(a, need, own_a); Na = own_a; }
                if (!Nb) { if (diagonal) Nb = Na; else { moments(b, need, own_b); Nb = own_b; } }
                const int n = D + 1;
                long double sum = 0;
                for (int j = 0; j < n; ++j)
                    for (int l = 0; l < n; ++l) {
                        double weight = Na[j] * Nb[l];
                        if (diagonal) weight = (weight - (Na[j + l] + Na[j > l ? j - l : l - j]) / 2) / 2;
                        sum += C[j * n + l] * weight;
                    }
                // Each term's error within kGridTolerance of a typical term;
                // the errors' sum is held to the total at the end.
                if (!(error <= kGridTolerance * typical)) continue;
                total += sum;
                error_bound += error * static_cast<double>(pairs);
                return;
            }
        }
        if (diagonal) {
            const int cut = split_point(a);
            const GridRange first = range(a.lo, cut), second = range(cut, a.hi);
            cell(first, first, true, depth + 1, nullptr, nullptr);
            cell(second, second, true, depth + 1, nullptr, nullptr);
            cell(second, first, false, depth + 1, nullptr, nullptr);
            return;
        }
        const bool split_a = (half(a) >= half(b) && na > 1) || nb < 2;
        const GridRange &wide = split_a ? a : b;
        const int cut = split_point(wide);
        const GridRange first = range(wide.lo, cut), second = range(cut, wide.hi);
        if (split_a) {
            cell(first, b, false, depth + 1, nullptr, Mb);
            cell(second, b, false, depth + 1, nullptr, Mb);
        } else {
            cell(a, first, false, depth + 1, Ma, nullptr);
            cell(a, second, false, depth + 1, Ma, nullptr);
        }
    }
};

// The cells of the bins, each block one cell of two bins (or of a bin with
// itself) into its own slot: the totals are added in the cells' order after
// the pass, the same bits for any thread count.  A cell with a call its
// worker declined is summed again on the calling thread.
struct CellPass final : tarnwick::BlockPass {
    const PairGrid *grid;
    const GridRange *bin;
    const double *M;  // kGridMoments per bin
    const int *first, *second;  // per cell: its bins
    long double *total;
    double *error;
    int64_t *summed;
    unsigned char *state;  // 0: summed, 1: a call declined, 2: failed
    Progress *progress;

    bool begin(int, int) override { return true; }
    void end() override {}
    void fold(int64_t, int) override {}
    bool checkpoint(int64_t) override { return progress_checkpoint(progress, 0); }
    int64_t cells;
    int64_t taken;  // cells taken so far (atomic)
    // One block per worker, each taking the next cell not yet taken until
    // none is left, so that no cell waits on the runner's hand-over (cells
    // take tens of microseconds).  The costly cells are those of the largest
    // x (the tail's moment at its most uneven), last in the cells' order:
    // they are taken first, so that no costly cell is left to end the pass
    // alone.
    bool compute(int worker, int64_t, int) override {
        for (;;) {
            const int64_t k = __atomic_fetch_add(&taken, 1, __ATOMIC_RELAXED);
            if (k >= cells) return true;
            sum(cells - 1 - k, true);
            const double done = static_cast<double>(k + 1) / static_cast<double>(cells);
            if (tarnwick::chunk_stop(chunk_stop_of(worker), done)) return true;
        }
    }
    void sum(int64_t b, bool guarded) {
        PairGrid g = *grid;
        bool declined = false;
        g.refused = guarded ? &declined : nullptr;
        const int a = first[b], c = second[b];
        g.cell(bin[a], bin[c], a == c, 0, M + static_cast<size_t>(a) * kGridMoments,
               M + static_cast<size_t>(c) * kGridMoments);
        total[b] = g.total;
        error[b] = g.error_bound;
        summed[b] = g.pairs_summed;
        state[b] = declined ? 1 : g.failed ? 2 : 0;
    }
};

// The spans of the branches over s in [lo, hi], by bisection on the
// branches' tests (which order them constant_law < support_below <
// platykurtic < leptokurtic as s grows); false if they do not.
bool branch_spans(const BranchTests &tests, double lo, double hi, double least[kBranches],
                  double most[kBranches]) {
    for (int b = 0; b < kBranches; ++b) {
        least[b] = INFINITY;
        most[b] = -INFINITY;
    }
    double from = lo;
    int branch = tests.of(from);
    for (int steps = 0; steps < kBranches; ++steps) {
        if (tests.of(hi) == branch) {
            least[branch + 2] = from;
            most[branch + 2] = hi;
            return true;
        }
        double L = from, H = hi;  // tests.of(L) == branch != tests.of(H)
        while (true) {
            const double M = L + (H - L) / 2;
            if (!(M > L && M < H)) break;
            if (tests.of(M) == branch) L = M; else H = M;
        }
        const int next = tests.of(H);
        if (next <= branch) return false;
        // Within the margin of the bound on either side, a pair's own tests.
        const double below = L - kBranchMargin * fabs(L), above = H + kBranchMargin * fabs(H);
        if (tests.of(below) != branch || tests.of(fmin(above, hi)) != next) return false;
        if (below >= from) {
            least[branch + 2] = from;
            most[branch + 2] = below;
        }
        if (above > hi) return true;
        from = above;
        branch = next;
    }
    return false;
}

// column[0..count) (increasing) in order of X, equal X in order of column,
// as std::sort with that comparison orders them: where every X is +0 or
// positive, whose bits then order as their values do, a stable radix sort of
// the bits, a byte at a time from the lowest (bytes all the columns share
// skipped); otherwise the comparison sort.
void sort_by_x(const double *X, int *column, int count) {
    uint64_t *key = reinterpret_cast<uint64_t *>(R_alloc(count, sizeof(uint64_t)));
    bool positive = true;
    for (int q = 0; q < count; ++q) {
        const double v = X[column[q]];
        positive = positive && v >= 0 && !signbit(v);
        memcpy(&key[q], &v, sizeof v);
    }
    if (!positive) {
        std::sort(column, column + count, [X](int a, int b) { return X[a] < X[b] || (X[a] == X[b] && a < b); });
        return;
    }
    uint64_t *key_to = reinterpret_cast<uint64_t *>(R_alloc(count, sizeof(uint64_t)));
    int *from = column, *to = reinterpret_cast<int *>(R_alloc(count, sizeof(int)));
    for (int shift = 0; shift < 64; shift += 8) {
        int at[256] = {0};
        for (int q = 0; q < count; ++q) ++at[(key[q] >> shift) & 255];
        if (at[(key[0] >> shift) & 255] == count) continue;
        for (int d = 0, start = 0; d < 256; ++d) {
            const int size = at[d];
            at[d] = start;
            start += size;
        }
        for (int q = 0; q < count; ++q) {
            const int place = at[(key[q] >> shift) & 255]++;
            key_to[place] = key[q];
            to[place] = from[q];
        }
        std::swap(key, key_to);
        std::swap(from, to);
    }
    if (from != column) memcpy(column, from, sizeof(int) * count);
}

// The Sidak total of a score law through the cells of PairGrid: true and
// *total, or false where it does not apply (the caller sums per pair).
// `coordinate` is the column of U holding x = s4 (0-based).
bool grid_sidak(const TailLaw &law, int gap, double t, int coordinate, int threads, Progress *progress,
                double *total) {
    const int p = law.p, L = law.L;
    if (law.kind != Kind::score || law.untied || coordinate < 0 || coordinate >= L || isnan(t)) return false;
    const double *X = law.U + static_cast<size_t>(coordinate) * p;
    int *column = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    int count = 0;
    for (int i = 0; i < p; ++i)
        if (!(law.skip && law.skip[i])) {
            if (!isfinite(X[i])) return false;
            column[count++] = i;
        }
    const int64_t scanned = p > gap ? TailPass::offset(p, gap) : 0;
    if (scanned == 0) return false;
    if (count < 2) {
        *total = 0;
        return true;
    }
    // The band's pairs, subtracted: at most a quarter of all of them.
    const int64_t all = static_cast<int64_t>(count) * (count - 1) / 2;
    if (static_cast<double>(gap - 1) * count > all / 4.0) return false;
    sort_by_x(X, column, count);
    double *x = reinterpret_cast<double *>(R_alloc(count, sizeof(double)));
    for (int q = 0; q < count; ++q) x[q] = X[column[q]];
    // The affine maps, from the columns of least and greatest x, checked on
    // every column.
    double *c = reinterpret_cast<double *>(R_alloc(L, sizeof(double)));
    double *d = reinterpret_cast<double *>(R_alloc(L, sizeof(double)));
    const int first = column[0], last = column[count - 1];
    const double width = x[count - 1] - x[0];
    for (int l = 0; l < L; ++l) {
        const double *Ul = law.U + static_cast<size_t>(l) * p;
        c[l] = width > 0 ? (Ul[last] - Ul[first]) / width : 0;
        d[l] = Ul[first] - c[l] * x[0];
        for (int q = 0; q < count; ++q) {
            const double fitted = c[l] * x[q] + d[l];
            if (!(fabs(Ul[column[q]] - fitted) <= 1e-13 * (fabs(c[l] * x[q]) + fabs(d[l])))) return false;
        }
    }
    double *factors = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(count) * L, sizeof(double)));
    for (int l = 0; l < L; ++l) {
        const double *Ul = law.U + static_cast<size_t>(l) * p;
        for (int q = 0; q < count; ++q) factors[static_cast<size_t>(q) * L + l] = Ul[column[q]];
    }
    PairGrid grid;
    grid.law = &law;
    grid.factors = factors;
    grid.t = t;
    grid.count = count;
    grid.column = column;
    grid.x = x;
    grid.c = c;
    grid.d = d;
    // The span of s over all pairs: its range over the corners, widened by
    // the pairs' own rounding.
    double lo = INFINITY, hi = -INFINITY;
    for (double u : {x[0], x[count - 1]})
        for (double v : {x[0], x[count - 1]}) {
            lo = fmin(lo, grid.scalar(u, v));
            hi = fmax(hi, grid.scalar(u, v));
        }
    lo -= 1e-12 * fabs(lo);
    hi += 1e-12 * fabs(hi);
    BranchTests tests;
    tests.init(t, law.m2, law.r4, true);
    if (!branch_spans(tests, lo, hi, grid.span_lo, grid.span_hi)) return false;
    Interpolation interpolation;
    interpolation.law = &law;
    interpolation.t = t;
    interpolation.evaluations = 0;
    interpolation.plan(grid.span_lo, grid.span_hi, reinterpret_cast<Piece *>(R_alloc(kMaxPieces, sizeof(Piece))));
    if (!interpolation.by_span) return false;
    interpolation.index(reinterpret_cast<int *>(R_alloc(Interpolation::kCells, sizeof(int))));
    grid.interpolation = &interpolation;
    ChebyshevTable *tables = reinterpret_cast<ChebyshevTable *>(R_alloc(kGridDegrees, sizeof(ChebyshevTable)));
    for (int k = 1; k < kGridDegrees; ++k) tables[k].init(4 * k);
    grid.tables = tables;
    grid.pair_budget = all / 8 > 1000000 ? all / 8 : 1000000;

    // Bins of equal counts, their moments once; the cells in order.
    const int bins = count / 16 < 1 ? 1 : count / 16 > 32 ? 32 : count / 16;
    GridRange *bin = reinterpret_cast<GridRange *>(R_alloc(bins, sizeof(GridRange)));
    double *M = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(bins) * kGridMoments, sizeof(double)));
    for (int k = 0; k < bins; ++k) {
        bin[k] = grid.range(static_cast<int>(static_cast<int64_t>(count) * k / bins),
                            static_cast<int>(static_cast<int64_t>(count) * (k + 1) / bins));
        grid.moments(bin[k], kGridMoments - 1, M + static_cast<size_t>(k) * kGridMoments);
    }
    // A typical term: the mean over the pairs of up to 64 columns spread
    // over the order of x.
    {
        const int sample = count < 64 ? count : 64;
        long double sum = 0;
        int64_t n = 0;
        for (int a = 1; a < sample; ++a)
            for (int b = 0; b < a; ++b) {
                const int i = column[static_cast<int64_t>(a) * (count - 1) / (sample - 1)];
                const int j = column[static_cast<int64_t>(b) * (count - 1) / (sample - 1)];
                sum += fabs(i > j ? grid.term(i, j) : grid.term(j, i));
                ++n;
            }
        grid.typical = static_cast<double>(sum / n);
        if (!isfinite(grid.typical)) return false;
    }
    const int64_t cells = static_cast<int64_t>(bins) * (bins + 1) / 2;
    CellPass pass;
    pass.grid = &grid;
    pass.bin = bin;
    pass.M = M;
    int *first_bin = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    int *second_bin = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    for (int a = 0, k = 0; a < bins; ++a)
        for (int b = 0; b <= a; ++b, ++k) first_bin[k] = a, second_bin[k] = b;
    pass.first = first_bin;
    pass.second = second_bin;
    pass.total = reinterpret_cast<long double *>(R_alloc(cells, sizeof(long double)));
    pass.error = reinterpret_cast<double *>(R_alloc(cells, sizeof(double)));
    pass.summed = reinterpret_cast<int64_t *>(R_alloc(cells, sizeof(int64_t)));
    pass.state = reinterpret_cast<unsigned char *>(R_alloc(cells, 1));
    pass.progress = progress;
    pass.cells = cells;
    pass.taken = 0;
    pass.block_count = tarnwick::runner_threads(threads, cells);
    pass.ordered_folds = false;
    raise_outcome(outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval)));
    int64_t summed = 0;
    for (int64_t k = 0; k < cells; ++k) {
        if (pass.state[k] == 1) pass.sum(k, false);
        if (pass.state[k] != 0) return false;
        grid.total += pass.total[k];
        grid.error_bound += pass.error[k];
        summed += pass.summed[k];
    }
    if (summed > grid.pair_budget) return false;
    // Less the band the scan leaves out.
    long double band = 0;
    if (gap > 1)
        for (int i = 1; i < p; ++i) {
            if (law.skip && law.skip[i]) continue;
            for (int j = i - gap + 1 > 0 ? i - gap + 1 : 0; j < i; ++j)
                if (!(law.skip && law.skip[j])) band += grid.term(i, j);
        }
    if (!isfinite(static_cast<double>(band))) return false;
    const long double sum = grid.total - band;
    if (!(grid.error_bound <= kGridBound * fabs(static_cast<double>(sum)))) return false;
    *total = sum > DBL_MAX ? INFINITY : sum < -DBL_MAX ? -INFINITY : static_cast<double>(sum);
    return true;
}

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

TailLaw law_of(SEXP law_arg) {
    if (TYPEOF(law_arg) != VECSXP) Rf_error("internal: the tail law must be a list");
    TailLaw law;
    memset(&law, 0, sizeof law);
    SEXP kind = element(law_arg, "kind");
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1) Rf_error("internal: tail law's kind");
    law.kind = strcmp(CHAR(STRING_ELT(kind, 0)), "kendall") == 0 ? Kind::kendall : Kind::score;
    law.p = int_arg(element(law_arg, "p"), "p");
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
        SEXP table = element(law_arg, "exact_table");
        if (!Rf_isNull(table)) {
            if (TYPEOF(table) != REALSXP || !(law.N0 >= 0) ||
                static_cast<double>(XLENGTH(table)) != law.N0 + 1)
                Rf_error("internal: tail law's 'exact_table' must hold N0 + 1 doubles");
            law.exact_table = REAL(table);
        }
    }
    law.skip = flags_element(law_arg, "skip", p);
    law.untied = flags_element(law_arg, "untied", p);
    law.untied_tail = NAN;
    if (law.untied) {
        SEXP u = element(law_arg, "untied_tail");
        if (!Rf_isNull(u)) law.untied_tail = real_element(law_arg, "untied_tail");
    }
    if (ISNA(law.untied_tail)) law.untied_tail = NAN;
    return law;
}

// Blocks of rows i in [gap, p) of about the same number of pairs, eight per
// thread: row[0..blocks], R_alloc'ed.
int row_blocks(int p, int gap, int64_t pairs, int threads, int **rows) {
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
    *rows = row;
    return blocks;
}

void init_rows_pass(TailPass &pass, const TailLaw &law, int gap, int *row, int blocks,
                    Progress *progress) {
    pass.law = law;
    pass.gap = gap;
    pass.row = row;
    pass.block_count = blocks;
    pass.ordered_folds = false;
    pass.progress = progress;
    pass.table = nullptr;
    pass.column_class = nullptr;
    pass.classes = 0;
    pass.interpolation = nullptr;
    pass.least = pass.most = nullptr;
    pass.refused = nullptr;
}

// ---- The range of s over the pairs without visiting every pair -----------------
//
// The least and greatest s over the scanned fitted pairs are those of a few
// pairs: with the columns sorted by a key that s follows (a score column's
// fourth power sum x, of which its moment factors are nearly affine; a tied
// column's t1), and cut into bins, each cell of two bins bounds the s of its
// pairs by interval arithmetic on the bins' ranges of the factors (U[, l], or
// t1, t2 and v), widened by far more than the rounding of any pair's sum.
// Only the cells whose bound reaches below the least s found so far (or above
// the greatest) are visited, pair by pair with the pairs' own scalars, the
// cells in the order of their bounds: the same least and greatest as
// visiting every pair (a minimum of doubles does not depend on the order,
// NaN never entering it, and a zero, whose sign could, leaves the answer
// to the visit of every pair).

constexpr double kRangeMargin = 1e-9;

struct Interval {
    double lo, hi;
};

inline Interval times(Interval a, Interval b) {
    const double p[4] = {a.lo * b.lo, a.lo * b.hi, a.hi * b.lo, a.hi * b.hi};
    Interval r = {p[0], p[0]};
    for (int k = 1; k < 4; ++k) r.lo = fmin(r.lo, p[k]), r.hi = fmax(r.hi, p[k]);
    return r;
}

// The pairs' least and greatest s by the cells; false where they do not
// apply (the caller visits every pair).
bool cell_ranges(const TailLaw &law, int gap, int coordinate, double *least, double *most) {
    const int p = law.p;
    const bool score = law.kind == Kind::score;
    const int F = score ? law.L : 3;  // factors per column
    if (score && (coordinate < 0 || coordinate >= law.L)) return false;
    if (!score && !(law.c1 > 0 && law.c2 > 0)) return false;
    auto factor = [&](int v, int l) {
        return score ? law.U[static_cast<size_t>(l) * p + v] : law.ties[static_cast<size_t>(l) * p + v];
    };
    int *column = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    int count = 0;
    for (int v = 0; v < p; ++v) {
        if (law.skip && law.skip[v]) continue;
        for (int l = 0; l < F; ++l)
            if (!isfinite(factor(v, l))) return false;
        if (!score && !(law.N0 - factor(v, 0) / 2 > 0)) return false;
        column[count++] = v;
    }
    if (count < 64) return false;
    const int key = score ? coordinate : 0;
    std::sort(column, column + count, [&](int a, int b) {
        const double x = factor(a, key), y = factor(b, key);
        return x < y || (x == y && a < b);
    });
    const int bins = count / 32 > 128 ? 128 : count / 32;
    int *start = reinterpret_cast<int *>(R_alloc(bins + 1, sizeof(int)));
    Interval *range = reinterpret_cast<Interval *>(R_alloc(static_cast<size_t>(bins) * F, sizeof(Interval)));
    for (int b = 0; b <= bins; ++b) start[b] = static_cast<int>(static_cast<int64_t>(count) * b / bins);
    for (int b = 0; b < bins; ++b)
        for (int l = 0; l < F; ++l) {
            Interval &r = range[static_cast<size_t>(b) * F + l];
            r.lo = INFINITY;
            r.hi = -INFINITY;
            for (int q = start[b]; q < start[b + 1]; ++q) {
                const double f = factor(column[q], l);
                r.lo = fmin(r.lo, f);
                r.hi = fmax(r.hi, f);
            }
        }
    // Each cell's bound on s.
    const int64_t cells = static_cast<int64_t>(bins) * (bins + 1) / 2;
    Interval *bound = reinterpret_cast<Interval *>(R_alloc(cells, sizeof(Interval)));
    int *cell_a = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    int *cell_b = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    for (int a = 0, c = 0; a < bins; ++a)
        for (int b = 0; b <= a; ++b, ++c) {
            const Interval *A = range + static_cast<size_t>(a) * F, *B = range + static_cast<size_t>(b) * F;
            Interval s = {0, 0};
            double scale = 0;
            if (score) {
                for (int l = 0; l < F; ++l) {
                    const Interval term = times({law.w[l], law.w[l]}, times(A[l], B[l]));
                    s.lo += term.lo;
                    s.hi += term.hi;
                    scale += fmax(fabs(term.lo), fabs(term.hi));
                }
            } else {
                // var_S = (base - v_i - v_j) / 18 + t2_i t2_j / c2 + t1_i t1_j / c1,
                // over (N0 - t1_i / 2)(N0 - t1_j / 2).
                const Interval t2 = times(A[1], B[1]), t1 = times(A[0], B[0]);
                const Interval var = {(law.base - A[2].hi - B[2].hi) / 18 + t2.lo / law.c2 + t1.lo / law.c1,
                                      (law.base - A[2].lo - B[2].lo) / 18 + t2.hi / law.c2 + t1.hi / law.c1};
                const Interval den = times({law.N0 - A[0].hi / 2, law.N0 - A[0].lo / 2},
                                           {law.N0 - B[0].hi / 2, law.N0 - B[0].lo / 2});
                if (!(den.lo > 0)) return false;
                s = times(var, {1 / den.hi, 1 / den.lo});
                scale = fmax(fabs(s.lo), fabs(s.hi));
            }
            const double margin = kRangeMargin * scale;
            bound[c] = {s.lo - margin, s.hi + margin};
            if (!(isfinite(bound[c].lo) && isfinite(bound[c].hi))) return false;
            cell_a[c] = a;
            cell_b[c] = b;
        }
    // The cells by their bounds, visited until no bound reaches past the
    // least (greatest) s found.
    int64_t *order = reinterpret_cast<int64_t *>(R_alloc(cells, sizeof(int64_t)));
    double lo = INFINITY, hi = -INFINITY;
    auto visit = [&](int64_t c) {
        const int a = cell_a[c], b = cell_b[c];
        for (int q = start[a]; q < start[a + 1]; ++q) {
            const int end = a == b ? q : start[b + 1];
            for (int r = start[b]; r < end; ++r) {
                const int i = column[q] > column[r] ? column[q] : column[r];
                const int j = column[q] > column[r] ? column[r] : column[q];
                if (i - j < gap || untied_pair(law, i, j)) continue;
                const double s = pair_scalar(law, i, j);
                if (s < lo) lo = s;
                if (s > hi) hi = s;
            }
        }
    };
    unsigned char *seen = reinterpret_cast<unsigned char *>(R_alloc(cells, 1));
    memset(seen, 0, cells);
    for (int64_t c = 0; c < cells; ++c) order[c] = c;
    std::sort(order, order + cells, [bound](int64_t x, int64_t y) { return bound[x].lo < bound[y].lo; });
    for (int64_t k = 0; k < cells && !(bound[order[k]].lo > lo); ++k) {
        visit(order[k]);
        seen[order[k]] = 1;
    }
    std::sort(order, order + cells, [bound](int64_t x, int64_t y) { return bound[x].hi > bound[y].hi; });
    for (int64_t k = 0; k < cells && !(bound[order[k]].hi < hi); ++k)
        if (!seen[order[k]]) visit(order[k]);
    if (lo == 0 || hi == 0) return false;
    *least = lo;
    *most = hi;
    return true;
}

// Least and greatest s per branch over the scanned fitted pairs, branch b
// at [b + 2] (t NaN: all at [0]; least > most where a branch has none).
void scalar_ranges(const TailLaw &law, int gap, double t, int threads, Progress *progress,
                   double lo[kBranches], double hi[kBranches]) {
    const int p = law.p;
    const int64_t pairs = p > gap ? TailPass::offset(p, gap) : 0;
    int *row;
    const int blocks = row_blocks(p, gap, pairs, threads, &row);
    const size_t cells = kBranches * static_cast<size_t>(p > 0 ? p : 1);
    double *least = reinterpret_cast<double *>(R_alloc(cells, sizeof(double)));
    double *most = reinterpret_cast<double *>(R_alloc(cells, sizeof(double)));
    for (size_t k = 0; k < cells; ++k) {
        least[k] = INFINITY;
        most[k] = -INFINITY;
    }
    TailPass pass;
    init_rows_pass(pass, law, gap, row, blocks, progress);
    pass.mode = TailPass::Mode::range;
    pass.t = &t;
    pass.branches.init(t, law.m2, law.r4, law.kind == Kind::score);
    pass.least = least;
    pass.most = most;
    raise_outcome(outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval)));
    for (int b = 0; b < kBranches; ++b) {
        lo[b] = INFINITY;
        hi[b] = -INFINITY;
        for (int i = 0; i < p; ++i) {
            const size_t at = static_cast<size_t>(b) * p + i;
            if (least[at] < lo[b]) lo[b] = least[at];
            if (most[at] > hi[b]) hi[b] = most[at];
        }
    }
}

}  // namespace

extern "C" SEXP tw_pair_tails(SEXP t, SEXP law_arg, SEXP min_gap, SEXP i_arg, SEXP j_arg,
                              SEXP threads_arg) {
    // The classes of columns whose tails are alike (optional):
    //   class: each column's class, 0-based; representative: a column of each.
    const TailLaw law = law_of(law_arg);
    const int gap = int_arg(min_gap, "min_gap") < 1 ? 1 : int_arg(min_gap, "min_gap");
    const int threads = int_arg(threads_arg, "threads");
    const bool sidak = Rf_isNull(i_arg);
    const int p = law.p;
    SEXP exact_arg = element(law_arg, "exact_sidak");
    const bool exact_sidak = TYPEOF(exact_arg) == LGLSXP && XLENGTH(exact_arg) == 1 &&
                             LOGICAL(exact_arg)[0] == TRUE;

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
    if (sidak && law.untied && isnan(law.untied_tail) && !isnan(REAL(t)[0]))
        Rf_error("internal: a Sidak total needs the untied pairs' tail");
    SEXP result = PROTECT(Rf_allocVector(REALSXP, sidak ? 1 : pairs));

    Progress progress;
    progress_init(&progress, false, 0);

    if (!sidak) {
        const int workers = tarnwick::runner_threads(threads, tarnwick::kMaxThreads);
        int64_t per_block = pairs / (8 * static_cast<int64_t>(workers));
        if (per_block < 256) per_block = 256;
        TailPass pass;
        init_rows_pass(pass, law, 1, nullptr, 0, &progress);
        pass.mode = TailPass::Mode::tails;
        pass.t = REAL(t);
        pass.out = REAL(result);
        pass.pair_i = INTEGER(i_arg);
        pass.pair_j = INTEGER(j_arg);
        pass.pairs = pairs;
        pass.chunk = per_block;
        pass.block_count = (pairs + per_block - 1) / per_block;
        raise_outcome(outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval)));
        UNPROTECT(1);
        return result;
    }

    int *row;
    const int blocks = row_blocks(p, gap, pairs, threads, &row);
    double *row_sums = reinterpret_cast<double *>(R_alloc(p > 0 ? p : 1, sizeof(double)));
    unsigned char *refused = reinterpret_cast<unsigned char *>(R_alloc(p > 0 ? p : 1, 1));
    memset(refused, 0, p > 0 ? p : 1);

    // Sidak with classes few enough that their table costs under an eighth
    // of the pairs.
    SEXP class_arg = element(law_arg, "class"), representative_arg = element(law_arg, "representative");
    double *table = nullptr;
    int classes = 0;
    if (TYPEOF(class_arg) == INTSXP && XLENGTH(class_arg) == p && TYPEOF(representative_arg) == INTSXP) {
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
            build.symmetric = law.kind == Kind::score;
            build.table = table;
            build.refused = reinterpret_cast<unsigned char *>(R_alloc(classes, 1));
            build.progress = &progress;
            build.block_count = classes;
            build.ordered_folds = false;
            raise_outcome(outcome_of(tarnwick::run_pass(build, threads, kCheckInterval)));
            for (int a = 0; a < classes; ++a)
                if (build.refused[a]) build.fill(a, false);
            if (build.symmetric)
                for (int a = 0; a < classes; ++a)
                    for (int b = 0; b < a; ++b)
                        table[static_cast<size_t>(b) * classes + a] = table[static_cast<size_t>(a) * classes + b];
        }
    }

    // Score pairs without a table: through the cells of their x's (`coordinate`:
    // the column of U holding each column's fourth power sum, 1-based).
    SEXP coordinate_arg = element(law_arg, "coordinate");
    if (!table && !exact_sidak && !isnan(REAL(t)[0]) && TYPEOF(coordinate_arg) == INTSXP &&
        XLENGTH(coordinate_arg) == 1) {
        double total;
        if (grid_sidak(law, gap, REAL(t)[0], INTEGER(coordinate_arg)[0] - 1, threads, &progress, &total)) {
            REAL(result)[0] = total;
            // On request (tests), which road the total took.
            SEXP report = element(law_arg, "report_cells");
            if (TYPEOF(report) == LGLSXP && XLENGTH(report) == 1 && LOGICAL(report)[0] == TRUE)
                Rf_setAttrib(result, Rf_install("cells"), Rf_ScalarLogical(TRUE));
            UNPROTECT(1);
            return result;
        }
    }

    // Without a table, the interpolants of each smooth branch over the span
    // of its pairs (built here, on the calling thread).
    Interpolation interpolation;
    interpolation.law = &law;
    interpolation.t = REAL(t)[0];
    interpolation.evaluations = 0;
    const bool interpolate = !table && !exact_sidak && !isnan(REAL(t)[0]);
    if (interpolate) {
        double lo[kBranches], hi[kBranches];
        scalar_ranges(law, gap, REAL(t)[0], threads, &progress, lo, hi);
        interpolation.plan(lo, hi, reinterpret_cast<Piece *>(R_alloc(kMaxPieces, sizeof(Piece))));
        interpolation.index(reinterpret_cast<int *>(R_alloc(Interpolation::kCells, sizeof(int))));
    }

    TailPass pass;
    init_rows_pass(pass, law, gap, row, blocks, &progress);
    pass.mode = TailPass::Mode::sidak;
    pass.column_class = table ? INTEGER(class_arg) : nullptr;
    pass.table = table;
    pass.classes = classes;
    pass.interpolation = interpolate ? &interpolation : nullptr;
    pass.t = REAL(t);
    pass.out = row_sums;
    pass.refused = refused;
    raise_outcome(outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval)));
    // Rows with a call a worker declined, summed again here.
    double *s = nullptr;
    for (int i = row[0]; i < p; ++i)
        if (refused[i]) {
            if (!s) s = reinterpret_cast<double *>(R_alloc(p, sizeof(double)));
            pass.sidak_row(i, s, false);
        }
    double total = 0;
    for (int i = row[0]; i < p; ++i) total = total + row_sums[i];
    REAL(result)[0] = total;
    UNPROTECT(1);
    return result;
}

// The least and greatest moment s (E r^4 of score pairs, E r^2 of tau-b
// pairs) over the scanned pairs with a fitted tail: c(least, greatest), or
// c(Inf, -Inf) without one.
// Through the cells (cell_ranges) unless the law asks for every pair
// (`exact_range`, for tests) or has no key for them; `coordinate` is as for
// tw_pair_tails.
extern "C" SEXP tw_fitted_tail_range(SEXP law_arg, SEXP min_gap, SEXP threads_arg) {
    const TailLaw law = law_of(law_arg);
    const int gap = int_arg(min_gap, "min_gap") < 1 ? 1 : int_arg(min_gap, "min_gap");
    const int threads = int_arg(threads_arg, "threads");
    Progress progress;
    progress_init(&progress, false, 0);
    double lo[kBranches], hi[kBranches];
    SEXP exact_arg = element(law_arg, "exact_range"), coordinate_arg = element(law_arg, "coordinate");
    const bool every_pair = TYPEOF(exact_arg) == LGLSXP && XLENGTH(exact_arg) == 1 && LOGICAL(exact_arg)[0] == TRUE;
    const int coordinate = TYPEOF(coordinate_arg) == INTSXP && XLENGTH(coordinate_arg) == 1
                               ? INTEGER(coordinate_arg)[0] - 1 : -1;
    const bool by_cells = !every_pair && cell_ranges(law, gap, coordinate, &lo[0], &hi[0]);
    if (!by_cells) scalar_ranges(law, gap, NAN, threads, &progress, lo, hi);
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(result)[0] = lo[0];
    REAL(result)[1] = hi[0];
    // On request (tests), whether the cells gave the range.
    SEXP report = element(law_arg, "report_cells");
    if (by_cells && TYPEOF(report) == LGLSXP && XLENGTH(report) == 1 && LOGICAL(report)[0] == TRUE)
        Rf_setAttrib(result, Rf_install("cells"), Rf_ScalarLogical(TRUE));
    UNPROTECT(1);
    return result;
}

// ---- Pairs with a two-valued column --------------------------------------------
//
// The exact tails of R/null_laws.R's two_valued_laws, with their bits, and
// their Sidak sum over the scanned pairs with a two-valued column in the
// order of R's pairs_touching (by row, then column), as R's
// sum(log1p(-tail)): one long double running sum.  A pair (i, j) takes its
// two-valued column a (i if both are) with k rows at its larger value, and
// the other column b's scores on a grid of whole numbers w
// (whole_number_grid); its r is affine in the sum of w over a random
// k-subset of the rows, whose law subset_sum_law counts.  A law is shared,
// as R's cache shares it, by the pairs of one k and one other column, or of
// one k and any untied column, or of one k and any two-valued column of the
// same count; R builds each shared law from the first pair in that order
// that needs it, and so does this.  The counts of one column for several k
// come from one table: a count for j elements and sum s is the same
// sequence of additions in any table with at least j rows and s + 1
// columns.  Pairs without a grid, or whose law is beyond R's budget, take
// the fitted tail.
namespace {

constexpr double kSubsetBudget = 5e7;

// R's mean() of doubles: a long double sum, divided, and corrected once.
double r_mean(const double *x, int n) {
    long double s = 0;
    for (int k = 0; k < n; ++k) s += x[k];
    s /= n;
    if (isfinite(static_cast<double>(s))) {
        long double t = 0;
        for (int k = 0; k < n; ++k) t += x[k] - s;
        s += t / n;
    }
    return static_cast<double>(s);
}

double r_sum(const double *x, int n) {
    long double s = 0;
    for (int k = 0; k < n; ++k) s += x[k];
    return s > DBL_MAX ? INFINITY : s < -DBL_MAX ? -INFINITY : static_cast<double>(s);
}

struct WholeGrid {
    double *w;  // null: no grid
    double top;  // max(w)
    double unit;
};

// whole_number_grid of one column of n finite values (`distinct` of them),
// into w.
WholeGrid whole_grid(const double *x, int n, int distinct, double *w) {
    WholeGrid g = {nullptr, 0, 0};
    double lo = x[0], hi = x[0];
    for (int k = 1; k < n; ++k) {
        lo = fmin(lo, x[k]);
        hi = fmax(hi, x[k]);
    }
    if (distinct == 2) {
        for (int k = 0; k < n; ++k) w[k] = x[k] == hi ? 1 : 0;
        g.w = w;
        g.top = 1;
        g.unit = hi - lo;
        return g;
    }
    for (double unit : {1.0, 0.5}) {
        double M = 1;
        for (int k = 0; k < n; ++k) M = fmax(M, (x[k] - lo) / unit);
        bool whole = M <= 4.0 * n;
        for (int k = 0; whole && k < n; ++k) {
            const double v = (x[k] - lo) / unit;
            whole = fabs(v - nearbyint(v)) <= 1e-9 * M;
        }
        if (!whole) continue;
        g.top = 0;
        for (int k = 0; k < n; ++k) {
            w[k] = nearbyint((x[k] - lo) / unit);
            g.top = fmax(g.top, w[k]);
        }
        g.w = w;
        g.unit = unit;
        return g;
    }
    return g;
}

// One subset-sum law: its r^2 values in increasing order (ties in the
// order of the sums) and P(r^2 >= value) at each, as discrete_upper forms
// them; count 0 where the law is beyond the budget (the fitted tail).
struct SubsetLaw {
    int column, k;
    int count;
    size_t at;  // r2 at arena[at], the tails at arena[at + count]
    const double *r2, *upper;
};

// The laws' values and tails, one after another (malloc'ed, grown by
// doubling).
struct Arena {
    double *data = nullptr;
    size_t size = 0, capacity = 0;
    bool take(size_t more) {
        if (size + more <= capacity) return true;
        size_t want = capacity ? capacity : 4096;
        while (want < size + more) want *= 2;
        double *grown = static_cast<double *>(realloc(data, want * sizeof(double)));
        if (!grown) return false;
        data = grown;
        capacity = want;
        return true;
    }
};

// The laws of the jobs `job[0..m)`, all of column b, from one table, into
// the arena.
bool build_column_laws(const double *w, double top, int n, SubsetLaw *job, int m, Arena *arena) {
    int J = 0;
    for (int q = 0; q < m; ++q) {
        const int k = job[q].k;
        const int j_max = k > n - k ? n - k : k;
        const double width = j_max * top + 1;
        job[q].count = -1;
        if ((j_max + 1) * width * n > kSubsetBudget) job[q].count = 0;
        else if (j_max > J) J = j_max;
    }
    const size_t W = static_cast<size_t>(J * top + 1);
    double *count = static_cast<double *>(calloc((J + 1) * W, sizeof(double)));
    if (!count) return false;
    count[0] = 1;
    // After e elements, row j is zero beyond the sum of the e elements, beyond
    // j times the largest element, and for j > e: the additions of those
    // zeros are left out, which leaves every count as it is (no count is -0).
    double reach = 0;
    if (J > 0)
        for (int e = 0; e < n; ++e) {
            const size_t v = static_cast<size_t>(w[e]);
            reach += w[e];
            for (int j = e + 1 < J ? e + 1 : J; j >= 1; --j) {
                const double last = fmin(fmin(reach, j * top), static_cast<double>(W) - 1);
                const size_t end = static_cast<size_t>(last) + 1;
                double *__restrict to = count + j * W;
                const double *__restrict from = count + (j - 1) * W;
                for (size_t s = v; s < end; ++s) to[s] = to[s] + from[s - v];
            }
        }
    const double total = r_sum(w, n), mean = r_mean(w, n);
    // Scratch: n squares, and per law W values, probabilities and positions.
    double *d2 = static_cast<double *>(malloc(sizeof(double) * ((n > 0 ? n : 1) + 2 * W) + sizeof(int) * W));
    if (!d2) {
        free(count);
        return false;
    }
    double *r2 = d2 + (n > 0 ? n : 1), *prob = r2 + W;
    int *o = reinterpret_cast<int *>(prob + W);
    for (int e = 0; e < n; ++e) d2[e] = (w[e] - mean) * (w[e] - mean);
    const double spread = r_sum(d2, n);
    bool ok = true;
    for (int q = 0; q < m && ok; ++q) {
        SubsetLaw &law = job[q];
        if (law.count == 0) continue;
        const int k = law.k;
        const bool complement = k > n - k;
        const int j_max = complement ? n - k : k;
        const size_t width = static_cast<size_t>(j_max * top + 1);
        const double *ways = count + j_max * W;
        int reached = 0;
        long double sum_ways = 0;
        for (size_t s = 0; s < width; ++s)
            if (ways[s] > 0) {
                ++reached;
                sum_ways += ways[s];
            }
        const double all = static_cast<double>(sum_ways);
        const double scale = sqrt(static_cast<double>(k * (n - k)) / n * spread);
        const double shift = k * mean;
        int at = 0;
        for (size_t s = 0; s < width; ++s)
            if (ways[s] > 0) {
                const double sum = complement ? total - static_cast<double>(s) : static_cast<double>(s);
                const double r = (sum - shift) / scale;
                r2[at] = r * r;
                if (isnan(r2[at])) ok = false;
                prob[at] = ways[s] / all;
                o[at] = at;
                ++at;
            }
        if (!ok) break;
        // order(): ascending, ties in the order of the sums.
        std::sort(o, o + reached, [r2](int a, int b) { return r2[a] < r2[b] || (r2[a] == r2[b] && a < b); });
        if (!arena->take(2 * static_cast<size_t>(reached))) {
            ok = false;
            break;
        }
        law.at = arena->size;
        arena->size += 2 * static_cast<size_t>(reached);
        double *sorted = arena->data + law.at, *upper = sorted + reached;
        long double run = 0;
        for (int q2 = reached - 1; q2 >= 0; --q2) {
            run += prob[o[q2]];
            upper[q2] = static_cast<double>(run);
            sorted[q2] = r2[o[q2]];
        }
        law.count = reached;
    }
    free(d2);
    free(count);
    return ok;
}

// The laws of each column's jobs, one column per block, each into its own
// arena (plain memory only: the tables are malloc'ed, and a failed one
// flags its block).
struct ColumnLawPass final : UnfoldedPass {
    const WholeGrid *grid;
    int n;
    SubsetLaw *jobs;         // by column
    const int *group_start;  // each column's first job
    Arena *arenas;
    unsigned char *failed;
    bool compute(int, int64_t b, int) override {
        const int first = group_start[b], count = group_start[b + 1] - first;
        const WholeGrid &g = grid[jobs[first].column];
        failed[b] = !build_column_laws(g.w, g.top, n, jobs + first, count, &arenas[b]);
        return true;
    }
};

// discrete_upper of one law at t.
double subset_upper(const SubsetLaw &law, double t) {
    const double x = t * (1 - 1e-9) - 1e-12;
    if (isnan(x)) return NAN;
    // findInterval: the number of values <= x.
    const int k = static_cast<int>(std::upper_bound(law.r2, law.r2 + law.count, x) - law.r2);
    const double out = k < law.count ? law.upper[k] : 0;
    return out > 1 ? 1 : out;
}

}  // namespace

// S: the score columns (n x p); distinct: their numbers of distinct values;
// two: the two-valued columns; t, law (the score law's native description),
// min_gap, scale (NULL, or tau-b's factors of r^2), threads.  The Sidak sum of the scanned pairs with a two-valued column, or
// NULL where this does not apply (a non-finite score).
extern "C" SEXP tw_two_valued_sidak(SEXP S, SEXP distinct_arg, SEXP two_arg, SEXP t_arg, SEXP law_arg,
                                    SEXP min_gap, SEXP scale_arg, SEXP threads_arg) {
    const TailLaw law = law_of(law_arg);
    if (law.kind != Kind::score) Rf_error("internal: two-valued tails need a score law");
    const int gap = int_arg(min_gap, "min_gap") < 1 ? 1 : int_arg(min_gap, "min_gap");
    if (TYPEOF(S) != REALSXP || !Rf_isMatrix(S)) Rf_error("internal: 'S' must be a double matrix");
    const int n = Rf_nrows(S), p = Rf_ncols(S);
    if (p != law.p || TYPEOF(distinct_arg) != INTSXP || XLENGTH(distinct_arg) != p ||
        TYPEOF(t_arg) != REALSXP || XLENGTH(t_arg) != 1)
        Rf_error("internal: two-valued tails' arguments");
    if (TYPEOF(two_arg) != LGLSXP || XLENGTH(two_arg) != p) Rf_error("internal: 'two' must be p flags");
    const int *is_two = LOGICAL(two_arg);
    const int *distinct = INTEGER(distinct_arg);
    const int threads = int_arg(threads_arg, "threads");
    Progress progress;
    progress_init(&progress, false, 0);
    const double t0 = REAL(t_arg)[0];
    // scale (tau-b): each pair's tail is taken at t / scale[c], c its column i
    // unless j is two-valued, then j (kendall_law's scale2).
    if (!Rf_isNull(scale_arg) && (TYPEOF(scale_arg) != REALSXP || XLENGTH(scale_arg) != p))
        Rf_error("internal: 'scale' must be p doubles");
    const double *scale = Rf_isNull(scale_arg) ? nullptr : REAL(scale_arg);
    const double *x = REAL(S);
    for (R_xlen_t e = 0; e < XLENGTH(S); ++e)
        if (!isfinite(x[e])) return R_NilValue;
    if (n < 2) return R_NilValue;

    WholeGrid *grid = reinterpret_cast<WholeGrid *>(R_alloc(p > 0 ? p : 1, sizeof(WholeGrid)));
    int *larger = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    bool *untied = reinterpret_cast<bool *>(R_alloc(p > 0 ? p : 1, sizeof(bool)));
    double *grid_values = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(n) * (p > 0 ? p : 1), sizeof(double)));
    for (int v = 0; v < p; ++v) {
        const double *col = x + static_cast<size_t>(v) * n;
        grid[v] = whole_grid(col, n, distinct[v], grid_values + static_cast<size_t>(v) * n);
        untied[v] = distinct[v] == n && grid[v].w && grid[v].unit == 1 && grid[v].top == n - 1;
        larger[v] = 0;
        if (is_two[v] == TRUE) {
            double hi = col[0];
            for (int k = 1; k < n; ++k) hi = fmax(hi, col[k]);
            for (int k = 0; k < n; ++k) larger[v] += col[k] == hi;
        }
    }
    // The laws, in the order R's cache first needs them: a pair's law is
    // job[law_of_pair], shared per key.
    int *two_columns = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    int twos = 0;
    for (int v = 0; v < p; ++v)
        if (is_two[v] == TRUE) two_columns[twos++] = v;
    // Keys: (k, column) per column; (k) for untied columns; (k, count of
    // ones) for two-valued ones.  Looked up in tables indexed by k.
    int *by_column = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n + 1) * p, sizeof(int)));
    int *by_untied = reinterpret_cast<int *>(R_alloc(n + 1, sizeof(int)));
    int *by_ones = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n + 1) * (n + 1), sizeof(int)));
    for (size_t e = 0; e < static_cast<size_t>(n + 1) * p; ++e) by_column[e] = -1;
    for (int e = 0; e <= n; ++e) by_untied[e] = -1;
    for (size_t e = 0; e < static_cast<size_t>(n + 1) * (n + 1); ++e) by_ones[e] = -1;
    size_t jobs_cap = 1024;
    SubsetLaw *jobs = static_cast<SubsetLaw *>(malloc(jobs_cap * sizeof(SubsetLaw)));
    int jobs_count = 0;
    bool ok = jobs != nullptr;
    auto job_of = [&](int a, int b) -> int {
        const int k = larger[a];
        int *slot;
        if (is_two[b] == TRUE) slot = &by_ones[static_cast<size_t>(k) * (n + 1) + static_cast<int>(r_sum(grid[b].w, n))];
        else if (untied[b]) slot = &by_untied[k];
        else slot = &by_column[static_cast<size_t>(b) * (n + 1) + k];
        if (*slot < 0) {
            if (static_cast<size_t>(jobs_count) == jobs_cap) {
                jobs_cap *= 2;
                SubsetLaw *more = static_cast<SubsetLaw *>(realloc(jobs, jobs_cap * sizeof(SubsetLaw)));
                if (!more) {
                    ok = false;
                    return -1;
                }
                jobs = more;
            }
            jobs[jobs_count] = SubsetLaw{b, k, 0, 0, nullptr, nullptr};
            *slot = jobs_count++;
        }
        return *slot;
    };
    // The scanned pairs with a two-valued column, by row then column
    // (0-based i > j, i - j >= gap).
    auto for_each_pair = [&](auto &&visit) {
        for (int i = gap; i < p && ok; ++i) {
            if (is_two[i] == TRUE) {
                for (int j = 0; j <= i - gap; ++j) visit(i, j);
            } else {
                for (int q = 0; q < twos && two_columns[q] <= i - gap; ++q) visit(i, two_columns[q]);
            }
        }
    };
    for_each_pair([&](int i, int j) {
        const int a = is_two[i] == TRUE ? i : j, b = a == i ? j : i;
        if (grid[b].w) job_of(a, b);
    });
    // Each column's jobs from one table, the columns on the call's threads
    // (each into its own arena).
    Arena *arenas = nullptr;
    int groups = 0;
    if (ok && jobs_count > 0) {
        int *order = reinterpret_cast<int *>(R_alloc(jobs_count, sizeof(int)));
        for (int q = 0; q < jobs_count; ++q) order[q] = q;
        // By column, then in the order the jobs were made (std::sort with
        // the index as tie-break: stable_sort would take a C++ runtime's
        // heap buffer, which the package's libraries do not link).
        std::sort(order, order + jobs_count, [jobs](int a, int b) {
            return jobs[a].column < jobs[b].column || (jobs[a].column == jobs[b].column && a < b);
        });
        SubsetLaw *sorted = static_cast<SubsetLaw *>(malloc(jobs_count * sizeof(SubsetLaw)));
        ok = sorted != nullptr;
        for (int q = 0; ok && q < jobs_count; ++q) sorted[q] = jobs[order[q]];
        int *group_start = reinterpret_cast<int *>(R_alloc(jobs_count + 1, sizeof(int)));
        for (int q = 0; ok && q < jobs_count; ++q)
            if (q == 0 || sorted[q].column != sorted[q - 1].column) group_start[groups++] = q;
        group_start[groups] = jobs_count;
        arenas = ok ? static_cast<Arena *>(calloc(groups, sizeof(Arena))) : nullptr;
        ok = ok && arenas != nullptr;
        if (ok) {
            ColumnLawPass pass;
            pass.grid = grid;
            pass.n = n;
            pass.jobs = sorted;
            pass.group_start = group_start;
            pass.arenas = arenas;
            pass.failed = reinterpret_cast<unsigned char *>(R_alloc(groups, 1));
            memset(pass.failed, 0, groups);
            pass.progress = &progress;
            pass.block_count = groups;
            pass.ordered_folds = false;
            const Outcome outcome = outcome_of(tarnwick::run_pass(pass, threads, kCheckInterval));
            if (outcome != Outcome::done) {
                for (int k = 0; k < groups; ++k) free(arenas[k].data);
                free(arenas);
                free(sorted);
                free(jobs);
                raise_outcome(outcome);
            }
            for (int k = 0; k < groups; ++k) ok = ok && !pass.failed[k];
        }
        for (int k = 0; ok && k < groups; ++k)
            for (int q = group_start[k]; q < group_start[k + 1]; ++q) {
                SubsetLaw &law = sorted[q];
                if (law.count > 0) {
                    law.r2 = arenas[k].data + law.at;
                    law.upper = law.r2 + law.count;
                }
            }
        for (int q = 0; ok && q < jobs_count; ++q) jobs[order[q]] = sorted[q];
        free(sorted);
    }
    long double sum = 0;
    for_each_pair([&](int i, int j) {
        const int a = is_two[i] == TRUE ? i : j, b = a == i ? j : i;
        const double t = scale ? t0 / scale[is_two[j] == TRUE ? i : j] : t0;
        double tail;
        const int q = grid[b].w ? job_of(a, b) : -1;
        if (q >= 0 && jobs[q].count > 0) tail = subset_upper(jobs[q], t);
        else tail = fitted_tail(law, t, pair_scalar(law, i, j), nullptr);
        sum += log1p(-tail);
    });
    free(jobs);
    for (int k = 0; arenas && k < groups; ++k) free(arenas[k].data);
    free(arenas);
    if (!ok) return R_NilValue;
    const double out = sum > DBL_MAX ? INFINITY : sum < -DBL_MAX ? -INFINITY : static_cast<double>(sum);
    return Rf_ScalarReal(out);
}

// mean(mean_sq(i, j)) over the scanned pairs of a tau-b law (kendall_law's
// coefficient_variance) with the bits of R's mean(): a long double sum in
// the pairs' order (row by row), divided by their number, and corrected
// once by the long double sum of the differences.  A pair's E r^2 depends
// only on the two columns' tie counts, so columns of equal counts share a
// class and their pairs' values come from a table of the classes.
extern "C" SEXP tw_kendall_mean_square(SEXP law_arg, SEXP min_gap) {
    const TailLaw law = law_of(law_arg);
    if (law.kind != Kind::kendall) Rf_error("internal: a tau-b law is needed");
    const int gap = int_arg(min_gap, "min_gap") < 1 ? 1 : int_arg(min_gap, "min_gap");
    const int p = law.p;
    const double *t1 = law.ties, *t2 = law.ties + p, *v = law.ties + 2 * static_cast<size_t>(p);
    int *order = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    int *column_class = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    for (int c = 0; c < p; ++c) order[c] = c;
    auto key_less = [&](int a, int b) {
        if (t1[a] != t1[b]) return t1[a] < t1[b];
        if (t2[a] != t2[b]) return t2[a] < t2[b];
        return v[a] < v[b];
    };
    std::sort(order, order + p, [&](int a, int b) { return key_less(a, b) || (!key_less(b, a) && a < b); });
    int classes = 0;
    int *representative = reinterpret_cast<int *>(R_alloc(p > 0 ? p : 1, sizeof(int)));
    for (int q = 0; q < p; ++q) {
        const int c = order[q];
        // Equal tie counts, bit for bit.
        if (q == 0 || !(same_bits(t1[c], t1[order[q - 1]]) && same_bits(t2[c], t2[order[q - 1]]) &&
                        same_bits(v[c], v[order[q - 1]])))
            representative[classes++] = c;
        column_class[c] = classes - 1;
    }
    const int64_t pairs = p > gap ? TailPass::offset(p, gap) : 0;
    double *table = nullptr;
    if (static_cast<double>(classes) * classes <= static_cast<double>(pairs) / 4) {
        table = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(classes) * classes, sizeof(double)));
        for (int a = 0; a < classes; ++a)
            for (int b = 0; b < classes; ++b)
                table[static_cast<size_t>(a) * classes + b] = pair_scalar(law, representative[a], representative[b]);
    }
    auto value = [&](int i, int j) {
        return table ? table[static_cast<size_t>(column_class[i]) * classes + column_class[j]]
                     : pair_scalar(law, i, j);
    };
    long double s = 0;
    for (int i = gap; i < p; ++i)
        for (int j = 0; j <= i - gap; ++j) s += value(i, j);
    s /= static_cast<long double>(pairs);
    if (isfinite(static_cast<double>(s))) {
        long double t = 0;
        for (int i = gap; i < p; ++i)
            for (int j = 0; j <= i - gap; ++j) t += value(i, j) - s;
        s += t / static_cast<long double>(pairs);
    }
    return Rf_ScalarReal(static_cast<double>(s));
}
