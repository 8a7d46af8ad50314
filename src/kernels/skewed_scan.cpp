// The skewed fused scan: see skewed_scan.h.
//
// Products round as the scalar ones do and no target enables "fma"; every
// sum adds its terms in its order, so every target gives the same bits.
#include "kernels/skewed_scan.h"

#include <string.h>

#include "kernels/bit_exact.h"
#include "kernels/vector_target.h"

namespace tarnwick {
namespace dcov {
namespace {

// The lane moves of the scan, for two, four and eight lanes, each writing
// its result through r (no vector passes by value: with and without AVX such
// a call has different conventions, and these are compiled both ways):
//   enter_low(r, in, current) = [in[0], current[0 .. L-2]];
//   rotate_down(r, in) = [in[1 .. L-1], in[0]];
//   leave(r, out, current) = [out[1 .. L-1], current[L-1]].
// r may be one of the operands.
#if defined(__clang__)
#define SKEWED_SHUFFLE(I, a, b, ...) __builtin_shufflevector((a), (b), __VA_ARGS__)
#else
#define SKEWED_SHUFFLE(I, a, b, ...) __builtin_shuffle((a), (b), I{__VA_ARGS__})
#endif
#define SKEWED_MOVES(V, I, ENTER, ROTATE, LEAVE)                                           \
    TARNWICK_INLINE void enter_low(V &r, const V &in, const V &current) {                  \
        r = SKEWED_SHUFFLE(I, in, current, ENTER);                                          \
    }                                                                                       \
    TARNWICK_INLINE void rotate_down(V &r, const V &in) {                                  \
        r = SKEWED_SHUFFLE(I, in, in, ROTATE);                                              \
    }                                                                                       \
    TARNWICK_INLINE void leave(V &r, const V &out, const V &current) {                     \
        r = SKEWED_SHUFFLE(I, out, current, LEAVE);                                         \
    }
#define SKEWED_LIST(...) __VA_ARGS__
SKEWED_MOVES(double2, int2x64, SKEWED_LIST(0, 2), SKEWED_LIST(1, 0), SKEWED_LIST(1, 3))
SKEWED_MOVES(double4, int4x64, SKEWED_LIST(0, 4, 5, 6), SKEWED_LIST(1, 2, 3, 0),
             SKEWED_LIST(1, 2, 3, 7))
SKEWED_MOVES(double8, int8x64, SKEWED_LIST(0, 8, 9, 10, 11, 12, 13, 14),
             SKEWED_LIST(1, 2, 3, 4, 5, 6, 7, 0), SKEWED_LIST(1, 2, 3, 4, 5, 6, 7, 15))
#undef SKEWED_LIST
#undef SKEWED_MOVES
#undef SKEWED_SHUFFLE

// One step s of a row with `pairs` pairs: the sums move on by one cell
// (pair s entering, from memory when In), each lane's product is added to
// its cell's sum and to its pair's.  Cell k of the group sits in vector
// k % G, lane k / G, so a pair moving from cell k to k + 1 stays in its lane
// and passes to the next vector (a register renamed, no lane move) except
// from the last vector to the first, one lane up: only one of the G chains
// of pair sums meets a lane move per step, and each chain only once in G
// steps.  With Out, the pair leaving cell K - 1, s - K + 1, is written back.
// Lanes whose pair s - k is outside [0, pairs) must leave the cell sums as
// they are (their pair sums are never kept): Masked sets their products to
// +0.  Lanes with s - k < 0 multiply A_i by the skewed copy's +0 there, and a
// cell sum starts at +0 and is never -0, so a +0 or -0 product leaves it as
// it is: those steps need the mask only when the row holds an infinity or a
// NaN.
template <typename V, typename M, int G>
TARNWICK_INLINE void move_on(V *sum, const V &incoming) {
    const V last = sum[G - 1];
#pragma GCC unroll 8
    for (int b = G - 1; b > 0; --b) sum[b] = sum[b - 1];
    enter_low(sum[0], incoming, last);
}

template <typename V, typename M, int G, bool Masked, bool In, bool Out>
TARNWICK_INLINE void skewed_step(const V *a, const double *skew_row, int s, int pairs,
                                 double *row_sums, V *c, V *sum) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    V incoming = V{};
    if (In) incoming[0] = row_sums[s];
    move_on<V, M, G>(sum, incoming);
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) {
        V x;
        memcpy(&x, skew_row + b * L, sizeof(V));
        x = a[b] * x;
        if (Masked) {
            // Lane l of vector b is cell l G + b: kept for s - pairs < k <= s.
            M cell;
#pragma GCC unroll 8
            for (int l = 0; l < L; ++l) cell[l] = l * G + b;
            const M keep = (cell <= static_cast<long long>(s)) &
                           (cell > static_cast<long long>(s - pairs));
            x = (V)((M)x & keep);
        }
        c[b] = c[b] + x;
        sum[b] = sum[b] + x;
    }
    if (Out) row_sums[s - K + 1] = sum[G - 1][L - 1];
}

// Each lane's product of the row's value and the skewed copy's, added to its
// cell's sum and to its pair's.
template <typename V, int G>
TARNWICK_INLINE void add_products(const V *a, const double *skew_row, V *c, V *sum) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) {
        V x;
        memcpy(&x, skew_row + b * L, sizeof(V));
        x = a[b] * x;
        c[b] = c[b] + x;
        sum[b] = sum[b] + x;
    }
}

