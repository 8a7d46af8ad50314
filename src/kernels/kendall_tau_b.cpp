// Kendall's tau-b: see kendall_tau_b.h.
//
// Three exact counts of S, chosen per pair of variables:
//   - pair bits (both variables countable, kendall_count.cpp): with g_v and
//     s_v the "greater" and "less" bits of variable v over the observation
//     pairs (a tie sets neither), C = |g_i & g_j| + |s_i & s_j| and
//     D = |g_i & s_j| + |s_i & g_j|.  Every pair is concordant, discordant or
//     tied in at least one variable, so C + D = n0 - n_i - n_j + n_ij with
//     n_ij the pairs tied in both, and S = C - D.  When one of the two has no
//     tie, n_ij = 0 and S = n0 - n_i - n_j - 2 D: the one count of tau-a.
//     Only pairs of two tied variables count C as well.
//   - merge sort (the same variables, sort orders): the observations in the
//     order of variable i, ties of i ordered by variable j's rank.  The strict
//     inversions of j's ranks are then exactly D (a pair tied in i is in
//     rising j order, so it never inverts), and n_ij is counted from the
//     equal ranks inside each tie of i: S = n0 - n_i - n_j + n_ij - 2 D.
//   - direct comparison of every observation pair, for the rest.
// A countable variable holds no NaN; pairs with a NaN are NaN whatever the
// count.
#include "kernels/kendall_tau_b.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "kernels/bit_exact.h"
#include "kernels/pair_counts.h"

namespace tarnwick {
namespace {

TARNWICK_INLINE int sign_of(double a, double b) { return (a > b) - (a < b); }

// S in lanes of comparisons: each lane keeps its own concordant and
// discordant counts (a true comparison is -1 in its lane).
template <typename V, typename M>
TARNWICK_INLINE int64_t score_by_comparison(const double *x, const double *y, int n) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    M concordant = M{}, discordant = M{};
    int64_t tail = 0;
    for (int i = 1; i < n; ++i) {
        const V xi = V{} + x[i], yi = V{} + y[i];
        int j = 0;
        for (; j + L <= i; j += L) {
            V xa, ya;
            memcpy(&xa, x + j, sizeof(V));
            memcpy(&ya, y + j, sizeof(V));
            const M gx = reinterpret_cast<M>(xi > xa), lx = reinterpret_cast<M>(xi < xa);
            const M gy = reinterpret_cast<M>(yi > ya), ly = reinterpret_cast<M>(yi < ya);
            concordant += (gx & gy) | (lx & ly);
            discordant += (gx & ly) | (lx & gy);
        }
        for (; j < i; ++j) tail += sign_of(x[i], x[j]) * sign_of(y[i], y[j]);
    }
    int64_t s = tail;
    for (int l = 0; l < L; ++l) s += discordant[l] - concordant[l];
    return s;
}

#define TARNWICK_TAU_B_KERNELS(NAME, ATTRIBUTE, TRAITS)                                     \
    ATTRIBUTE int64_t score_by_comparison_##NAME(const double *x, const double *y, int n) { \
        return score_by_comparison<TRAITS::wide, TRAITS::wide_mask>(x, y, n);               \
    }
TARNWICK_FOR_EACH_TARGET(TARNWICK_TAU_B_KERNELS)
#undef TARNWICK_TAU_B_KERNELS

TARNWICK_INLINE bool has_state(const TauBPrepared *t, int i, int j) {
    return t->kendall.countable[i] && t->kendall.countable[j];
}

TARNWICK_INLINE bool with_nan(const TauBPrepared *t, int i, int j) {
    return t->has_nan[i] || t->has_nan[j];
}

double direct_pair(const TauBPrepared *t, int i, int j) {
    const KendallPrepared &k = t->kendall;
    return tau_b_from_score(tau_b_score_direct(k.rows[i], k.rows[j], k.n, k.target), k.n,
                            t->tied_pairs[i], t->tied_pairs[j]);
}

