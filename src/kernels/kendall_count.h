// Kendall's score of two variables: the kernels, which allocate nothing.
//
// The score S counts each pair of observations +1 when the product of its
// two differences is >= 0 and -1 otherwise (a NaN product included).  It is
// a whole number, so it is counted exactly: from per-variable sort orders or
// pair bits where that provably counts the same pairs as direct enumeration
// (kendall_count.cpp), and by vectorised direct enumeration otherwise.
#ifndef TARNWICK_KENDALL_COUNT_H
#define TARNWICK_KENDALL_COUNT_H

#include <stddef.h>
#include <stdint.h>

#include "kernels/chunk_stop.h"
#include "kernels/vector_target.h"

namespace tarnwick {

// The Kendall coefficient from its score S: ((2 S) / n) / (n - 1), n - 1
// formed in 32-bit integer arithmetic.
double kendall_from_score(int64_t score, int n);

// Score by direct enumeration of all n(n-1)/2 pairs, vectorised: exact for
// any data and for n <= kKendallExactScoreLimit (every partial sum of +-1 in
// a double is then a whole number below 2^53, so any order gives it).
constexpr int kKendallExactScoreLimit = 1 << 27;
int64_t kendall_score_direct(const double *x, const double *y, int n, Target target);

// Score by sorting and merge-sort counting (Knight), O(n log n), in scratch
// of kendall_sort_scratch_bytes(n) bytes (aligned as malloc aligns).
// Returns false, leaving *score untouched, when the data lie outside the
// bound under which the count provably agrees with direct enumeration (see
// the .cpp); the caller then enumerates directly.
size_t kendall_sort_scratch_bytes(int n);
bool kendall_score_sorted(const double *x, const double *y, int n, void *scratch,
                          int64_t *score);

enum class KendallMethod {
    automatic,      // chosen from n and p
    pair_bits,      // per-variable sign bits of every observation pair
    mergesort,      // per-variable sort orders, one merge-sort count per pair
};

// The per-variable state of p variable rows of n values (the rows must stay
// alive and unchanged while it is used); 2 <= n <= kKendallExactScoreLimit.
// Allocated by kendall_prepare (pair_statistics.cpp).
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

// The method `method` stands for at n and p (automatic: the cheaper one,
// pair bits only while they fit a cap of 4 GB, 256 MB on 32-bit builds), and the 64-bit words of one variable's pair
// bits of either kind.
KendallMethod kendall_method_for(int n, int p, KendallMethod method);
size_t kendall_pair_bit_words(int n);

// Fills variable v's state in `prepared` (its arrays allocated for the
// method), with scratch of kendall_variable_scratch_bytes(n) bytes.
size_t kendall_variable_scratch_bytes(int n);
void kendall_prepare_variable(KendallPrepared *prepared, int v, void *scratch);

// 32-bit words of scratch that kendall_row needs: 2n.
size_t kendall_scratch_words(int n);

// tau[j] = kendall(row i, row j, &n) for j < j_end.  The prepared state is
// only read; the merge-sort count works in the caller's scratch, so threads
// with scratch of their own may share one preparation.
void kendall_row(const KendallPrepared *prepared, int i, int j_end, double *tau,
                 uint32_t *scratch);

// The coefficients of the rows i in [i_first, i_end), each against columns
// j = 0 .. i - min_gap (none when i < min_gap), into tau in that order: the
// values of kendall_row for each row in turn.  Pair bits are taken in tiles
// of rows and words that stay in cache, whatever the bits' total size.
// `stop` is asked between rows and between tiles (chunk_stop.h); when it
// says stop the block returns with tau partial.
void kendall_block(const KendallPrepared *prepared, int i_first, int i_end, int min_gap,
                   double *tau, uint32_t *scratch, ChunkStop *stop = nullptr);

// The pair-bit counts of one group of kendall_block's rows [g_first, g_end)
// (at most kKendallGroupRows of a pair_bits state), each against columns
// j = 0 .. i - min_gap, as a 64-bit integer in its own cell of tau in pair
// order, other cells 0.  Without tied_pairs, the strictly discordant pairs D
// of the pairs kendall_block counts by bits; with each variable's tied
// observation pairs (kendall_tau_b.cpp), every pair of two countable
// variables, and C - D (two's complement) for two variables with ties.
constexpr int kKendallGroupRows = 32;
void kendall_count_group(const KendallPrepared *prepared, int g_first, int g_end, int min_gap,
                         const int64_t *tied_pairs, double *tau);

// The strict inversions of a[0, n) by merge sort (a and spare, n words of
// scratch, are overwritten).
uint64_t kendall_strict_inversions(uint32_t *a, uint32_t *spare, int n);

}  // namespace tarnwick

#endif