// Steps s .. s + L - 1, all full: the L entering sums in one load, the L
// leaving ones (pairs s - K + 1 .. s - K + L) in one store, which never
// overlaps the load (K >= 2 L).
template <typename V, typename M, int G>
TARNWICK_INLINE void skewed_full_steps(const V *a, const double *skew, int s, double *row_sums,
                                       V *c, V *sum) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    static_assert(G >= 2, "the leaving sums' store must not meet the entering ones' load");
    V in, out = V{};
    memcpy(&in, row_sums + s, sizeof(V));
    // Unrolled by two, not L: fully unrolled, gcc formed all L steps'
    // products first and spilled them (with -O2, the best of five rounds
    // of the group alone at p = 1000: 7.7 G products/s against 11.5 on
    // AVX-512, 7.5 against 8.9 on AVX2).
#pragma GCC unroll 2
    for (int k = 0; k < L; ++k) {
        const double *skew_row = skew + static_cast<size_t>(s + k) * K;
        move_on<V, M, G>(sum, in);
        rotate_down(in, in);
        add_products<V, G>(a, skew_row, c, sum);
        leave(out, out, sum[G - 1]);
    }
    memcpy(row_sums + s - K + 1, &out, sizeof(V));
}

// The last K - 1 steps of a row of at least K - 1 pairs, s = pairs + d for
// d = 0 .. K - 2, when every value of the group is finite.  At step
// pairs + d the cells 0 .. d have met the row's last pair, and their lanes
// meet the skewed copy's values of later rows' pairs: instead of masking
// every product, cell d's lane of the row's values is set to +0 before the
// step, so that those lanes form +0 or -0 (a finite value times zero), which
// leaves a cell sum as it is (a sum from +0 is never -0).  Their pair sums
// are never kept.  Cell d = l G + b is lane l of vector b: the steps go by
// lanes, G at a time (fully unrolled, gcc formed many steps' products first
// and spilled them).
template <typename V, typename M, int G>
TARNWICK_INLINE void drain_step(V *a, const double *skew, int s, double *row_sums, V *c, V *sum) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    move_on<V, M, G>(sum, V{});
    add_products<V, G>(a, skew + static_cast<size_t>(s) * K, c, sum);
    row_sums[s - K + 1] = sum[G - 1][L - 1];
}

template <typename V, typename M, int G>
TARNWICK_INLINE void skewed_drain(const V *row, const double *skew, int pairs, double *row_sums,
                                  V *c, V *sum) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    V a[G];
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) a[b] = row[b];
    M lane;
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) lane[l] = l;
#pragma GCC unroll 1
    for (int l = 0; l < L; ++l) {
        const M keep = lane > static_cast<long long>(l);
#pragma GCC unroll 8
        for (int b = 0; b < G; ++b) {
            if (l == L - 1 && b == G - 1) break;  // d = K - 1: the row is done
            a[b] = (V)((M)a[b] & keep);
            drain_step<V, M, G>(a, skew, pairs + l * G + b, row_sums, c, sum);
        }
    }
}

