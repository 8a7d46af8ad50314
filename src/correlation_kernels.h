// Internal kernels of the correlation statistics, shared by the all-pairs
// aggregates and the joint scan.  Nothing here is exported.
//
// Each statistic comes as a preparation of every variable of a sample block
// (work that depends on one variable only, done once), a routine that gives
// the coefficients of one block of rows against the rows before them, and a
// release.  The coefficients are those of pearson, spearman and kendall with
// row i as the first argument and row j as the second, to the last bit:
//   - Pearson: a variable's mean and deviations are the same operations on
//     the same values whichever pair asks, so they are computed once; the
//     cross sums of many pairs run together, one register lane per pair, each
//     lane adding its products in observation order from +0.
//   - Spearman: the sum of squared differences cannot be split by variable;
//     many pairs run together, one lane each, in observation order.
//   - Kendall: the score is a whole number; it is counted from per-variable
//     sort orders where that provably counts the same pairs +1 and -1 as
//     direct enumeration, and by (vectorised) direct enumeration otherwise.
//
// The preparations take their working memory from malloc, never from the
// host: R_chk_calloc does not return on failure, and a longjmp out of it
// would leak what malloc gave.  A preparation that cannot get its memory
// returns false, having released whatever it got; the caller then takes the
// straightforward road (the per-pair routines), which needs no memory.
// Prepared objects are plain structs with no destructor; release them with
// the matching *_release before any host allocation or release that must
// follow (it is harmless to release a zero-initialised or failed one).
#ifndef TARNWICK_CORRELATION_KERNELS_H
#define TARNWICK_CORRELATION_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "vector_target.h"

namespace tarnwick {

// Variables are stored in panels of this many variables: within a panel,
// observation-major, so that one load gives the same observation of
// consecutive variables (one lane per pair in the kernels).
constexpr int kPanelWidth = 8;

// Cell (variable v, observation t) at
//   cells[((v / kPanelWidth) * n + t) * kPanelWidth + v % kPanelWidth];
// the lanes past p in the last panel hold +0.
struct VariablePanels {
    double *cells;
    int n;
    int p;
};

// ---- Pearson -------------------------------------------------------------

struct PearsonPrepared {
    VariablePanels deviations;     // x[t] - mean, mean = (sum in t order) / n
    double *root_sum_of_squares;   // sqrt(sum of d*d in t order), per variable
};

// Requires n >= 1 and p >= 1.  `block` is the observation-major sample block.
bool pearson_prepare(const double *block, int n, int p, PearsonPrepared *prepared);
void pearson_release(PearsonPrepared *prepared);

// For k < i_count and j < j_end:
//   r[k * stride + j] = pearson(row i_first + k, row j, &n).
// Any i_count >= 1 and j_end <= p; j may exceed i (those cells are valid
// coefficients too).  stride >= j_end.
void pearson_rows(const PearsonPrepared *prepared, int i_first, int i_count, int j_end,
                  double *r, int stride, Target target);

// ---- Spearman ------------------------------------------------------------

// The values themselves, in panels.  Requires n >= 1 and p >= 1.
bool spearman_prepare(const double *block, int n, int p, VariablePanels *values);
void spearman_release(VariablePanels *values);

// For k < i_count and j < j_end:
//   r[k * stride + j] = spearman(row i_first + k, row j, &n).
void spearman_rows(const VariablePanels *values, int i_first, int i_count, int j_end,
                   double *r, int stride, Target target);

// 1 - ((6 S) / N) / (N N - 1) with N = n as a double: the formula applied to
// a sum S of squared differences.
double spearman_from_sum(double sum_of_squared_differences, int n);

// ---- Kendall -------------------------------------------------------------

// The Kendall coefficient from its score S (the number of pairs counted +1
// minus the number counted -1): ((2 S) / n) / (n - 1).
double kendall_from_score(int64_t score, int n);

// Score by direct enumeration of all n(n-1)/2 pairs, vectorised: exact for
// any data and for n <= kKendallExactScoreLimit (every partial sum of +-1 in
// a double is then a whole number below 2^53, so any order gives it).
constexpr int kKendallExactScoreLimit = 1 << 27;
int64_t kendall_score_direct(const double *x, const double *y, int n, Target target);

// Score by sorting and merge-sort counting (Knight), O(n log n).  Returns
// false, leaving *score untouched, when the data lie outside the bound under
// which the count provably agrees with direct enumeration (see the .cpp), or
// when malloc fails; the caller then enumerates directly.
bool kendall_score_mergesort(const double *x, const double *y, int n, int64_t *score);

enum class KendallMethod {
    automatic,      // chosen from n and p
    pair_bits,      // per-variable sign bits of every observation pair
    mergesort,      // per-variable sort orders, one merge-sort count per pair
};

// Per-variable preparation of the variable rows (p rows of n values, which
// must stay alive and unchanged until the release).  Requires 2 <= n <=
// kKendallExactScoreLimit and p >= 1.
struct KendallPrepared {
    const double *const *rows;
    int n;
    int p;
    KendallMethod method;
    unsigned char *countable;   // per variable: 1 when the sort-based count applies
    double *smallest_gap;       // per variable: smallest non-zero |x[a] - x[b]|
    // mergesort: per variable, the observations in value order (stable) and
    // each observation's dense rank; has_ties per variable.
    uint32_t *order;
    uint32_t *rank;
    unsigned char *has_ties;
    // pair_bits: per variable, words_per_variable words of "greater" bits
    // followed by as many "less" bits.
    uint64_t *bits;
    size_t words_per_variable;
    Target target;
};

bool kendall_prepare(const double *const *rows, int n, int p, KendallMethod method,
                     KendallPrepared *prepared, Target target);
void kendall_release(KendallPrepared *prepared);

// 32-bit words of scratch that kendall_row needs: 2n.
size_t kendall_scratch_words(int n);

// tau[j] = kendall(row i, row j, &n) for j < j_end.  The prepared state is
// only read; the merge-sort count works in the caller's scratch, so threads
// with scratch of their own may share one preparation.
void kendall_row(const KendallPrepared *prepared, int i, int j_end, double *tau,
                 uint32_t *scratch);

}  // namespace tarnwick

#endif
