// The pair-statistic engine: one shape for the four per-pair statistics.
//
// A statistic is prepared once for a sample block (every per-variable
// quantity: means and deviations, panels of values, sort orders or pair bits,
// row means of the distance matrices), then the values of any block of pairs
// are computed into the caller's buffer, each value bit-identical to the
// per-pair routine on those two variables, and folded in pair order.  The
// all-pairs routines and the joint scan are drivers over this; so is the R
// package's threaded glue, which gives each thread its own workspace.
//
// Plain structs, no destructors, no exceptions.  Memory comes from malloc,
// never from the host, so every function may run on any thread; a function
// that cannot get its memory returns false having released what it took.
#ifndef TARNWICK_PAIR_STATISTICS_H
#define TARNWICK_PAIR_STATISTICS_H

#include <stddef.h>
#include <stdint.h>

#include "engine/statistic_preparation.h"
#include "engine/tau_b_preparation.h"
#include "kernels/chunk_stop.h"
#include "kernels/vector_target.h"

namespace tarnwick {

// The statistics in their one order: the order of every table indexed by
// Statistic, of the names R fetches (statistic_table), and of the results.
// tau_b is Kendall's tau-b (ties counting neither way, kendall_tau_b.h).
enum class Statistic { pearson, spearman, kendall, dcov, tau_b };
constexpr int kStatistics = 5;

// What the glue and R need to know of each statistic, in Statistic order.
struct StatisticEntry {
    Statistic statistic;
    const char *name;   // as R names it
    bool reads_ranks;   // computed from the ranks of the sample (Spearman, Kendall)
    bool has_maximum;   // its scans also fold the largest square (all but dcov)
};
extern const StatisticEntry statistic_table[kStatistics];

// Rows per call of the Pearson and Spearman kernels: each call computes its
// rows against the columns of its last row, so short calls waste little of
// the triangle.  Also a natural block for folding: values of about 12 p.
constexpr int kRowsPerCall = 12;

// The pairs (i, j) of one block, in pair order: rows i in [i_begin, i_end),
// and for each i the columns j = 0 .. i - min_gap (none when i < min_gap).
// min_gap >= 1 (1: every j < i).  0 <= i_begin <= i_end <= p.
struct PairBlock {
    int i_begin;
    int i_end;
    int min_gap;
};

// The counts of pairs of variables, each defined once here.  Row i holds
// the i - min_gap + 1 pairs (i, 0 .. i - min_gap) when i >= min_gap.
//   scanned_pairs(i, min_gap): the pairs of rows 0 .. i - 1, that is the
//     pair-order index of (i, 0); scanned_pairs(p, min_gap) is every pair of
//     p variables at least min_gap apart.  Exact up to 2^63.
//   first_pair_row(block): the block's first row with a pair,
//     max(i_begin, min_gap).
//   pair_count(block): the pairs (values) of the block.
int64_t scanned_pairs(int i, int min_gap);
inline int first_pair_row(PairBlock block) {
    return block.i_begin > block.min_gap ? block.i_begin : block.min_gap;
}
int64_t pair_count(PairBlock block);

// One statistic prepared for a sample block (observation-major, n x p).
// Read-only after preparation.  The members are the engine's own.
struct PreparedStatistic {
    Statistic statistic;
    Target target;          // the vector target of every kernel call
    int n, p;
    double *values;         // the variables as p rows of n (Kendall, dcov, per-pair road)
    const double **rows;    // rows[v] = values + v n
    bool fast;              // the kernels below apply (otherwise: per-pair routines)
    PearsonPrepared pearson;
    VariablePanels spearman;
    KendallPrepared kendall;
    TauBPrepared tau_b;
    // dcov: panels of the variables, each variable's row means (p rows of n),
    // grand-mean term and plain flag, and S_vv, its own sum of squared
    // centred entries in cell order (the diagonal of the pair sums).
    dcov::Panels panels;
    dcov::VariableCentring centring;
    double *diagonal;
    bool with_diagonal;     // dcov: S_vv prepared (variance products asked)
    int64_t pieces;         // pieces of the preparation (statistic_prepare_begin)
};

// `target` is the vector target its kernels run (vector_target.h); callers
// leave it to the processor's best, tests name each target in turn.
bool statistic_prepare(Statistic statistic, const double *block, int n, int p,
                       PreparedStatistic *out, Target target = best_target());
// As statistic_prepare, for callers that never ask for dcov's variance
// products: skips each variable's S_vv, a pass over every cell.
bool statistic_prepare_values(Statistic statistic, const double *block, int n, int p,
                              PreparedStatistic *out, Target target = best_target());
// Harmless on a zero-initialised or failed one.
void statistic_release(PreparedStatistic *prepared);

// The same preparation in pieces, for callers that spread it over threads:
// statistic_prepare_begin takes the memory and does what is not per
// variable (variance_products: as statistic_prepare, or else as
// statistic_prepare_values), then each piece 0 ..
// statistic_prepare_pieces - 1 (the per-variable work of a few variables)
// must be done once, in any order, any number at once on different threads.
// The result has statistic_prepare's (or statistic_prepare_values') bits.  A
// piece returns false when it found no memory for its scratch; the caller
// then releases the statistic.
bool statistic_prepare_begin(Statistic statistic, const double *block, int n, int p,
                             bool variance_products, PreparedStatistic *out,
                             Target target = best_target());
int64_t statistic_prepare_pieces(const PreparedStatistic *prepared);
bool statistic_prepare_piece(PreparedStatistic *prepared, int64_t piece);

// Working memory of one thread for blocks of at most max_rows rows (and for
// dcov_cell_sums).
struct StatisticWorkspace {
    int max_rows;
    int max_columns;         // dcov parts: the most columns of one (0: any)
    double *rows;            // Pearson, Spearman: coefficient rows of a sub-block
    uint32_t *kendall_scratch;
    double *band_gram;       // dcov: pair sums of the rows of a block
    size_t band_size;
    double *chunk;           // dcov: centred entries of one chunk, panel layout
    double *row_chunk;       // dcov cell sums: centred entries, one row per variable
    double *cell_block;      // dcov cell sums: one chunk's sums
    // Asked between chunks inside a block (kernels/chunk_stop.h); null (as
    // workspace_acquire leaves it): never.  A block it stops holds partial
    // values, for the caller to discard.
    ChunkStop *stop;
};

// max_columns > 0: dcov_part_values of parts of at most that many columns
// only, whose band sums then take that width rather than p.
bool workspace_acquire(const PreparedStatistic *prepared, int max_rows,
                       StatisticWorkspace *out, int max_columns = 0);
void workspace_release(StatisticWorkspace *workspace);

// values[q] for the q-th pair (i, j) of `block` in pair order is, to the
// last bit, the per-pair routine on variables i and j (row i first):
//   pearson(x_i, x_j, &n), spearman(x_i, x_j, &n), kendall(x_i, x_j, &n),
//   dCOV_new(x_i, x_j, &n, &values[q], &variance_products[q]),
//   tau_b_direct(x_i, x_j, n) (kendall_tau_b.h).
// variance_products is for dcov only and may be null.  Any number of threads
// may compute blocks of one PreparedStatistic at once, each with its own
// workspace; block.i_end - block.i_begin <= the workspace's max_rows.
void statistic_values(const PreparedStatistic *prepared, PairBlock block,
                      StatisticWorkspace *workspace, double *values,
                      double *variance_products);

// dcov only: a part of a block by columns.  values[q] (and
// variance_products[q] when given) for the q-th pair (i, j) of `block` with
// j in [j_begin, j_end), row after row and j in order within a row, as
// statistic_values gives that pair; j_begin a multiple of 8.  The parts
// of a band cost its columns' share of its band pass.
void dcov_part_values(const PreparedStatistic *prepared, PairBlock block, int j_begin, int j_end,
                      StatisticWorkspace *workspace, double *values, double *variance_products);
// The pairs of `block` with j in [j_begin, j_end).
int64_t part_pair_count(PairBlock block, int j_begin, int j_end);

// Work units of one pair's value for samples of n, for sizing blocks of
// pairs: about one unit per nanosecond of one core.
double pair_cost(Statistic statistic, int n);

// dcov prepared with its variance products only: the block's
// variance_products as statistic_values gives them, without the covariances.
void dcov_variance_products(const PreparedStatistic *prepared, PairBlock block,
                            double *variance_products);

// dcov prepared with its variance products: each variable's unbiased squared
// distance variance S_vv / D, what dCOV_new(x_v, x_v) gives, to the bit.
void dcov_distance_variances(const PreparedStatistic *prepared, double *variances);

// dcov only: cells[c - cell_begin] for the observation-pair cells
// [cell_begin, cell_begin + count) in packed order is the sum, over the pairs
// (i, j) with i - j >= min_gap (>= 1) in pair order from +0, of
// A_i[c] * A_j[c]: the pair accumulator that dCOV_new_m fills in mutual_m.
void dcov_cell_sums(const PreparedStatistic *prepared, int min_gap, int64_t cell_begin,
                    int64_t count, StatisticWorkspace *workspace, double *cells);

// Folds in pair order, the one definition of each:
//   fold_sum: *sum = (((*sum + f(v0)) + f(v1)) + ...), f = square or identity.
//   fold_maximum: t = v * v; if (t >= *maximum) take it.  A NaN square never
//   enters; a NaN already in *maximum stays.  Returns the index of the last
//   value taken, or -1.
void fold_sum(const double *values, int64_t count, bool square, double *sum);
int64_t fold_maximum(const double *values, int64_t count, double *maximum);

}  // namespace tarnwick

#endif