// The steps of one row on its own: before the last lane's first pair (those
// with pair s entering), then, when the row has fewer pairs than lanes,
// those between its last pair entering and its first leaving, then the full
// steps, then the last pairs leaving.  From step `pairs` on, lanes past the
// row's pairs meet the skewed copy's values of later rows' pairs: those
// steps are masked.
template <typename V, typename M, int G, bool Masked>
TARNWICK_INLINE void skewed_row(const V *a, const double *skew, int pairs, double *row_sums,
                                V *c) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    V sum[G];
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) sum[b] = V{};
    const int fill = pairs < K - 1 ? pairs : K - 1;
    int s = 0;
    for (; s < fill; ++s)
        skewed_step<V, M, G, Masked, true, false>(a, skew + static_cast<size_t>(s) * K, s, pairs,
                                                  row_sums, c, sum);
    for (; s < K - 1; ++s)
        skewed_step<V, M, G, true, false, false>(a, skew + static_cast<size_t>(s) * K, s,
                                                   pairs, row_sums, c, sum);
    for (; s + L <= pairs; s += L) skewed_full_steps<V, M, G>(a, skew, s, row_sums, c, sum);
    for (; s < pairs; ++s)
        skewed_step<V, M, G, false, true, true>(a, skew + static_cast<size_t>(s) * K, s, pairs,
                                                row_sums, c, sum);
    for (; s < pairs + K - 1; ++s)
        skewed_step<V, M, G, true, false, true>(a, skew + static_cast<size_t>(s) * K, s,
                                                  pairs, row_sums, c, sum);
}

// The turn from a row of `pairs` pairs (>= K - 1) to the next, in K - 1
// steps d = 0 .. K - 2 that are at once the last steps of the row and the
// first of the next: cells k <= d have met the row's last pair and begin the
// next row (its pair d - k: the next row's values times the skewed copy's
// step d), the others go on with the row (its pair pairs + d - k: the row's
// values times step pairs + d).  Each cell's sum thus takes its pairs in
// pair order, and the pair sums enter and leave as one stream over both rows
// (row_sums: the next row's first pair; the one leaving at step d is the
// row's pair pairs + d - K + 1).  Cell d = l G + b is lane l of vector b: at
// step d it takes the next row's value; vectors up to b have their lanes up
// to l in the next row, later vectors their lanes below l.  The skewed
// copy's steps below K - 1 hold +0 in the lanes past their diagonal, so
// those lanes of step d need no mask.  On return `a` holds the next row's
// values except cell K - 1's, which the caller loads.
template <typename V, typename M, int G>
TARNWICK_INLINE void skewed_turn(V *a, const V *next, const double *skew, int pairs,
                                 double *row_sums, V *c, V *sum) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    M lane;
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) lane[l] = l;
#pragma GCC unroll 1
    for (int l = 0; l < L; ++l) {
        const M up_to = lane <= static_cast<long long>(l), below = lane < static_cast<long long>(l);
#pragma GCC unroll 8
        for (int b = 0; b < G; ++b) {
            const int d = l * G + b;
            if (d == K - 1) break;  // the next row's first full step
            a[b] = (V)(((M)next[b] & up_to) | ((M)a[b] & ~up_to));
            V incoming = V{};
            incoming[0] = row_sums[d];
            move_on<V, M, G>(sum, incoming);
            const double *early = skew + static_cast<size_t>(d) * K,
                         *late = skew + static_cast<size_t>(pairs + d) * K;
#pragma GCC unroll 8
            for (int e = 0; e < G; ++e) {
                V x, y;
                memcpy(&x, early + e * L, sizeof(V));
                memcpy(&y, late + e * L, sizeof(V));
                x = a[e] * (V)((M)x | ((M)y & ~(e <= b ? up_to : below)));
                c[e] = c[e] + x;
                sum[e] = sum[e] + x;
            }
            row_sums[d - K + 1] = sum[G - 1][L - 1];
        }
    }
}

