// Counts of pairs and the shapes of the blocks that passes over them take:
// the one definition of each count, and the one policy for sizing blocks
// from the statistics' costs (pair_cost), for the library's drivers, the
// threaded runner's passes and the native tests alike.
#ifndef TARNWICK_PAIR_BLOCKS_H
#define TARNWICK_PAIR_BLOCKS_H

#include <stdint.h>

#include "engine/pair_statistics.h"

namespace tarnwick {

// Blocks of rows of a pass over the pairs (i, j), j <= i - min_gap, of rows
// [row_from, row_to): block b is rows [row_begin[b], row_begin[b + 1]),
// pair_offset[b] the pairs before it from the first pair of row_from.
// Each block holds about `target_pairs` pairs, made of whole multiples of
// `row_quantum` rows (the kernels' own row blocking) up to `max_rows` rows;
// rows without pairs are left out.  Plain malloc'd storage, released with
// release_row_blocks.
//
// Rows hold more pairs the later they come, so the last blocks would be the
// largest, and the threads would finish one large block apart.  With
// tail_parts > 0 no block holds more than 1/tail_parts of the pairs from its
// first row on unless it is one quantum: where a quantum would, the quantum
// is halved, down to min_quantum rows (aligned to its own multiples), so the
// blocks shrink towards the end and the threads finish close together.
struct RowBlocks {
    int64_t count;
    int *row_begin;        // count + 1 entries
    int64_t *pair_offset;  // count + 1 entries: pairs before block b, in pair order
    int max_rows;          // the largest block's row count
};
bool make_row_blocks(int row_from, int row_to, int min_gap, int64_t target_pairs, int row_quantum,
                     int max_rows, RowBlocks *out, int64_t tail_parts = 0, int min_quantum = 1);
void release_row_blocks(RowBlocks *blocks);

// The block of pairs of block b.
inline PairBlock row_block(const RowBlocks &blocks, int64_t b, int min_gap) {
    return PairBlock{blocks.row_begin[b], blocks.row_begin[b + 1], min_gap};
}

// The most pairs of any one block.
int64_t largest_block_pairs(const RowBlocks &blocks);

// A statistic's running folds over its values in pair order (the glue's and
// the library's drivers fold through this, so each fold has one form):
// the sum (of squares for the coefficients, of the values for dcov) and the
// maximum of squares with the pair-order index of the last value it took.
struct PairFolds {
    bool sum, square, maximum;  // which folds, and whether the sum is of squares
    double sum_value;           // running; the caller's start (+0 usually)
    double max_value;
    int64_t max_index;          // -1 while no value has entered the maximum
};
// The folds of a statistic as its scans take them: sum of squares and
// maximum for a coefficient, the plain sum for dcov (statistic_table).
PairFolds pair_folds_of(Statistic statistic);
// Folds `count` values, the first of pair-order index first_index.
void fold_block_values(const double *values, int64_t count, int64_t first_index, PairFolds *folds);

// A block's maximum fold on its own, taken where the block is computed and
// joined to the running folds in pair order: the largest square that is not
// a NaN and the block index of its last occurrence (-1: none).  Joined, it
// gives what fold_block_values' maximum gives, value and index: the running
// fold takes a square when it is >= the running maximum, so it ends on the
// block's largest square, at its last occurrence, exactly when that square
// is >= the maximum before the block (never when that is a NaN).
struct BlockMaximum {
    double value;
    int64_t last;
};
BlockMaximum block_maximum(const double *values, int64_t count);
void join_block_maximum(const BlockMaximum &block, int64_t first_index, PairFolds *folds);

// The one block driver of a single thread: for each block of `blocks` in
// order, the statistic's values (into `values`, room for the largest block)
// and their fold; for dcov prepared with its variance products, also the
// products (into `products`) and their fold when product_folds is given.
// `stop`, when given, is read (relaxed, it may be set by another thread)
// before each block; true ends the pass early.
void fold_pair_blocks(const PreparedStatistic *prepared, const RowBlocks &blocks, int min_gap,
                      StatisticWorkspace *workspace, double *values, PairFolds *folds,
                      const bool *stop = nullptr, double *products = nullptr,
                      PairFolds *product_folds = nullptr);

// The shape of the blocks of a threaded pass over pairs of the statistics
// flagged in `wanted` (indexed by Statistic) for samples of n.  A stop is
// seen between chunks inside a block (kernels/chunk_stop.h), so blocks are
// sized by what the kernels do well, not by how long one runs:
//   - dcov: one band per block, a power of two of 64 rows or more whose pair
//     sums (8 bytes a row and column) fit the thread's share of cache, 4 MB
//     alone; each block re-centres every chunk of cells once, so narrower
//     bands spend most of their time re-centring.
//   - Kendall and tau-b: one 32-row tile of their pair bits per block.
//   - Pearson and Spearman: about 6e6 units of pair_cost per block, several
//     blocks per thread, at most 2^17 values, whole calls of the 12-row
//     kernel.
// A quantum of rows never holds more than 2^21 values, and with several
// threads there are at least two quanta per thread (halving down to single
// rows for small problems).
//
// With several threads the blocks shrink towards the end of the pass (no
// block holds more than 1/threads of the pairs still to come, unless it is
// one quantum, and the quanta halve down to the kernels' own 8-row tile):
// rows grow longer towards the end, and equal quanta would leave the threads
// finishing one of the largest blocks apart.
//
// A pass with dcov on several threads keeps its bands whole in rows instead
// (a narrower band re-centres every column for fewer products: an 8-row band
// runs at a third of a 64-row band's rate) and cuts every band by columns
// into tiles whose centred chunk stays in the core's L2 (a 64-row band over all
// columns keeps its sums, 10 MB at p = 20000, in memory, and each thread
// then streams them with the columns' values from DRAM), finer towards the
// end (column_threads, part_columns; make_column_parts): dcov's values of a
// band come in parts of its columns, the other statistics' in parts of its
// rows.  One thread cuts its bands into such tiles too once the variables'
// values and row means (16 n p bytes) outgrow 3/4 of the shared cache, since
// a whole band re-reads all of them for every row of cells (n = 500: p above
// about 3000).
struct BlockShape {
    int64_t target_pairs;
    int row_quantum;
    int min_quantum;
    int64_t tail_parts;
    int column_threads;  // > 0: the pass's blocks are column parts for that many threads
    int part_columns;    // and of at most this many columns
};
// The caches the dcov bands are sized by: a core's own (L2) and the
// last-level cache all threads share.  machine_caches() reads them where the
// OS says (Linux: /sys/devices/system/cpu/cpu0/cache, else sysconf for L2)
// and falls back to 1 MB and 32 MB elsewhere.  The shape never changes a
// value's bits, only how fast the pass runs.
struct CacheSizes {
    double private_bytes, shared_bytes;
};
constexpr double kFallbackPrivateCacheBytes = 1.0 * 1024 * 1024;
constexpr double kFallbackSharedCacheBytes = 32.0 * 1024 * 1024;
CacheSizes machine_caches();
// total_pairs over `rows` rows with pairs; threads as asked (clamped here);
// the machine's caches, or those given.
BlockShape block_shape(const bool wanted[kStatistics], int n, int64_t total_pairs, int rows,
                       int threads);
BlockShape block_shape(const bool wanted[kStatistics], int n, int64_t total_pairs, int rows,
                       int threads, const CacheSizes &caches);
// The row blocks of rows [row_from, row_to) in that shape.
bool make_shaped_blocks(const BlockShape &shape, int row_from, int row_to, int min_gap,
                        RowBlocks *out);

// Column parts of row blocks, for dcov: part k is the pairs (i, j) of
// its row block with j in [j_begin[k], j_end[k]), row after row; the parts
// of a block are consecutive and cover its pairs, and the parts of all
// blocks come in block order.  A block is cut into parts of equal widths of
// whole 64 columns (the last takes the rest), at most most_columns wide, and
// finer where its pairs exceed 1/(2 threads) of the pairs from it to the end,
// so that the threads finish close together with every band at its full
// height.  Plain malloc'd storage, released with release_column_parts.
struct ColumnParts {
    int64_t count;
    int64_t *row_block;    // per part: its block of rows
    int *j_begin, *j_end;  // per part: its columns
    int64_t *pair_offset;  // count + 1 entries: the pairs of the parts before
    int64_t *block_first;  // blocks.count + 1 entries: the parts before block b
    int max_columns;       // the widest part's columns
};
constexpr int kPartColumns = 64;
bool make_column_parts(const RowBlocks &blocks, int min_gap, int threads, int most_columns,
                       ColumnParts *out);
void release_column_parts(ColumnParts *parts);
// Whether part k is its block's last.
inline bool last_part_of_block(const ColumnParts &parts, int64_t k) {
    return k + 1 == parts.count || parts.row_block[k + 1] != parts.row_block[k];
}

// Cells per block of a threaded pass over the observation-pair cells of dcov
// (cell sums over `pairs` scanned pairs): about 6e6 products, several blocks
// per thread, whole chunks of the cell kernel; but when there are too few
// cells for about 16 chunks per thread, whole groups of the kernel's 24 cell
// lanes, about 16 blocks per thread, so that the threads finish close
// together (a block's cost grows with the scanned pairs, not with the cells).
int64_t cells_per_block(int64_t pairs, int64_t cells, int threads);

// Rows per block of one single-threaded scan among many (the permutations):
// dcov's band as block_shape gives it for one thread (it re-centres every
// cell once per block, so it wants many rows), Kendall's whole tiles, whole
// calls of the 12-row Pearson and Spearman kernel.  A stop request is seen
// inside a block, between its chunks.
int scan_rows_per_block(const bool wanted[kStatistics], int n, int p);

}  // namespace tarnwick

#endif
