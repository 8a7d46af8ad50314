// Kendall's tau-b of two variables: the kernels, which allocate nothing.
//
// With sgn(a, b) = (a > b) - (a < b), the score of x and y is
//   S = sum over observation pairs a < b of sgn(x[a], x[b]) sgn(y[a], y[b]),
// the concordant pairs less the discordant ones, a pair tied in either
// variable counting 0.  With n0 = n(n - 1)/2 and n_x, n_y the observation
// pairs tied in x and in y (sum of t(t - 1)/2 over groups of t equal values),
//   tau_b = S / sqrt((n0 - n_x)(n0 - n_y)),
// both factors and their product formed in double arithmetic; when neither
// variable has a tie, S is the tau-a score and tau-b is formed as tau-a,
// ((2 S) / n) / (n - 1), so that it has tau-a's bits.  A NaN in
// either variable makes tau-b NaN; -0 and +0 are equal, +-Inf compare as
// values.  S, n0, n_x and n_y are whole numbers counted exactly in integers,
// so any order of counting (pair bits, merge sort, lanes of comparisons)
// gives the same value.
#ifndef TARNWICK_KENDALL_TAU_B_H
#define TARNWICK_KENDALL_TAU_B_H

#include <stddef.h>
#include <stdint.h>

#include "kernels/kendall_count.h"
#include "kernels/vector_target.h"

namespace tarnwick {

// The Kendall state of the variables (pair bits or sort orders of the
// countable ones) and, per variable, its tied pairs n_v and whether it holds
// a NaN.  Allocated by tau_b_prepare (engine/tau_b_preparation.cpp).
struct TauBPrepared {
    KendallPrepared kendall;
    int64_t *tied_pairs;
    unsigned char *has_nan;
};

double tau_b_from_score(int64_t score, int n, int64_t tied_x, int64_t tied_y);

// S by comparing every pair of observations, in lanes of `target`; NaN-free
// variables.
int64_t tau_b_score_direct(const double *x, const double *y, int n, Target target);

// Whether x holds a NaN; the pairs of observations it ties, from `sorted`,
// n scratch doubles overwritten with the values in order (NaN-free x).
bool has_nan_value(const double *x, int n);
int64_t tied_pairs_of(const double *x, int n, double *sorted);

// tau-b of x and y straight from the definition: O(n^2), no scratch.
double tau_b_direct(const double *x, const double *y, int n, Target target);

// The coefficients of the rows i in [i_first, i_end), each against columns
// j = 0 .. i - min_gap, into tau in that order (kendall_block's layout and
// tiles); scratch of kendall_scratch_words(n).  `stop` is asked between
// rows and between tiles (chunk_stop.h), as kendall_block asks it.
void tau_b_block(const TauBPrepared *prepared, int i_first, int i_end, int min_gap, double *tau,
                 uint32_t *scratch, ChunkStop *stop = nullptr);

}  // namespace tarnwick

#endif