// Rows first .. p - 1, each of at least K - 1 pairs, when every value of
// the group is finite: the first row's first steps (whose lanes past the
// row's pairs meet the skewed copy's +0), every row's full steps, the turns
// between rows (skewed_turn), and the last row's last steps (skewed_drain).
template <typename V, typename M, int G>
TARNWICK_INLINE void skewed_joined_rows(const double *a_rows, const double *skew, int first,
                                        int p, int min_gap, double *row_sums, V *c) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    V sum[G], a[G];
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) sum[b] = V{};
    int pairs = first - min_gap + 1;
    const double *a_row = a_rows + static_cast<size_t>(first) * K;
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) memcpy(&a[b], a_row + b * L, sizeof(V));
    for (int s = 0; s < K - 1; ++s)
        skewed_step<V, M, G, false, true, false>(a, skew + static_cast<size_t>(s) * K, s, pairs,
                                                 row_sums, c, sum);
    for (int i = first;; ++i, row_sums += pairs, ++pairs) {
        int s = K - 1;
        for (; s + L <= pairs; s += L) skewed_full_steps<V, M, G>(a, skew, s, row_sums, c, sum);
        for (; s < pairs; ++s)
            skewed_step<V, M, G, false, true, true>(a, skew + static_cast<size_t>(s) * K, s,
                                                    pairs, row_sums, c, sum);
        if (i == p - 1) {
            skewed_drain<V, M, G>(a, skew, pairs, row_sums, c, sum);
            return;
        }
        a_row += K;
        V next[G];
#pragma GCC unroll 8
        for (int b = 0; b < G; ++b) memcpy(&next[b], a_row + b * L, sizeof(V));
        skewed_turn<V, M, G>(a, next, skew, pairs, row_sums + pairs, c, sum);
#pragma GCC unroll 8
        for (int b = 0; b < G; ++b) a[b] = next[b];
    }
}

template <typename V, typename M, int G>
TARNWICK_INLINE void skewed_group_body(const double *a_rows, const double *skew, int p,
                                       int min_gap, double *pair_sums, double *cells) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    V c[G];
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b) c[b] = V{};
    // The skewed copy holds values of a_rows and +0.
    bool group_finite = true;
    for (size_t e = 0; e < static_cast<size_t>(p) * K; ++e)
        group_finite = group_finite && a_rows[e] - a_rows[e] == 0.0;
    double *row_sums = pair_sums;
    for (int i = min_gap; i < p; ++i) {
        const int pairs = i - min_gap + 1;
        if (group_finite && pairs >= K - 1) {
            skewed_joined_rows<V, M, G>(a_rows, skew, i, p, min_gap, row_sums, c);
            break;
        }
        const double *a_row = a_rows + static_cast<size_t>(i) * K;
        bool finite = true;
        for (int l = 0; l < K && !group_finite; ++l) finite = finite && a_row[l] - a_row[l] == 0.0;
        V a[G];
#pragma GCC unroll 8
        for (int b = 0; b < G; ++b) memcpy(&a[b], a_row + b * L, sizeof(V));
        if (finite)
            skewed_row<V, M, G, false>(a, skew, pairs, row_sums, c);
        else
            skewed_row<V, M, G, true>(a, skew, pairs, row_sums, c);
        row_sums += pairs;
    }
#pragma GCC unroll 8
    for (int b = 0; b < G; ++b)
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l) cells[l * G + b] = c[b][l];
}