// One pair by merge sort, in scratch of 2n words.
double sorted_pair(const TauBPrepared *t, int i, int j, uint32_t *scratch) {
    if (with_nan(t, i, j)) return NAN;
    if (!has_state(t, i, j)) return direct_pair(t, i, j);
    const KendallPrepared &k = t->kendall;
    const int n = k.n;
    const size_t un = static_cast<size_t>(n);
    const uint32_t *order = k.order + static_cast<size_t>(i) * un;
    const uint32_t *rank_i = k.rank + static_cast<size_t>(i) * un;
    const uint32_t *rank_j = k.rank + static_cast<size_t>(j) * un;
    uint32_t *sequence = scratch, *spare = scratch + un;
    for (int a = 0; a < n; ++a) sequence[a] = rank_j[order[a]];
    int64_t joint = 0;
    if (t->tied_pairs[i] > 0 && t->tied_pairs[j] > 0) {
        int start = 0;
        for (int a = 1; a <= n; ++a)
            if (a == n || rank_i[order[a]] != rank_i[order[start]]) {
                if (a - start > 1) {
                    std::sort(sequence + start, sequence + a);
                    int64_t run = 1;
                    for (int b = start + 1; b <= a; ++b)
                        if (b < a && sequence[b] == sequence[b - 1]) {
                            ++run;
                        } else {
                            joint += run * (run - 1) / 2;
                            run = 1;
                        }
                }
                start = a;
            }
    } else if (t->tied_pairs[i] > 0) {  // no joint ties: order within ties of i only
        int start = 0;
        for (int a = 1; a <= n; ++a)
            if (a == n || rank_i[order[a]] != rank_i[order[start]]) {
                if (a - start > 1) std::sort(sequence + start, sequence + a);
                start = a;
            }
    }
    const int64_t discordant = static_cast<int64_t>(kendall_strict_inversions(sequence, spare, n));
    const int64_t score =
        observation_pairs(n) - t->tied_pairs[i] - t->tied_pairs[j] + joint - 2 * discordant;
    return tau_b_from_score(score, n, t->tied_pairs[i], t->tied_pairs[j]);
}

}  // namespace

double tau_b_from_score(int64_t score, int n, int64_t tied_x, int64_t tied_y) {
    if (tied_x == 0 && tied_y == 0) return kendall_from_score(score, n);
    const int64_t n0 = observation_pairs(n);
    return static_cast<double>(score) /
           sqrt(static_cast<double>(n0 - tied_x) * static_cast<double>(n0 - tied_y));
}

int64_t tau_b_score_direct(const double *x, const double *y, int n, Target target) {
    if (n < 2) return 0;
    return TARNWICK_DISPATCH(target, score_by_comparison_, (x, y, n));
}

bool has_nan_value(const double *x, int n) {
    for (int a = 0; a < n; ++a)
        if (x[a] != x[a]) return true;
    return false;
}

int64_t tied_pairs_of(const double *x, int n, double *sorted) {
    if (n < 2) return 0;
    memcpy(sorted, x, static_cast<size_t>(n) * sizeof(double));
    std::sort(sorted, sorted + n);
    int64_t tied = 0, run = 1;
    for (int a = 1; a <= n; ++a)
        if (a < n && sorted[a] == sorted[a - 1]) {
            ++run;
        } else {
            tied += run * (run - 1) / 2;
            run = 1;
        }
    return tied;
}

double tau_b_direct(const double *x, const double *y, int n, Target target) {
    if (has_nan_value(x, n) || has_nan_value(y, n)) return NAN;
    int64_t tied_x = 0, tied_y = 0;
    for (int a = 1; a < n; ++a)
        for (int b = 0; b < a; ++b) {
            tied_x += x[a] == x[b];
            tied_y += y[a] == y[b];
        }
    return tau_b_from_score(tau_b_score_direct(x, y, n, target), n, tied_x, tied_y);
}

void tau_b_block(const TauBPrepared *t, int i_first, int i_end, int min_gap, double *tau,
                 uint32_t *scratch, ChunkStop *stop) {
    const KendallPrepared &k = t->kendall;
    const double rows = i_end > i_first ? static_cast<double>(i_end - i_first) : 1.0;
    if (k.method != KendallMethod::pair_bits) {
        for (int i = i_first; i < i_end; ++i) {
            if (i > i_first && chunk_stop(stop, (i - i_first) / rows)) return;
            const int columns = i - min_gap + 1;
            for (int j = 0; j < columns; ++j) tau[j] = sorted_pair(t, i, j, scratch);
            if (columns > 0) tau += columns;
        }
        return;
    }
    // kendall_count_group leaves C - D in the cells of two tied variables'
    // pairs, D in the others' counted by bits.
    const int n = k.n;
    const int64_t n0 = observation_pairs(n);
    for (int g_first = i_first; g_first < i_end; g_first += kKendallGroupRows) {
        const int g_end = g_first + kKendallGroupRows < i_end ? g_first + kKendallGroupRows : i_end;
        if (g_first > i_first && chunk_stop(stop, (g_first - i_first) / rows)) return;
        kendall_count_group(&k, g_first, g_end, min_gap, t->tied_pairs, tau);
        // Each cell read as its count before it is written.
        for (int i = g_first; i < g_end; ++i) {
            const int columns = i - min_gap + 1;
            for (int j = 0; j < columns; ++j) {
                const int64_t tied_i = t->tied_pairs[i], tied_j = t->tied_pairs[j];
                if (with_nan(t, i, j)) {
                    tau[j] = NAN;
                } else if (has_state(t, i, j)) {
                    int64_t count;
                    memcpy(&count, tau + j, sizeof count);
                    const int64_t score = tied_i > 0 && tied_j > 0
                                              ? count
                                              : n0 - tied_i - tied_j - 2 * count;
                    tau[j] = tau_b_from_score(score, n, tied_i, tied_j);
                } else {
                    tau[j] = direct_pair(t, i, j);
                }
            }
            if (columns > 0) tau += columns;
        }
    }
}

}  // namespace tarnwick