// The skewed copy's steps that hold a value in every lane, s = K - 1 ..
// rows - 1: in vector b, lane l (cell l G + b) takes A_{s-lG-b}, lane l of
// vector b of that row; one step's vectors are written whole, each lane
// taken from its row.
template <typename V, typename M, int G>
TARNWICK_INLINE void skewed_copy_body(const double *a_rows, int rows, double *skew) {
    constexpr int L = static_cast<int>(sizeof(V) / sizeof(double));
    constexpr int K = G * L;
    M lane;
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) lane[l] = l;
    for (int s = K - 1; s < rows; ++s) {
        double *step = skew + static_cast<size_t>(s) * K;
#pragma GCC unroll 8
        for (int b = 0; b < G; ++b) {
            V y = V{};
#pragma GCC unroll 8
            for (int l = 0; l < L; ++l) {
                V x;
                memcpy(&x, a_rows + static_cast<size_t>(s - l * G - b) * K + b * L, sizeof(V));
                const M from = lane == static_cast<long long>(l);
                y = (V)(((M)x & from) | ((M)y & ~from));
            }
            memcpy(step + b * L, &y, sizeof(V));
        }
    }
}

// Vectors per group on each target: four keep the cell sums, the row's
// values and the moving pair sums (three per vector) in sixteen registers.
// AVX-512's 32 would hold eight, but four measured faster at p = 1000 and
// 2000: half the skewed copy to stream from the second-level cache, and half
// the steps per row filling and draining the lanes.
#define SKEWED_GROUPS_baseline 4
#define SKEWED_GROUPS_avx2 4
#define SKEWED_GROUPS_avx512 4

#define SKEWED_GROUP_OF_TARGET(NAME, ATTRIBUTE, TRAITS)                                       \
    constexpr int skewed_cells_##NAME =                                                       \
        SKEWED_GROUPS_##NAME * static_cast<int>(sizeof(TRAITS::wide) / sizeof(double));       \
    ATTRIBUTE __attribute__((flatten)) void skewed_group_##NAME(                              \
        const double *a_rows, const double *skew, int p, int min_gap, double *pair_sums,      \
        double *cells) {                                                                      \
        skewed_group_body<TRAITS::wide, TRAITS::wide_mask, SKEWED_GROUPS_##NAME>(             \
            a_rows, skew, p, min_gap, pair_sums, cells);                                      \
    }                                                                                         \
    ATTRIBUTE void skewed_copy_##NAME(const double *a_rows, int rows, double *skew) {          \
        skewed_copy_body<TRAITS::wide, TRAITS::wide_mask, SKEWED_GROUPS_##NAME>(a_rows, rows,  \
                                                                                 skew);         \
    }                                                                                         \
    int skewed_cells_of_##NAME() { return skewed_cells_##NAME; }                             \
    int skewed_vectors_of_##NAME() { return SKEWED_GROUPS_##NAME; }
TARNWICK_FOR_EACH_TARGET(SKEWED_GROUP_OF_TARGET)
#undef SKEWED_GROUP_OF_TARGET

}  // namespace

int skewed_group_cells(Target target) { return TARNWICK_DISPATCH(target, skewed_cells_of_, ()); }

int skewed_slot(int cell, Target target) {
    const int vectors = TARNWICK_DISPATCH(target, skewed_vectors_of_, ());
    const int lanes = skewed_group_cells(target) / vectors;
    return (cell % vectors) * lanes + cell / vectors;
}

void skewed_copy(const double *a_rows, int p, int min_gap, double *skew, Target target) {
    const int K = skewed_group_cells(target), rows = p - min_gap;
    int slot[kMaxSkewedGroupCells];
    for (int k = 0; k < K; ++k) slot[k] = skewed_slot(k, target);
    for (int s = 0; s < rows + K - 1; ++s) {
        if (s == K - 1 && s < rows) {
            TARNWICK_DISPATCH(target, skewed_copy_, (a_rows, rows, skew));
            s = rows - 1;
            continue;
        }
        for (int k = 0; k < K; ++k)
            if (s - k >= 0 && s - k < rows)
                skew[static_cast<size_t>(s) * K + slot[k]] =
                    a_rows[static_cast<size_t>(s - k) * K + slot[k]];
    }
}

void skewed_group(const double *a_rows, const double *skew, int p, int min_gap,
                  double *pair_sums, double *cells, Target target) {
    TARNWICK_DISPATCH(target, skewed_group_,
                      (a_rows, skew, p, min_gap, pair_sums, cells));
}

}  // namespace dcov
}  // namespace tarnwick
